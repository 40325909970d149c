#include "client/cache/file/file_data_cache.h"

#include "client/cache/file/internal.h"
#include "client/cache/file/shard.h"
#include "client/vfs/limits.h"
#include "common/bytes/sparse.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <unordered_set>

namespace tamsel_client::cache::file {

namespace {

using internal::LOG_TARGET;
using internal::metadata_key;
using internal::page_key;
using internal::page_start_of;
using kelvane_common::bytes::chain::ChainBuffer;
namespace metrics = kelvane_common::metrics;

void count_hit(PopulationSource source) {
  if (!metrics::enabled()) return;
  metrics::increment_counter("client.cache.hits", 1,
                             {{"source", std::string(page::label(source))}, {"type", "data_pages"}});
}

// Ranges: the cache holds bytes of [0, vfs::MAX_FILE_SIZE) only. A read or a
// clean insert reaching past it is cut there (no file has bytes beyond it);
// a dirty insert, whiteout or size past it is a broken invariant, raised
// before any lock is taken so that it fails that one call and leaves the
// file's locks and the shard's sound (the operations refuse such changes at
// the call). So no page arithmetic comes near the top of the 64-bit space,
// where the last page's end does not fit and page steps wrap.
[[nodiscard]] bool within_largest_file(std::uint64_t offset, std::uint64_t length) {
  return offset <= vfs::MAX_FILE_SIZE && length <= vfs::MAX_FILE_SIZE - offset;
}

// How much of [offset, offset + length) lies within the largest file.
[[nodiscard]] std::uint64_t length_within_largest_file(std::uint64_t offset, std::uint64_t length) {
  return offset >= vfs::MAX_FILE_SIZE ? 0 : std::min(length, vfs::MAX_FILE_SIZE - offset);
}

void count_miss() {
  if (!metrics::enabled()) return;
  metrics::increment_counter("client.cache.misses", 1, {{"type", "data_pages"}});
}

// Completes when any of `handles[first, last)` is signalled. A wait holds
// no resource, so the losing waits are simply cancelled.
asio::awaitable<void> wait_any(std::shared_ptr<std::vector<engine::Notified>> handles, std::size_t first,
                               std::size_t last) {
  using namespace asio::experimental::awaitable_operators;
  if (last - first == 1) {
    co_await (*handles)[first].wait();
    co_return;
  }
  const std::size_t middle = first + (last - first) / 2;
  (void)co_await (wait_any(handles, first, middle) || wait_any(handles, middle, last));
}

}  // namespace

FileDataCache::FileDataCache(std::size_t total_capacity, kelvane_common::time::Duration expiry) : expiry_(expiry) {
  const std::size_t per_shard = total_capacity >= SHARD_COUNT ? total_capacity / SHARD_COUNT : 1;
  shards_.reserve(SHARD_COUNT);
  for (std::size_t i = 0; i < SHARD_COUNT; ++i) {
    auto shard = engine::CacheEngineBuilder::build_partitioned<DataKey, DataEntry>(per_shard);
    KELVANE_ENSURE(shard.has_value(), "file-data shard of {} entries could not be built", per_shard);
    shards_.push_back(std::move(*shard));
  }
}

const DataEngine& FileDataCache::shard_for(InodeIdV1 inode) const { return shards_[shard_index(inode)]; }

std::size_t FileDataCache::len() const {
  std::size_t entries = 0;
  for (const DataEngine& shard : shards_) entries += shard.len();
  return entries;
}

asio::awaitable<DataReservation> FileDataCache::reserve_ref(InodeIdV1 inode) const {
  return shard_for(inode).reserve_one(metadata_key(inode));
}

asio::awaitable<DataReservation> FileDataCache::reserve_metadata(InodeIdV1 inode) const {
  return shard_for(inode).reserve_one(metadata_key(inode));
}

asio::awaitable<kelvane_common::Result<std::vector<DataReservation>, err::FileError>> FileDataCache::reserve_dirty(
    InodeIdV1 inode, std::uint64_t offset, std::uint64_t length) const {
  const Range range = kelvane_common::bytes::sparse::range_of(offset, length);
  std::vector<InodePartition<DataKey>> keys;
  const DataEngine& shard = shard_for(inode);
  if (!range.is_empty()) {
    const std::uint64_t first = page_start_of(range.start()).value();
    const std::uint64_t span = range.end() - first;
    const std::uint64_t pages = span / CACHE_PAGE_SIZE + (span % CACHE_PAGE_SIZE != 0 ? 1 : 0);
    // The file's metadata entry needs one slot of the same shard.
    if (pages + 1 > shard.capacity()) {
      KELVANE_LOG_DEBUG(LOG_TARGET,
                        "A write of {} pages to inode {:?} does not fit beside its metadata in a shard of {}", pages,
                        inode, shard.capacity());
      return []() -> asio::awaitable<kelvane_common::Result<std::vector<DataReservation>, err::FileError>> {
        co_return kelvane_common::fail(err::FileError(err::FileError::Kind::InvalidArguments));
      }();
    }
    keys.reserve(pages);
    // Counted, not compared with the end: the last page's step may wrap.
    for (std::uint64_t i = 0; i < pages; ++i) keys.push_back(page_key(inode, FileOffset(first + i * CACHE_PAGE_SIZE)));
  }
  auto refused_with = [](err::FileError error)
      -> asio::awaitable<kelvane_common::Result<std::vector<DataReservation>, err::FileError>> {
    co_return kelvane_common::fail(std::move(error));
  };
  {
    std::lock_guard lock(refusal_->mutex);
    if (refusal_->error) return refused_with(*refusal_->error);
  }
  // Room for every page now, decided in one pass under the shard's lock:
  // nothing waits, so there is no refusal to race, and the two tasks of the
  // race (and the refusal's wait handle) are left out.
  if (auto reserved = shard.try_reserve_many(keys)) {
    return [](std::vector<DataReservation> taken)
               -> asio::awaitable<kelvane_common::Result<std::vector<DataReservation>, err::FileError>> {
      co_return taken;
    }(std::move(*reserved));
  }
  // The wait handle is made under the lock that guards the refusal, after
  // checking it again there: a refusal since the first check is seen now,
  // and one after this point wakes the wait.
  std::optional<kelvane_common::async::Notified> refused;
  {
    std::lock_guard lock(refusal_->mutex);
    if (refusal_->error) return refused_with(*refusal_->error);
    refused.emplace(refusal_->refused.notified());
  }
  return reserve_unless_refused(shard, std::move(keys), refusal_, std::move(*refused));
}

asio::awaitable<kelvane_common::Result<std::vector<DataReservation>, err::FileError>>
FileDataCache::reserve_unless_refused(DataEngine shard, std::vector<InodePartition<DataKey>> keys,
                                      std::shared_ptr<Refusal> refusal, kelvane_common::async::Notified refused) {
  using namespace asio::experimental::awaitable_operators;
  // Reservations taken by a reserve that lost the race are given back as
  // its result is dropped.
  auto first = co_await (shard.reserve_many(std::move(keys)) || refused.wait());
  // Both may have completed: the room a refusal's discard frees can reach
  // the reserve before the refusal's wake-up does. A refusal made by now
  // wins, and the reservations go back.
  std::optional<err::FileError> refusal_error;
  {
    std::lock_guard lock(refusal->mutex);
    refusal_error = refusal->error;
  }
  if (refusal_error) co_return kelvane_common::fail(*std::move(refusal_error));
  co_return std::move(std::get<0>(first));
}

void FileDataCache::refuse_dirty_writes(err::FileError error) const {
  {
    std::lock_guard lock(refusal_->mutex);
    if (refusal_->error) return;
    KELVANE_LOG_DEBUG(LOG_TARGET, "Refusing dirty writes from now on: {}", error.debug_text());
    refusal_->error = std::move(error);
  }
  refusal_->refused.notify_waiters();
}

bool FileDataCache::discard_unsent_data(const DataRef& metadata) const {
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.write();
  return discard_unsent_data_locked(metadata);
}

bool FileDataCache::discard_unsent_data(InodeIdV1 inode) const {
  std::optional<DataRef> ref = shard_for(inode).get(metadata_key(inode));
  return ref && discard_unsent_data(*ref);
}

bool FileDataCache::dirty_writes_refused() const {
  std::lock_guard lock(refusal_->mutex);
  return refusal_->error.has_value();
}

bool FileDataCache::discard_owed_after_flush(const DataRef& metadata) const {
  return dirty_writes_refused() ||
         internal::with_metadata(metadata, [](BlockmapMetadata& block_map) { return block_map.discard_when_flushed; });
}

bool FileDataCache::discard_unsent_data_locked(const DataRef& metadata) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  // A flush in flight reads its pages by key until it ends; its end, be it
  // acknowledged or aborted, discards what is owed.
  const bool flushing = internal::with_metadata(metadata, [](BlockmapMetadata& block_map) {
    if (block_map.flush_state.is_idle()) return false;
    block_map.discard_when_flushed = true;
    return true;
  });
  if (flushing) {
    KELVANE_LOG_DEBUG(LOG_TARGET, "Discarding the data of inode {:?} once the flush of it in flight ends", inode);
    return false;
  }
  // Every page goes, clean ones too: their bytes may lie under a whiteout or
  // past a size that are being forgotten.
  const std::vector<InodePartition<DataKey>> removed = shard_for(inode).remove_partition_if(
      inode, [](const DataEntry& entry) { return entry.page() != nullptr; });
  std::size_t dirty = 0;
  internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    dirty = block_map.data_dirty.size();
    block_map.data_dirty.clear();
    block_map.whiteout_cache = whiteout::WhiteoutCache();
    block_map.current_file_size.reset();
    block_map.discard_when_flushed = false;
  });
  KELVANE_LOG_DEBUG(LOG_TARGET, "Discarded the unsent data of inode {:?}: {} pages, {} of them dirty", inode,
                    removed.size(), dirty);
  return true;
}

std::vector<InodeIdV1> FileDataCache::discard_all_unsent_data() const {
  std::vector<InodeIdV1> discarded;
  for (const DataEngine& shard : shards_) {
    const auto keys = shard.keys_where([](const DataEntry& entry) {
      const BlockmapMetadata* block_map = entry.metadata();
      return block_map != nullptr && !block_map->is_evictable();
    });
    for (const auto& key : keys) {
      std::optional<DataRef> ref = shard.get(key);
      if (!ref) continue;
      // Dropping the reference lists the entry, now evictable.
      if (discard_unsent_data(*ref)) discarded.push_back(key.inode_id);
    }
  }
  return discarded;
}

std::optional<DataRef> FileDataCache::get_or_create_ref(InodeIdV1 inode,
                                                        std::optional<DataReservation> reservation) const {
  auto result = shard_for(inode).get_if_valid_or_insert(metadata_key(inode), std::move(reservation),
                                                        [&] { return DataEntry(BlockmapMetadata(inode)); });
  using Result = DataEngine::InsertResult;
  if (result.is<Result::Replaced>()) kelvane_common::error::broken_invariant("get_or_create_ref cannot return Replaced");
  if (result.is<Result::OverwriteRejected>()) {
    kelvane_common::error::broken_invariant("get_or_create_ref cannot return OverwriteRejected");
  }
  return std::move(result).take_ref();
}

std::pair<ChainBuffer, std::optional<std::uint64_t>> FileDataCache::read(const DataRef& metadata, std::uint64_t start,
                                                                         std::uint64_t length) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  length = length_within_largest_file(start, length);
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.read();

  std::optional<std::uint64_t> size;
  bool discard_owed = false;
  {
    auto guard = metadata.read();
    const BlockmapMetadata& block_map = *guard->metadata();
    size = block_map.current_file_size;
    discard_owed = block_map.discard_when_flushed;
    KELVANE_LOG_TRACE(LOG_TARGET, "Reading from cache from {}, len={}, state={}", start, length,
                      block_map.debug_text());
  }
  ChainBuffer output;
  // Its pages may hold bytes of a change that will never be committed until
  // the flush in flight ends and the discard drops them: nothing is read
  // from them meanwhile.
  if (discard_owed) return {std::move(output), std::nullopt};
  if (size) {
    if (*size < start) {
      KELVANE_LOG_WARN(LOG_TARGET,
                       "Attempted to read from a file that is smaller than the offset: current_file_size={}, offset={}",
                       *size, start);
      return {std::move(output), size};
    }
    length = std::min(*size - start, length);
  }
  const Range requested = kelvane_common::bytes::sparse::range_of(start, length);
  const DataEngine& shard = shard_for(inode);
  // An empty request (at the end of the file) touches no page.
  const std::uint64_t first_page = requested.is_empty() ? requested.end() : page_start_of(start).value();
  for (std::uint64_t p = first_page; p < requested.end(); p += CACHE_PAGE_SIZE) {
    std::optional<DataRef> page_ref = shard.get(page_key(inode, FileOffset(p)));
    if (!page_ref) {
      KELVANE_LOG_TRACE(LOG_TARGET, "Attempted to read from non-existent cache page {}", p);
      count_miss();
      continue;
    }
    std::optional<PopulationSource> source;
    {
      auto guard = page_ref->read();
      const page::CachedDataPage* page = guard->page();
      if (page == nullptr) internal::missing_page(inode, FileOffset(p));
      source = page->try_read(FileOffset(p), std::max(p, start) - start, requested, output);
    }
    if (source) {
      count_hit(*source);
    } else {
      count_miss();
    }
  }
  {
    auto guard = metadata.read();
    guard->metadata()->whiteout_cache.apply_whiteouts_over(requested, start, output);
  }
  return {std::move(output), size};
}

void FileDataCache::insert(const DataRef& metadata, std::optional<std::vector<DataReservation>> reservations,
                           std::uint64_t offset, std::span<const std::byte> data,
                           std::optional<std::uint64_t> new_file_size, CacheStatus status,
                           PopulationSource source) const {
  data = insertable(metadata.key().inode_id, offset, data, new_file_size, status);
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.write();
  insert_locked(metadata, std::move(reservations), offset, data, new_file_size, status, source);
}

std::span<const std::byte> FileDataCache::insertable(InodeIdV1 inode, std::uint64_t offset,
                                                     std::span<const std::byte> data,
                                                     std::optional<std::uint64_t> new_file_size, CacheStatus status) {
  if (status.is_clean()) {
    // The service's bytes past the largest file are not kept.
    return data.first(length_within_largest_file(offset, data.size()));
  }
  if (!within_largest_file(offset, data.size()) || (new_file_size && *new_file_size > vfs::MAX_FILE_SIZE)) {
    kelvane_common::error::broken_invariant(
        "Write to inode {:?} of {} bytes at offset {} passes the largest file {}", inode, data.size(), offset,
        vfs::MAX_FILE_SIZE);
  }
  return data;
}

void FileDataCache::insert_locked(const DataRef& metadata, std::optional<std::vector<DataReservation>> reservations,
                                  std::uint64_t offset, std::span<const std::byte> data,
                                  std::optional<std::uint64_t> new_file_size, CacheStatus status,
                                  PopulationSource source) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  KELVANE_LOG_TRACE(LOG_TARGET, "Inserting data from offset={} to offset={}, status={:?}", offset, offset + data.size(),
                    status);

  const Range written = kelvane_common::bytes::sparse::range_of(offset, data.size());
  std::vector<Range> ranges{written};
  {
    // Checked under the shared lock: a refused insert leaves the lock sound.
    auto guard = metadata.read();
    const BlockmapMetadata& block_map = *guard->metadata();
    if (!status.is_clean() && !new_file_size) {
      kelvane_common::error::broken_invariant(
          "Invalid write to inode {:?} with status {:?} and current_file_size={} (overwrite writes must pass size)",
          inode, status,
          kelvane_common::debug::optional(block_map.current_file_size, [](std::uint64_t s) { return std::to_string(s); }));
    }
    if (status.is_dirty() != reservations.has_value()) {
      kelvane_common::error::broken_invariant("Invalid write to inode {:?} with status {:?}: reservations provided={}",
                                              inode, status, reservations.has_value());
    }
    if (status.is_clean()) {
      // Service data never fills a range the user has deallocated.
      for (const auto& [start, entry] : block_map.whiteout_cache.whiteouts()) {
        std::vector<Range> cut;
        for (const Range& range : ranges) {
          for (const Range& piece : range.subtract(entry.first)) {
            if (!piece.is_empty()) cut.push_back(piece);
          }
        }
        ranges = std::move(cut);
      }
    }
  }

  const DataEngine& shard = shard_for(inode);
  std::size_t next_reservation = 0;
  for (const Range& range : ranges) {
    if (range.is_empty()) continue;  // a write of no bytes only sets the size
    for (std::uint64_t p = page_start_of(range.start()).value(); p < range.end(); p += CACHE_PAGE_SIZE) {
      const FileOffset page_start(p);
      std::optional<DataReservation> reservation;
      if (status.is_dirty()) {
        if (next_reservation >= reservations->size()) {
          kelvane_common::error::broken_invariant(
              "Attempted to write to a non-existent cache page {} for inode {:?}, but the status is dirty", p, inode);
        }
        reservation = std::move((*reservations)[next_reservation++]);
      }
      auto result = shard.get_if_valid_or_insert(page_key(inode, page_start), std::move(reservation), [&] {
        return DataEntry(page::CachedDataPage(inode, page_start, status, expiry_, source));
      });
      std::optional<DataRef> page_ref;
      if (result.is<DataEngine::InsertResult::Found>() || result.is<DataEngine::InsertResult::Inserted>() ||
          result.is<DataEngine::InsertResult::Replaced>()) {
        page_ref = std::move(result).take_ref();
      }
      if (!page_ref) {
        if (status.is_dirty()) {
          kelvane_common::error::broken_invariant(
              "Attempted to write to a non-existent cache page {} for inode {:?}, but the status is dirty", p, inode);
        }
        continue;  // a full shard: the service's data stays uncached
      }
      {
        auto guard = page_ref->write();
        page::CachedDataPage* page = guard->page();
        if (page == nullptr) internal::missing_page(inode, page_start);
        page->write_into(data, range, offset, page_start, status, source);
      }
      if (status.is_dirty()) {
        internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
          auto [it, inserted] = block_map.data_dirty.try_emplace(page_start, status.get_dirty_nonce());
          if (!inserted) it->second = std::max(it->second, status.get_dirty_nonce());
        });
      }
    }
  }
  if (status.is_clean()) return;
  set_file_size_locked(metadata, *new_file_size);
  if (status.is_dirty()) {
    KELVANE_ENSURE(ranges.size() == 1, "assertion `left == right` failed\n  left: {}\n right: 1", ranges.size());
    internal::with_metadata(metadata,
                            [&](BlockmapMetadata& block_map) { block_map.whiteout_cache.clear_whiteout_on_write(written); });
  }
}

void FileDataCache::check_size_change(InodeIdV1 inode, std::uint64_t size, CacheStatus status) {
  if (!status.is_dirty()) {
    kelvane_common::error::broken_invariant("Expected dirty cache status for set size operation on inode {:?}, got {:?}",
                                            inode, status);
  }
  if (size > vfs::MAX_FILE_SIZE) {
    kelvane_common::error::broken_invariant("Size {} of inode {:?} passes the largest file {}", size, inode,
                                            vfs::MAX_FILE_SIZE);
  }
}

void FileDataCache::set_file_size(const DataRef& metadata, std::uint64_t size, CacheStatus status) const {
  check_size_change(metadata.key().inode_id, size, status);
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.write();
  set_file_size_locked(metadata, size);
}

FileDataCache::ChangeHold::ChangeHold(const FileDataCache& cache, const DataRef& metadata)
    : cache_(cache),
      metadata_(metadata.clone()),
      lock_(internal::operation_lock_of(metadata_)),
      operation_(lock_->lock.write()) {
  // Counted as a value lock of no engine: work parked until the thread's
  // value locks go waits for this one too, and no give-back is held up.
  engine::detail::note_value_locked(this);
  engine::detail::note_value_write_locked(this, &ChangeHold::withdraw);
}

FileDataCache::ChangeHold::~ChangeHold() {
  engine::detail::note_value_write_unlocked(this);
  // Let go of the lock before the parked work runs: it may take it.
  operation_.reset();
  engine::detail::note_value_unlocked(this);
}

void FileDataCache::ChangeHold::set_file_size(std::uint64_t size, CacheStatus status) const {
  check_size_change(metadata_.key().inode_id, size, status);
  cache_.set_file_size_locked(metadata_, size);
}

void FileDataCache::ChangeHold::deallocate(std::uint64_t offset, std::uint64_t length, std::uint64_t new_file_size,
                                           CacheStatus status) const {
  check_deallocation(metadata_.key().inode_id, offset, length, new_file_size, status);
  cache_.deallocate_locked(metadata_, offset, length, new_file_size, status);
}

void FileDataCache::ChangeHold::insert(std::optional<std::vector<DataReservation>> reservations, std::uint64_t offset,
                                       std::span<const std::byte> data, std::optional<std::uint64_t> new_file_size,
                                       CacheStatus status, PopulationSource source) const {
  data = insertable(metadata_.key().inode_id, offset, data, new_file_size, status);
  cache_.insert_locked(metadata_, std::move(reservations), offset, data, new_file_size, status, source);
}

void FileDataCache::ChangeHold::withdraw(void* hold, const void* /*shown*/) {
  const auto* self = static_cast<const ChangeHold*>(hold);
  self->cache_.withdraw_unsent_locked(self->metadata_);
}

void FileDataCache::withdraw_unsent_locked(const DataRef& metadata) const {
  if (discard_unsent_data_locked(metadata)) return;
  // A flush in flight discards the rest when it ends; until then the size
  // it would have clipped reads at is not shown.
  internal::with_metadata(metadata, [](BlockmapMetadata& block_map) { block_map.current_file_size.reset(); });
}

void FileDataCache::set_file_size_locked(const DataRef& metadata, std::uint64_t size) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  std::vector<FileOffset> dirty_pages;
  const bool walk = internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    const std::optional<std::uint64_t> old = block_map.current_file_size;
    if (old == size) return false;
    block_map.current_file_size = size;
    // Growth changes nothing else: whiteouts end within the old size, and a
    // page holding bytes below the old end holds bytes below the new one.
    // Skipping the walk keeps appends linear.
    if (old && size > *old) return false;
    block_map.whiteout_cache.set_file_size(size);
    for (const auto& [page_start, nonce] : block_map.data_dirty) dirty_pages.push_back(page_start);
    return true;
  });
  if (!walk) return;

  const DataEngine& shard = shard_for(inode);
  std::vector<FileOffset> cleaned;
  for (const FileOffset page_start : dirty_pages) {
    const std::uint64_t p = page_start.value();
    if (p + CACHE_PAGE_SIZE <= size) continue;
    internal::with_dirty_page(shard, inode, page_start, [&](page::CachedDataPage& page) {
      if (p < size) {
        for (const Range& filled : page.data().get_filled_ranges()) {
          if (filled.start() < size - p) return;
        }
      }
      // Its bytes past the end are never read or flushed.
      page.mark_clean(expiry_);
      cleaned.push_back(page_start);
    });
  }
  internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    for (const FileOffset page_start : cleaned) block_map.data_dirty.erase(page_start);
  });
  // Cached bytes past the new end become zeros, as they read: the block map
  // may be evicted once nothing in it is dirty, and a read that no size cuts
  // must not find the bytes the change cut off. Holes stay holes, and flush
  // snapshots keep their own copy.
  DataEngine::Partition partition = shard.get_partition(inode);
  for (const DataRef& entry : partition.entries) {
    const auto& page_start = entry.key().key.page_start();
    if (!page_start) continue;
    const std::uint64_t p = page_start->value();
    if (p + CACHE_PAGE_SIZE <= size) continue;
    const std::uint64_t end_in_page = size > p ? size - p : 0;
    auto guard = entry.write();
    page::CachedDataPage* page = guard->page();
    if (page == nullptr) internal::missing_page(inode, *page_start);
    for (const Range& filled : page->data().get_filled_ranges()) {
      if (filled.end() <= end_in_page) continue;
      page->zero_range(p + std::max(filled.start(), end_in_page), p + filled.end());
    }
  }
}

void FileDataCache::check_deallocation(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length,
                                       std::uint64_t new_file_size, CacheStatus status) {
  if (!status.is_dirty()) {
    kelvane_common::error::broken_invariant("Expected dirty cache status for whiteout operation on inode {:?}, got {:?}",
                                            inode, status);
  }
  KELVANE_LOG_TRACE(LOG_TARGET, "Applying whiteout at {}, len={}, new_file_size={}", offset, length, new_file_size);
  (void)kelvane_common::bytes::sparse::range_of(offset, length);
  if (length == 0) {
    kelvane_common::error::broken_invariant("Whiteout length must be greater than 0 for inode {:?}, got len={}", inode,
                                            length);
  }
  if (!within_largest_file(offset, length) || new_file_size > vfs::MAX_FILE_SIZE) {
    kelvane_common::error::broken_invariant("Whiteout of inode {:?} at {}, len={}, new_file_size={} passes the largest file {}",
                                            inode, offset, length, new_file_size, vfs::MAX_FILE_SIZE);
  }
}

void FileDataCache::deallocate(const DataRef& metadata, std::uint64_t offset, std::uint64_t length,
                               std::uint64_t new_file_size, CacheStatus status) const {
  // Every check comes before the lock and any change, so a refused whiteout
  // leaves the file as it was and the lock sound.
  check_deallocation(metadata.key().inode_id, offset, length, new_file_size, status);
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.write();
  deallocate_locked(metadata, offset, length, new_file_size, status);
}

void FileDataCache::deallocate_locked(const DataRef& metadata, std::uint64_t offset, std::uint64_t length,
                                      std::uint64_t new_file_size, CacheStatus status) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  const Range range = kelvane_common::bytes::sparse::range_of(offset, length);
  set_file_size_locked(metadata, new_file_size);
  internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    block_map.whiteout_cache.whiteouts().insert_or_assign(FileOffset(offset), std::pair{range, status});
  });
  const PageActions actions = deallocate_data_range(inode, range, status);
  internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    for (const auto& [page_start, action] : actions) {
      if (action.is_remove()) {
        block_map.data_dirty.erase(page_start);
      } else {
        block_map.data_dirty.insert_or_assign(page_start, action.zeroed_status()->get_dirty_nonce());
      }
    }
  });
}

PageActions FileDataCache::deallocate_data_range(InodeIdV1 inode, const Range& range, CacheStatus status) const {
  KELVANE_LOG_TRACE(LOG_TARGET, "applying new whiteout to range {:?}", range);
  const DataEngine& shard = shard_for(inode);
  PageActions actions;
  {
    DataEngine::Partition partition = shard.get_partition(inode);
    for (const DataRef& entry : partition.entries) {
      const auto& page_start = entry.key().key.page_start();
      if (!page_start) continue;
      if (page_start->value() >= range.end() || page_start->value() + CACHE_PAGE_SIZE <= range.start()) continue;
      auto guard = entry.write();
      page::CachedDataPage* page = guard->page();
      if (page == nullptr) internal::missing_page(inode, *page_start);
      page->try_whiteout_range(range, actions, status);
    }
  }
  // The partition's references are given back first, so that the removed
  // pages are idle and leave the shard at once.
  for (const auto& [page_start, action] : actions) {
    if (action.is_remove()) (void)shard.remove(page_key(inode, page_start));
  }
  return actions;
}

void FileDataCache::apply_conditional_setattr_size(const DataRef& metadata, std::uint64_t new_size,
                                                   std::uint64_t old_size) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.write();
  if (new_size < old_size) {
    DataEngine::Partition partition = shard_for(inode).get_partition(inode);
    for (const DataRef& entry : partition.entries) {
      if (entry.key().key.is_metadata()) continue;
      auto guard = entry.write();
      page::CachedDataPage* page = guard->page();
      if (page == nullptr) internal::missing_page(inode, *entry.key().key.page_start());
      page->zero_range(new_size, old_size);
    }
  }
  const bool take = internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    return !block_map.current_file_size || *block_map.current_file_size == old_size;
  });
  if (take) set_file_size_locked(metadata, new_size);
}

namespace {

// What a grant no longer trusts: a Clean, Idle page, and a file size
// recorded without an unsent change behind it.
bool trusted_only_by_the_service(const DataEntry& entry) {
  if (const page::CachedDataPage* page = entry.page()) {
    return page->validity().is_clean() && page->flush_state().is_idle();
  }
  const BlockmapMetadata* block_map = entry.metadata();
  return block_map != nullptr && block_map->is_evictable() && block_map->current_file_size.has_value();
}

// Such entries in use: a page expires in place, a block map forgets its size
// under the operation lock, as every change of the file does (a read in
// flight clips to one size, a write sets its own).
void stop_trusting_in_use(const std::vector<DataRef>& in_use) {
  for (const DataRef& ref : in_use) {
    if (!ref.key().key.is_metadata()) {
      auto guard = ref.write();
      if (page::CachedDataPage* page = guard->page()) page->expire_if_clean();
      continue;
    }
    const auto operation_lock = internal::operation_lock_of(ref);
    const auto operation = operation_lock->lock.write();
    internal::with_metadata(ref, [](BlockmapMetadata& block_map) {
      if (block_map.is_evictable()) block_map.current_file_size.reset();
    });
  }
}

}  // namespace

void FileDataCache::stop_trusting_clean_data(const engine::InodeSet& spared) const {
  std::size_t in_use_count = 0;
  for (const DataEngine& shard : shards_) {
    const std::vector<DataRef> in_use = shard.remove_idle_or_refer_where(trusted_only_by_the_service, spared);
    in_use_count += in_use.size();
    stop_trusting_in_use(in_use);
  }
  KELVANE_LOG_DEBUG(LOG_TARGET, "Stopped trusting clean file data: {} entries in use expired", in_use_count);
}

void FileDataCache::stop_trusting_clean_data_of(InodeIdV1 inode) const {
  const std::vector<DataRef> in_use = shard_for(inode).remove_idle_or_refer_of(inode, trusted_only_by_the_service);
  stop_trusting_in_use(in_use);
  KELVANE_LOG_DEBUG(LOG_TARGET, "Stopped trusting clean data of {:?}: {} entries in use expired", inode,
                    in_use.size());
}

std::pair<std::size_t, std::vector<InodeIdV1>> FileDataCache::invalidate_evictable() const {
  std::size_t count = 0;
  std::vector<InodeIdV1> inodes;
  std::unordered_set<InodeIdV1> seen;
  for (const DataEngine& shard : shards_) {
    for (const auto& key : shard.invalidate_evictable()) {
      ++count;
      if (seen.insert(key.inode_id).second) inodes.push_back(key.inode_id);
    }
  }
  return {count, std::move(inodes)};
}

asio::awaitable<void> FileDataCache::request_sync_notified() const {
  auto handles = std::make_shared<std::vector<engine::Notified>>();
  handles->reserve(shards_.size());
  for (const DataEngine& shard : shards_) handles->push_back(shard.request_sync_notified());
  return wait_any(std::move(handles), 0, SHARD_COUNT);
}

}  // namespace tamsel_client::cache::file
