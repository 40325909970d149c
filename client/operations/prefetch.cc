/*
 * Runs the cache warm-up behind TamselFileSystem::prefetch_paths, where one path task per given
 * path resolves it from the root. prefetch_file then reads a file in CHUNK_SIZE chunk tasks, and
 * prefetch_directory synchronises a listing and spawns one entry task per entry, which recurses
 * the same way. Every task of one call draws permits from the semaphore created in prefetch_paths
 * and gives each back before waiting for another. Each level owns a TaskSet and joins it; when
 * abandoned it clears its own cancellation, cancels and awaits its tasks, then rethrows. Failures
 * are logged and counted in metrics, not returned to the top-level caller.
 */
#include "client/operations/prefetch.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "client/cache/directory/directory_snapshot.h"
#include "client/operations/file_system.h"
#include "common/async/runtime.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/time/clock.h"

namespace tamsel_client::operations {

namespace prefetch {

namespace {

using kelvane_common::async::Semaphore;
using kelvane_common::async::SemaphorePermit;
using kelvane_common::async::TaskFailure;
using kelvane_common::async::TaskResult;
using kelvane_common::async::TaskSet;
using kelvane_common::types::InodeIdV1;
using FileSystemHandle = std::shared_ptr<const TamselFileSystem>;

// Metric names: requested grows by the number of paths given, failed by one per path, entry or
// directory that could not be resolved, loaded or listed.
constexpr std::string_view PATHS_REQUESTED = "client.prefetch.paths_requested";
constexpr std::string_view PATHS_FAILED = "client.prefetch.paths_failed";
constexpr std::string_view FILES_COMPLETED = "client.prefetch.files_completed";
constexpr std::string_view BYTES_FETCHED = "client.prefetch.bytes_fetched";
constexpr std::string_view TOTAL_DURATION_MS = "client.prefetch.total_duration_ms";

// Clamped at zero, so a clock reading earlier than start gives 0 rather than a wrapped, huge
// unsigned value.
std::uint64_t elapsed_ms(kelvane_common::time::Instant start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(kelvane_common::time::now() - start);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

void count_failure() { kelvane_common::metrics::increment_counter(PATHS_FAILED, 1); }

// Adds the size from the attributes, not the bytes read, so a file whose chunk reads failed still
// counts whole.
void count_file(std::uint64_t size) {
  kelvane_common::metrics::increment_counter(FILES_COMPLETED, 1);
  kelvane_common::metrics::increment_counter(BYTES_FETCHED, size);
}

// One permit of the call's semaphore. The semaphore is never closed, so only
// an abandoned caller goes without: that ends it as a cancellation.
asio::awaitable<SemaphorePermit> take_permit(Semaphore& semaphore) {
  auto permit = co_await semaphore.acquire(1);
  if (!permit) throw std::system_error(permit.error());
  co_return std::move(*permit);
}

// Cancels the tasks of a set whose owner is being abandoned, and waits for
// them. The owner clears its own cancellation first: left in place, it would
// fail this wait at once.
asio::awaitable<void> cancel_and_join(TaskSet& tasks) {
  tasks.cancel_all();
  co_await tasks.join();
}

// The first abnormal end among the chunk tasks of one file.
struct ChunkFailures {
  // Completion handlers of chunk tasks may run on different workers, so first is written only
  // under this lock.
  std::mutex mutex;
  std::optional<TaskFailure> first;  // guarded by mutex
};

asio::awaitable<void> chunk_task(FileSystemHandle file_system, SemaphorePermit permit, InodeIdV1 inode,
                                 std::uint64_t offset, std::uint64_t length) {
  // The bytes only had to reach the cache; a failed read is left for the
  // program's own read to meet.
  (void)co_await file_system->read(inode, kelvane_common::types::FileOffset(offset), length,
                                   cache::file::PopulationSource::Prefetch, std::nullopt);
  // Gives the slot back as soon as the read has returned, before the task ends.
  permit.release();
}

// Receives its permit already taken by prefetch_directory and holds it only for the attribute
// load; the semaphore is kept for the file's chunks or the subdirectory's own permits.
asio::awaitable<void> entry_task(FileSystemHandle file_system, SemaphorePermit permit, Semaphore semaphore,
                                 InodeIdV1 inode, std::string path) {
  vfs::InodeType type;
  {
    auto loaded = co_await file_system->get_or_load_attributes(inode, std::nullopt);
    if (!loaded) {
      count_failure();
      KELVANE_LOG_WARN(LOG_TARGET, "prefetch: failed to load attributes for '{}': {}", path,
                       loaded.error().debug_text());
      co_return;
    }
    // The block scopes loaded, so its handle is not held across the waits below.
    type = loaded->read()->inode_type;
  }
  // Released before prefetch_file or prefetch_directory wait for permits of their own; held, a
  // chain of nested directories could take every permit and then wait forever for more.
  permit.release();

  if (type == vfs::InodeType::File) {
    auto fetched = co_await prefetch_file(file_system, semaphore, inode);
    if (fetched) {
      count_file(*fetched);
      KELVANE_LOG_INFO(LOG_TARGET, "prefetch file: {} ({} bytes)", path, *fetched);
    } else {
      count_failure();
      KELVANE_LOG_WARN(LOG_TARGET, "prefetch: failed to read file '{}': {}", path, fetched.error().debug_text());
    }
  } else if (type == vfs::InodeType::Directory) {
    // The semaphore is moved in because this task has no later use for it.
    auto listed = co_await prefetch_directory(file_system, inode, path, std::move(semaphore));
    if (!listed) {
      count_failure();
      KELVANE_LOG_WARN(LOG_TARGET, "prefetch: failed to read directory '{}': {}", path, listed.error().debug_text());
    }
  }
  // Links inside a prefetched directory are not followed, and nothing else
  // has data to warm.
}

// Unlike entry_task it takes its own permit, only around resolution, and loads attributes without
// one; the time since start appears in the file's log line.
asio::awaitable<void> path_task(FileSystemHandle file_system, Semaphore semaphore, std::string path) {
  const auto start = kelvane_common::time::now();
  InodeIdV1 inode;
  {
    auto permit = co_await take_permit(semaphore);
    auto resolved = co_await file_system->resolve_path(InodeIdV1::ROOT, path, std::nullopt);
    permit.release();
    if (!resolved) {
      count_failure();
      KELVANE_LOG_WARN(LOG_TARGET, "prefetch: failed to resolve path '{}': {}", path, resolved.error().debug_text());
      co_return;
    }
    inode = *resolved;
  }

  vfs::InodeType type;
  {
    auto loaded = co_await file_system->get_or_load_attributes(inode, std::nullopt);
    if (!loaded) {
      count_failure();
      KELVANE_LOG_WARN(LOG_TARGET, "prefetch: failed to get attributes for '{}': {}", path,
                       loaded.error().debug_text());
      co_return;
    }
    type = loaded->read()->inode_type;
  }

  switch (type) {
    case vfs::InodeType::File: {
      auto fetched = co_await prefetch_file(file_system, semaphore, inode);
      if (fetched) {
        count_file(*fetched);
        KELVANE_LOG_INFO(LOG_TARGET, "prefetch file: {} ({} bytes, {}ms)", path, *fetched, elapsed_ms(start));
      } else {
        count_failure();
        KELVANE_LOG_WARN(LOG_TARGET, "prefetch: failed to read file '{}': {}", path, fetched.error().debug_text());
      }
      break;
    }
    case vfs::InodeType::Directory: {
      auto listed = co_await prefetch_directory(file_system, inode, path, std::move(semaphore));
      if (!listed) {
        count_failure();
        KELVANE_LOG_WARN(LOG_TARGET, "prefetch: failed to read directory '{}': {}", path, listed.error().debug_text());
      }
      break;
    }
    // Any other type is logged at info and is not counted as a failure.
    default: KELVANE_LOG_INFO(LOG_TARGET, "prefetch: skipping '{}' (type: {})", path, vfs::debug_text(type)); break;
  }
}

}  // namespace

// The size comes from the attributes and is cut into CHUNK_SIZE ranges: a size of 1048577 gives
// chunks of 1048576 and 1 bytes, while size 0 spawns nothing and returns 0.
asio::awaitable<kelvane_common::Result<std::uint64_t, err::FileError>> prefetch_file(FileSystemHandle file_system,
                                                                                   Semaphore semaphore,
                                                                                   InodeIdV1 inode) {
  std::uint64_t size = 0;
  {
    auto loaded = co_await file_system->get_or_load_attributes(inode, std::nullopt);
    if (!loaded) co_return kelvane_common::fail(std::move(loaded).error());
    size = loaded->read()->attributes.size;
  }

  // A coroutine's own executor is its strand: the set's tasks are spread over
  // the executor beneath it, not all run on that one strand.
  TaskSet tasks(kelvane_common::async::unstranded(co_await asio::this_coro::executor));
  auto failures = std::make_shared<ChunkFailures>();
  std::exception_ptr abandoned;
  try {
    // The step saturates at the maximum instead of wrapping, so a size near 2^64 cannot bring
    // offset back below size and loop forever.
    for (std::uint64_t offset = 0; offset < size;
         offset = offset > std::numeric_limits<std::uint64_t>::max() - CHUNK_SIZE ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : offset + CHUNK_SIZE) {
      const std::uint64_t length = std::min(CHUNK_SIZE, size - offset);
      // Taken before spawning, so this loop stops and waits while MAX_IN_FLIGHT reads of the call
      // are out.
      auto permit = co_await take_permit(semaphore);
      tasks.spawn(chunk_task(file_system, std::move(permit), inode, offset, length),
                  [failures](TaskResult<void> result) {
                    // Normal ends and cancellations are ignored; only the first other failure, an
                    // exception escaping a chunk task, is kept.
                    if (result || result.error().kind == TaskFailure::Kind::Cancelled) return;
                    std::lock_guard lock(failures->mutex);
                    if (!failures->first) failures->first = std::move(result).error();
                  });
    }
    // An exception from this join or from take_permit means this coroutine itself was cancelled.
    co_await tasks.join();
  } catch (...) {
    abandoned = std::current_exception();
  }
  // The cleanup happens outside the catch block because C++ does not allow co_await inside an
  // exception handler.
  if (abandoned) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await cancel_and_join(tasks);
    std::rethrow_exception(abandoned);
  }

  std::optional<TaskFailure> failure;
  {
    std::lock_guard lock(failures->mutex);
    // Read under the lock because the handlers wrote it under the lock, even though every task has
    // ended by now.
    failure = std::move(failures->first);
  }
  if (failure) {
    // Ordinary read failures were already dropped in chunk_task, so any failure left here ends the
    // call as a broken invariant rather than a FileError.
    kelvane_common::error::broken_invariant("prefetch of inode {}: a chunk read ended abnormally: {}",
                                            inode.to_string(), failure->message);
  }
  co_return size;
}

// One permit covers both the attribute load and the listing synchronisation; whether the server
// knows the inode is passed through to the snapshot.
asio::awaitable<kelvane_common::Result<void, err::FileError>> prefetch_directory(FileSystemHandle file_system,
                                                                               InodeIdV1 inode, std::string path,
                                                                               Semaphore semaphore) {
  std::optional<cache::directory::DirectorySnapshot> snapshot;
  {
    auto permit = co_await take_permit(semaphore);
    auto directory = co_await file_system->get_or_load_attributes(inode, std::nullopt);
    if (!directory) co_return kelvane_common::fail(std::move(directory).error());
    const auto& cache = file_system->cache();
    const bool known_to_server = cache.is_inode_known_to_server(inode);
    auto taken = co_await cache.dirent_cache.snapshot_and_synchronize_directory(
        std::move(*directory), service::OwnedTamselServiceClient(file_system->service().clone_box()), std::nullopt,
        known_to_server, false);
    if (!taken) co_return kelvane_common::fail(std::move(taken).error());
    snapshot = std::move(*taken);
  }  // the directory's permit goes back before its entries wait for theirs

  KELVANE_LOG_INFO(LOG_TARGET, "prefetch dir: {} ({} entries)", path, snapshot->entries.size());

  TaskSet tasks(kelvane_common::async::unstranded(co_await asio::this_coro::executor));
  std::exception_ptr abandoned;
  try {
    for (const auto& entry : snapshot->entries) {
      // The name is made lossy UTF-8 only for this log path; the walk goes by entry.inode_id, so a
      // name that is not valid UTF-8 is still prefetched.
      std::string entry_path = path + "/" + kelvane_common::debug::lossy_utf8(entry.name.bytes());
      // Taken before spawning and handed over; the entry task gives it back after its attribute
      // load.
      auto permit = co_await take_permit(semaphore);
      tasks.spawn(entry_task(file_system, std::move(permit), semaphore, entry.inode_id, std::move(entry_path)));
    }
    co_await tasks.join();
  } catch (...) {
    abandoned = std::current_exception();
  }
  if (abandoned) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await cancel_and_join(tasks);
    std::rethrow_exception(abandoned);
  }
  // Failures below this directory were logged and counted by their own tasks; only this
  // directory's errors are returned.
  co_return kelvane_common::Result<void, err::FileError>();
}

}  // namespace prefetch

asio::awaitable<void> TamselFileSystem::prefetch_paths(std::vector<std::string> paths) const {
  const auto start = kelvane_common::time::now();
  // One semaphore for the whole call, at every depth; a second call builds its own.
  kelvane_common::async::Semaphore semaphore(prefetch::MAX_IN_FLIGHT);
  kelvane_common::async::TaskSet tasks(kelvane_common::async::unstranded(co_await asio::this_coro::executor));
  kelvane_common::metrics::increment_counter(prefetch::PATHS_REQUESTED, paths.size());

  // Each task holds this shared handle, so the file system stays alive while any task of the call
  // runs.
  const auto self = shared_from_this();
  // Spawned all at once: each path task waits for its permit inside.
  for (const auto& path : paths) tasks.spawn(prefetch::path_task(self, semaphore, path));
  std::exception_ptr abandoned;
  try {
    co_await tasks.join();
  } catch (...) {
    abandoned = std::current_exception();
  }
  if (abandoned) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await prefetch::cancel_and_join(tasks);
    std::rethrow_exception(abandoned);
  }

  // Reached only on a normal return, since an abandoned call rethrows above and records no
  // histogram; an empty path list still records one sample of 0 ms.
  const std::uint64_t milliseconds = prefetch::elapsed_ms(start);
  kelvane_common::metrics::record_histogram(prefetch::TOTAL_DURATION_MS, static_cast<double>(milliseconds));
  KELVANE_LOG_INFO(prefetch::LOG_TARGET, "prefetch complete: {} paths in {}ms", paths.size(), milliseconds);
}

}  // namespace tamsel_client::operations
