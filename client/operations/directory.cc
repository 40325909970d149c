#include "client/operations/directory.h"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

#include "client/cache/directory/directory_snapshot.h"
#include "client/operations/file_system.h"
#include "client/operations/permissions.h"
#include "common/async/channel.h"
#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

namespace readdir {

namespace {

constexpr const char* TARGET = "tamsel_client::operations::readdir";

err::FileError invalid_cursor(std::string_view text) {
  KELVANE_LOG_DEBUG(TARGET, "invalid directory cursor {}", kelvane_common::debug::quoted(std::string(text)));
  return err::FileError(err::FileError::Kind::InvalidArguments);
}

}  // namespace

kelvane_common::Result<DirectoryCursor, err::FileError> DirectoryCursor::decode(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars alone would take a "-" and stop quietly at the first
  // non-digit; the text must be digits through to its end.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kelvane_common::fail(invalid_cursor(text));
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return kelvane_common::fail(invalid_cursor(text));
  return DirectoryCursor(value);
}

std::string DirectoryCursor::encode() const { return std::to_string(index_); }

DirectoryPage cut_page(const cache::directory::SnapshotEntries& entries, std::uint64_t cursor, std::uint64_t limit) {
  const std::uint64_t count = entries.size();
  const std::uint64_t start = std::min(cursor, count);
  const std::uint64_t remaining = count - start;
  // start + limit may not fit in 64 bits: compare against what remains.
  const std::uint64_t end = start + std::min(limit, remaining);
  DirectoryPage page;
  page.entries = entries.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
  if (limit < remaining) page.next_cursor = DirectoryCursor(end).encode();
  return page;
}

namespace {

// What one attribute task reports: its entry's index and either the loaded
// attributes, or why it did not get them.
struct LoadedAttributes {
  std::size_t index = 0;
  std::optional<kelvane_common::Result<vfs::InodeAttributes, err::FileError>> outcome;
  // Set when the task ended without an outcome (a failure or a cancellation).
  std::optional<kelvane_common::async::TaskFailure> failure;
};

using LoadedSlot = std::optional<kelvane_common::Result<vfs::InodeAttributes, err::FileError>>;

// Holds everything it touches, so that it stays sound whatever becomes of
// the call that started it.
asio::awaitable<void> load_entry_attributes(std::shared_ptr<const TamselFileSystem> file_system,
                                            kelvane_common::async::Semaphore semaphore,
                                            kelvane_common::types::InodeIdV1 inode,
                                            std::optional<kelvane_common::types::UnixUserV1> user,
                                            std::shared_ptr<LoadedSlot> slot) {
  auto permit = co_await semaphore.acquire(1);
  if (!permit) co_return;  // cancelled while queued: the slot stays empty
  auto loaded = co_await file_system->get_or_load_attributes(inode, std::move(user));
  if (loaded) {
    *slot = loaded->read()->attributes;
  } else {
    *slot = kelvane_common::fail(std::move(loaded).error());
  }
}

// Gives every entry the attributes the cache holds for its inode, else keeps
// those the listing carried, else loads them, at most
// MAX_CONCURRENT_ATTRIBUTE_LOADS at a time, and drops the entries whose
// inode is gone. On an error the remaining loads are cancelled, and the call
// still returns only after every one of them has ended.
asio::awaitable<kelvane_common::Result<void, err::FileError>> load_missing_attributes(
    std::shared_ptr<const TamselFileSystem> file_system, cache::directory::SnapshotEntries& entries,
    std::optional<kelvane_common::types::UnixUserV1> user) {
  namespace async = kelvane_common::async;
  kelvane_common::async::Semaphore semaphore(MAX_CONCURRENT_ATTRIBUTE_LOADS);
  auto channel = async::make_channel<LoadedAttributes>();
  auto sender = std::move(channel.first);
  auto receiver = std::move(channel.second);
  async::TaskSet tasks(co_await asio::this_coro::executor);
  std::size_t started = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    // The cache answers first, as a load would: its value may carry local
    // changes the server's listing cannot know. Otherwise the attributes the
    // listing carried stand; only an entry with neither costs a load.
    if (auto cached = file_system->cache().get_inode_ref(entries.inode_id(index))) {
      entries.set_attributes(index, cached->read()->attributes);
      continue;
    }
    if (entries.has_attributes(index)) continue;
    auto slot = std::make_shared<LoadedSlot>();
    tasks.spawn(load_entry_attributes(file_system, semaphore, entries.inode_id(index), user, slot),
                [sender, index, slot](async::TaskResult<void> result) mutable {
                  LoadedAttributes message{index, std::nullopt, std::nullopt};
                  if (!result) {
                    message.failure = std::move(result).error();
                  } else if (!*slot) {
                    message.failure = async::TaskFailure{async::TaskFailure::Kind::Cancelled, "cancelled"};
                  } else {
                    message.outcome = std::move(*slot);
                  }
                  (void)sender.send(std::move(message));
                });
    ++started;
  }

  std::optional<err::FileError> error;
  bool panicked = false;
  bool cancelled = false;
  std::vector<std::size_t> gone;
  std::size_t collected = 0;
  while (collected < started) {
    auto received = co_await receiver.receive();
    if (!received) {
      // This call itself is being cancelled: stop the loads all the same.
      cancelled = true;
      break;
    }
    ++collected;
    LoadedAttributes& message = *received;
    if (message.failure) {
      panicked = true;
      break;
    }
    if (*message.outcome) {
      entries.set_attributes(message.index, **message.outcome);
    } else if (message.outcome->error().kind() == err::FileError::Kind::NoSuchFile) {
      gone.push_back(message.index);  // deleted since the directory was read
    } else {
      error = std::move(message.outcome->error());
      break;
    }
  }
  if (collected < started) tasks.cancel_all();
  // Left in place, the call's own cancellation would fail the wait at once
  // and leave the loads running after it returns.
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  co_await tasks.join();
  if (cancelled) throw std::system_error(asio::error::operation_aborted);

  if (panicked) kelvane_common::error::broken_invariant("attribute fetch task panicked");
  if (error) co_return kelvane_common::fail(std::move(*error));
  if (!gone.empty()) entries.erase(std::move(gone));
  co_return kelvane_common::Result<void, err::FileError>();
}

}  // namespace

}  // namespace readdir

asio::awaitable<kelvane_common::Result<handles::FileHandle, err::FileError>> TamselFileSystem::open_directory(
    InodeIdV1 inode, OptionalUser user) const {
  auto attributes = co_await get_or_load_attributes(inode, user);
  if (!attributes) co_return kelvane_common::fail(std::move(attributes).error());
  {
    auto permitted = co_await evaluate_permissions_on_snapshot(*attributes, ACCESS_READ, user, true);
    if (!permitted) co_return kelvane_common::fail(std::move(permitted).error());
  }
  co_return file_handles_->open_directory(inode);
}

asio::awaitable<kelvane_common::Result<readdir::DirectoryPage, err::FileError>> TamselFileSystem::list_directory(
    InodeIdV1 inode, handles::FileHandle handle, std::uint64_t limit, std::optional<std::string> cursor_text,
    OptionalUser user) const {
  std::optional<readdir::DirectoryCursor> cursor;
  if (cursor_text) {
    auto decoded = readdir::DirectoryCursor::decode(*cursor_text);
    if (!decoded) co_return kelvane_common::fail(std::move(decoded).error());
    cursor = *decoded;
  }

  handles::SharedDirectorySnapshot snapshot;
  if (cursor) {
    auto stored = file_handles_->get_or_update_directory_snapshot(inode, handle, nullptr);
    if (!stored) co_return kelvane_common::fail(std::move(stored).error());
    if (*stored == nullptr) {
      // A cursor belongs to a snapshot, and this handle has none yet.
      co_return kelvane_common::fail(err::FileError(err::FileError::Kind::InvalidArguments));
    }
    snapshot = std::move(*stored);
  } else {
    auto directory = co_await get_or_load_attributes(inode, user);
    if (!directory) co_return kelvane_common::fail(std::move(directory).error());
    const bool known_to_server = cache_.is_inode_known_to_server(inode);
    auto taken = co_await cache_.dirent_cache.snapshot_and_synchronize_directory(std::move(*directory), service_, user,
                                                                                 known_to_server, false);
    if (!taken) co_return kelvane_common::fail(std::move(taken).error());
    auto loaded = co_await readdir::load_missing_attributes(shared_from_this(), taken->entries, user);
    if (!loaded) co_return kelvane_common::fail(std::move(loaded).error());
    auto stored = file_handles_->get_or_update_directory_snapshot(
        inode, handle, std::make_shared<const cache::directory::DirectorySnapshot>(std::move(*taken)));
    if (!stored) co_return kelvane_common::fail(std::move(stored).error());
    if (*stored == nullptr) {
      kelvane_common::error::broken_invariant("Snapshot was just set but get_or_update_directory_snapshot returned None");
    }
    snapshot = std::move(*stored);
  }
  co_return readdir::cut_page(snapshot->entries, cursor ? cursor->index() : 0, limit);
}

kelvane_common::Result<void, err::FileError> TamselFileSystem::close_directory(InodeIdV1 inode,
                                                                                handles::FileHandle handle) const {
  return file_handles_->close_directory(inode, handle);
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::validate_directory_empty(
    std::optional<cache::InodeMetadataRef> child, OptionalUser user) const {
  if (!child) co_return kelvane_common::Result<void, err::FileError>();
  InodeIdV1 directory;
  {
    auto value = child->read();
    if (value->inode_type != vfs::InodeType::Directory) co_return kelvane_common::Result<void, err::FileError>();
    directory = value->attributes.inode_id;
  }
  const bool known_to_server = cache_.is_inode_known_to_server(directory);
  auto snapshot = co_await cache_.dirent_cache.snapshot_and_synchronize_directory(std::move(*child), service_,
                                                                                    std::move(user), known_to_server,
                                                                                    true);
  if (!snapshot) co_return kelvane_common::fail(std::move(snapshot).error());
  if (!snapshot->entries.empty()) {
    KELVANE_LOG_TRACE(readdir::TARGET,
                      "validate_directory_empty: directory is not empty, received entries including: {}",
                      kelvane_common::debug::list(snapshot->entries,
                                                  [](const vfs::DirectoryEntry& entry) { return entry.debug_text(); }));
    co_return kelvane_common::fail(err::FileError(err::FileError::Kind::DirectoryNotEmpty));
  }
  co_return kelvane_common::Result<void, err::FileError>();
}

}  // namespace tamsel_client::operations
