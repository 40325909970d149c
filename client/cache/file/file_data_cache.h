// FileDataCache: the contents of files in 32 KiB pages, spread over sixteen
// cache engines (shards), with one block-map metadata entry per file.
//
// It serves reads from cached pages with the file's whiteouts laid over
// them, takes in data from the service (reads, prefetch, hints) without
// disturbing the user's unflushed writes (clean data only fills holes and
// never a whiteout), takes in the user's writes as dirty data, tracks the
// file size as this client knows it, records deallocations as whiteouts,
// and runs the flush: a snapshot of a file's dirty state handed out in
// batches of write commands (views on page snapshots, nothing copied) and
// marked clean as the service acknowledges them.
//
// Every key of one inode lives in the shard `shard_index(inode)` picks. A
// dirty write reserves all the pages it touches before taking any lock, so
// inserting dirty pages never meets a full shard.
//
// Lock order: a file's operation lock (in its block-map metadata) first,
// then the shard's engine lock or one page's lock at a time, never the
// reverse. Every operation on a file takes its operation lock (shared for
// `read`, exclusive otherwise), so reads, inserts, size changes, whiteouts
// and flush steps of one file are serialized. The metadata value's own lock
// is held only briefly, never across an engine call, and no handle is given
// back while a value lock is held.
//
// Threading: every member is safe from any thread. Broken invariants abort
// the operation with BrokenInvariant.
#pragma once

#include "client/cache/engine/engine.h"
#include "client/cache/file/accumulators.h"
#include "client/cache/file/entry.h"
#include "client/cache/file/page.h"
#include "client/cache/values.h"
#include "client/err/file_error.h"
#include "common/async/notification.h"
#include "common/bytes/chain.h"
#include "common/result.h"
#include "common/time/clock.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tamsel_client::cache::file {

using DataEngine = engine::CacheEngine<InodePartition<DataKey>, DataEntry>;
using DataRef = DataEngine::Ref;
using DataReservation = DataEngine::Reservation;
using page::CACHE_PAGE_SIZE;
using page::PopulationSource;

// One batch of a flush: its commands (whiteouts first, then data in
// ascending offset) and the offset the next batch starts at. The range
// [start, next_offset) is what the batch covers once acknowledged.
struct FlushBatch {
  std::vector<whiteout::WriteCommand> commands;
  FileOffset next_offset;
};

// The flush nonce (the newest change the flush carries) and the file size
// the flush sends.
struct FlushSnapshotInfo {
  vfs::RequestNonce nonce;
  std::uint64_t file_size = 0;
  friend bool operator==(const FlushSnapshotInfo&, const FlushSnapshotInfo&) = default;
};

class FileDataCache {
 public:
  // Sixteen shards of max(total_capacity / 16, 1) entries each; clean pages
  // expire after `expiry`.
  FileDataCache(std::size_t total_capacity, kelvane_common::time::Duration expiry);

  [[nodiscard]] const DataEngine& shard_for(InodeIdV1 inode) const;
  // Entries held over all shards: pages and block maps.
  [[nodiscard]] std::size_t len() const;
  [[nodiscard]] kelvane_common::time::Duration expiry() const noexcept { return expiry_; }

  // Reservations of a file's metadata key (for `get_or_create_ref`).
  [[nodiscard]] asio::awaitable<DataReservation> reserve_ref(InodeIdV1 inode) const;
  [[nodiscard]] asio::awaitable<DataReservation> reserve_metadata(InodeIdV1 inode) const;
  // Reservations of every page [offset, offset + length) touches, in
  // ascending order, for a dirty write. A write needing more pages than fit
  // beside the file's metadata in one shard (capacity - 1) is refused with
  // InvalidArguments; once dirty writes are refused (below), every call
  // fails with that error, also one already waiting for room.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::vector<DataReservation>, err::FileError>> reserve_dirty(
      InodeIdV1 inode, std::uint64_t offset, std::uint64_t length) const;

  // For when no change can be committed any more (the transaction engine
  // stopped after a failed commit): dirty pages would stay for ever, and a
  // write waiting for room would wait for a sync that frees nothing. From
  // now on `reserve_dirty` fails with `error` at once, and its waiting
  // callers wake and fail with it; a flush that ends from then on,
  // acknowledged or aborted, discards what the file still holds unsent
  // (`discard_unsent_data`). The first error is kept.
  void refuse_dirty_writes(err::FileError error) const;
  // For changes that will never be committed (refused, or left behind by a
  // failed commit): the file's cached bytes, size and whiteouts are
  // forgotten, its pages leave the cache and its block map becomes
  // evictable, so reads ask the service again and nothing unsent stays
  // pinned. A file whose flush is in flight is left alone (false); the end
  // of that flush, acknowledged or aborted, discards it then.
  bool discard_unsent_data(const DataRef& metadata) const;
  // The same for the file's block map, if cached.
  bool discard_unsent_data(InodeIdV1 inode) const;
  // `discard_unsent_data` for every file holding unsent data; the inodes
  // discarded.
  std::vector<InodeIdV1> discard_all_unsent_data() const;

  // The file's metadata reference, created when missing; nothing when the
  // shard is full and nothing could be evicted.
  [[nodiscard]] std::optional<DataRef> get_or_create_ref(InodeIdV1 inode,
                                                         std::optional<DataReservation> reservation = {}) const;

  // The cached bytes of [start, start + length) clipped to the known file
  // size, as a sparse chain whose position 0 is `start` (the caller fetches
  // the gaps), and the known size. A file whose unsent data is to be
  // discarded once its flush in flight ends answers neither until then.
  [[nodiscard]] std::pair<kelvane_common::bytes::chain::ChainBuffer, std::optional<std::uint64_t>> read(
      const DataRef& metadata, std::uint64_t start, std::uint64_t length) const;

  // Takes in `data` at `offset`. Clean data fills only holes outside the
  // whiteouts and skips pages a full shard cannot take; CleanOverwrite and
  // Dirty data carry the new file size; Dirty data comes with the page
  // reservations of `reserve_dirty`.
  void insert(const DataRef& metadata, std::optional<std::vector<DataReservation>> reservations, std::uint64_t offset,
              std::span<const std::byte> data, std::optional<std::uint64_t> new_file_size, CacheStatus status,
              PopulationSource source) const;

  // Holds a file's operation lock exclusively while a change of its size or
  // bytes is applied and handed to the transaction scheduler, so that no
  // read of the file sees the change before it is queued. When the
  // scheduler refuses the change while the hold lives
  // (engine::withdraw_unsent_under_held_locks, called under the caller's
  // locks), what the file holds unsent leaves it at once, under the lock, as
  // `discard_unsent_data` does: a read waiting for the lock never gets the
  // change's bytes, nor is it cut at a size the server will not have. Work the
  // thread parked until it holds no cache value lock
  // (engine::run_without_value_locks) waits for the hold too, so the
  // refusal's later discard, which takes the same lock, never runs under it.
  //
  // Lives on the stack of the thread that made it, with no wait in its life
  // (the thread records its address, so it neither moves nor copies).
  class ChangeHold {
   public:
    ChangeHold(const FileDataCache& cache, const DataRef& metadata);
    ~ChangeHold();
    ChangeHold(const ChangeHold&) = delete;
    ChangeHold& operator=(const ChangeHold&) = delete;

    // `FileDataCache::insert`, `set_file_size` and `deallocate`, under the
    // hold.
    void insert(std::optional<std::vector<DataReservation>> reservations, std::uint64_t offset,
                std::span<const std::byte> data, std::optional<std::uint64_t> new_file_size, CacheStatus status,
                PopulationSource source) const;
    void set_file_size(std::uint64_t size, CacheStatus status) const;
    void deallocate(std::uint64_t offset, std::uint64_t length, std::uint64_t new_file_size,
                    CacheStatus status) const;

   private:
    static void withdraw(void* hold, const void* shown);

    const FileDataCache& cache_;
    const DataRef metadata_;
    const std::shared_ptr<FileOperationLock> lock_;
    std::optional<kelvane_common::sync::blocking::RwLockWriteGuard<FileOperationLock::Unit>> operation_;
  };

  // A dirty size change. Cached bytes a shrink cuts off become zeros, so
  // that no read finds them once the size is no longer recorded.
  void set_file_size(const DataRef& metadata, std::uint64_t size, CacheStatus status) const;
  // Records the dirty whiteout [offset, offset + length) with the new size.
  void deallocate(const DataRef& metadata, std::uint64_t offset, std::uint64_t length, std::uint64_t new_file_size,
                  CacheStatus status) const;
  // Applies a whiteout to the file's cached pages: the caller must hold the
  // file's operation lock exclusively.
  PageActions deallocate_data_range(InodeIdV1 inode, const Range& range, CacheStatus status) const;
  // A size change the service made: the bytes between the sizes become
  // zeros, and the size is taken unless it changed meanwhile.
  void apply_conditional_setattr_size(const DataRef& metadata, std::uint64_t new_size, std::uint64_t old_size) const;

  // For a delegation just granted: what this client learned of the files
  // from the service is no longer trusted. Every Clean, Idle page and every
  // file size recorded without an unsent change behind it are forgotten:
  // idle entries leave the cache, pages in use expire in place, and a block
  // map in use forgets its size under the file's operation lock. Pages and
  // block maps holding unsent or unacknowledged data stay as they are, and
  // so does everything of the files in `spared`.
  void stop_trusting_clean_data(const engine::InodeSet& spared = {}) const;
  // The same for one file only, at the cost of what the cache holds of it.
  void stop_trusting_clean_data_of(InodeIdV1 inode) const;

  // Evicts every evictable entry; the count and the distinct inode ids.
  std::pair<std::size_t, std::vector<InodeIdV1>> invalidate_evictable() const;
  // Completes when any shard wants a sync. The wait covers signals from the
  // moment of this call.
  [[nodiscard]] asio::awaitable<void> request_sync_notified() const;

  // Flush. `snapshot_for_flush` freezes the file's dirty state (nothing when
  // there is none); `take_flush_batch` hands it out from `start` within
  // `max_attachments` (nothing once all is handed out); the service's
  // acknowledgement of a batch goes to `mark_flush_range_clean` with the
  // batch's [start, next_offset); a flush whose batches the service did not
  // take goes to `abort_flush`, which makes its data dirty again.
  [[nodiscard]] std::optional<FlushSnapshotInfo> snapshot_for_flush(const DataRef& metadata) const;
  [[nodiscard]] std::optional<FlushBatch> take_flush_batch(const DataRef& metadata, FileOffset start,
                                                           std::size_t max_attachments) const;
  void mark_flush_range_clean(const DataRef& metadata, vfs::RequestNonce nonce, FileOffset start,
                              FileOffset end) const;
  void abort_flush(const DataRef& metadata) const;

 private:
  // Set once by `refuse_dirty_writes`.
  struct Refusal {
    std::mutex mutex;
    std::optional<err::FileError> error;           // guarded by mutex
    kelvane_common::async::Notification refused;  // signalled when `error` is set
  };

  // The shard's reservations, or the refusal's error once `refused` (a
  // handle made before the refusal was checked) is signalled.
  [[nodiscard]] static asio::awaitable<kelvane_common::Result<std::vector<DataReservation>, err::FileError>>
  reserve_unless_refused(DataEngine shard, std::vector<InodePartition<DataKey>> keys,
                         std::shared_ptr<Refusal> refusal, kelvane_common::async::Notified refused);

  // `discard_unsent_data` for a caller holding the file's operation lock
  // exclusively.
  bool discard_unsent_data_locked(const DataRef& metadata) const;
  // Whether `refuse_dirty_writes` was called: nothing dirty will ever be
  // committed, so a flush that ends leaves no unsent data behind.
  [[nodiscard]] bool dirty_writes_refused() const;
  // Whether the flush of the file that just ended must discard what the
  // file holds unsent: dirty writes are refused, or a discard came while it
  // was in flight. The caller holds the file's operation lock exclusively.
  [[nodiscard]] bool discard_owed_after_flush(const DataRef& metadata) const;

  // The checks of `insert`, made before any lock is taken: the part of
  // `data` to take in (clean data is cut at the largest file; dirty data
  // past it is a broken invariant).
  static std::span<const std::byte> insertable(InodeIdV1 inode, std::uint64_t offset, std::span<const std::byte> data,
                                               std::optional<std::uint64_t> new_file_size, CacheStatus status);
  // `insert` for a caller holding the file's operation lock exclusively.
  void insert_locked(const DataRef& metadata, std::optional<std::vector<DataReservation>> reservations,
                     std::uint64_t offset, std::span<const std::byte> data, std::optional<std::uint64_t> new_file_size,
                     CacheStatus status, PopulationSource source) const;
  // The checks of `set_file_size` and `deallocate`, made before any lock is
  // taken so that a refused change leaves the file's lock sound.
  static void check_size_change(InodeIdV1 inode, std::uint64_t size, CacheStatus status);
  static void check_deallocation(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length,
                                 std::uint64_t new_file_size, CacheStatus status);
  // `deallocate` for a caller holding the file's operation lock exclusively.
  void deallocate_locked(const DataRef& metadata, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t new_file_size, CacheStatus status) const;
  // What a change refused under a ChangeHold leaves behind: nothing unsent,
  // and no size to clip reads at. The caller holds the file's operation lock
  // exclusively.
  void withdraw_unsent_locked(const DataRef& metadata) const;

  // Stores the size; on a shrink (or a first size) trims the whiteouts,
  // makes clean the dirty pages left with nothing below the new end and
  // zeroes the cached bytes past it. The caller holds the file's operation
  // lock exclusively.
  void set_file_size_locked(const DataRef& metadata, std::uint64_t size) const;

  std::vector<DataEngine> shards_;
  kelvane_common::time::Duration expiry_;
  std::shared_ptr<Refusal> refusal_ = std::make_shared<Refusal>();
};

}  // namespace tamsel_client::cache::file
