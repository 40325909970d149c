// The flush operations of FileDataCache.

#include "client/cache/file/accumulators.h"
#include "client/cache/file/file_data_cache.h"
#include "client/cache/file/internal.h"
#include "common/log/log.h"

#include <algorithm>

namespace tamsel_client::cache::file {

namespace {

using internal::LOG_TARGET;
using internal::page_start_of;

// The debug text of the value a metadata reference holds.
template <typename Guard>
[[noreturn]] void expected_metadata(std::string_view prefix, InodeIdV1 inode, const Guard& guard) {
  kelvane_common::error::broken_invariant("{}inode {:?} expected DataEntry::Metadata, got {:?}", prefix, inode, *guard);
}


}  // namespace

// Takes a flush snapshot of the file in three steps under its operation lock held for writing: the
// metadata guard copies the dirty whiteouts, the file size and data_dirty; each listed page is
// then frozen in the shard; the guard is then taken again to empty the live dirty map and enter
// FlushingPendingWhiteouts. The result's nonce is the highest nonce among the copied whiteouts and
// pages. For example, a page written with nonce 1 and a whiteout with nonce 2 give nonce 2.
std::optional<FlushSnapshotInfo> FileDataCache::snapshot_for_flush(const DataRef& metadata) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  const auto operation_lock = internal::operation_lock_of(metadata);
  // The operation lock stays held to the end of the call, so no other operation on this file can
  // run between the steps while the metadata guard is released.
  const auto operation = operation_lock->lock.write();

  FileDataFlushSnapshot snapshot;
  std::optional<vfs::RequestNonce> nonce;
  {
    auto guard = metadata.write();
    BlockmapMetadata* block_map = guard->metadata();
    if (block_map == nullptr) expected_metadata("", inode, guard);
    KELVANE_LOG_TRACE(LOG_TARGET,
                      "Snapshotting for flush: inode_id={:?}, data_dirty={}, whiteout_cache={}, inode_size={}", inode, block_map->debug_text(), block_map->whiteout_cache.debug_text(),
                      kelvane_common::debug::optional(block_map->current_file_size,
                                                      [](std::uint64_t s) { return std::to_string(s); }));
    // This is checked before the idle test, so asking again mid-flush with nothing written since
    // returns nullopt rather than breaking the invariant.
    if (block_map->data_dirty.empty() && !block_map->has_dirty_whiteouts()) return std::nullopt;
    // Dirty data while a flush is still open is fatal: it must be finished or aborted first.
    if (!block_map->flush_state.is_idle()) {
      kelvane_common::error::broken_invariant("Inode {:?} is already actively flushing, and we cannot re-snapshot it.",
                                              inode);
    }
    KELVANE_LOG_TRACE(LOG_TARGET, "Setting inode {:?} as actively flushing", inode);
    // Only dirty whiteouts are copied. The live cache keeps them until the flush completes in
    // mark_flush_range_clean, so an abort does not need to restore them.
    for (const auto& [start, entry] : block_map->whiteout_cache.whiteouts()) {
      if (!entry.second.is_dirty()) continue;
      snapshot.whiteouts.emplace(start, entry);
      const vfs::RequestNonce n = entry.second.get_dirty_nonce();
      nonce = nonce ? std::max(*nonce, n) : n;
    }
    KELVANE_ENSURE(block_map->current_file_size.has_value(),
                   "Inode {:?} has dirty data to flush but no known file size", inode);
    snapshot.file_size = *block_map->current_file_size;
    // A copy of the page-to-nonce map. The live map is not cleared here, only after the pages are
    // frozen below.
    snapshot.dirty_pages = block_map->data_dirty;
  }

  // The live map is emptied only once every page is frozen: a page that
  // could not be snapshotted keeps its dirty record.
  const DataEngine& shard = shard_for(inode);
  for (auto& [page_start, page_nonce] : snapshot.dirty_pages) {
    // This aliases the snapshot's entry, so raising it below changes the nonce the flush records
    // for this page.
    vfs::RequestNonce& nonce_of_page = page_nonce;
    internal::with_dirty_page(shard, inode, page_start, [&](page::CachedDataPage& page) {
      // A page written with a newer nonce than data_dirty recorded lifts the snapshot's nonce to
      // match.
      if (auto written = page.validity().dirty_nonce()) nonce_of_page = std::max(nonce_of_page, *written);
      page.snapshot_for_flush(expiry_);
    });
    nonce = nonce ? std::max(*nonce, page_nonce) : page_nonce;
  }

  const std::uint64_t file_size = snapshot.file_size;
  internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    // The guard was released while pages were frozen, so the idle state is checked again before
    // the state is replaced.
    if (!block_map.flush_state.is_idle()) {
      kelvane_common::error::broken_invariant("begin called in state {}", block_map.flush_state.debug_text());
    }
    // Only the snapshotted pages are erased, and the ensure then requires that nothing else was
    // added to the live map in between.
    for (const auto& [page_start, page_nonce] : snapshot.dirty_pages) block_map.data_dirty.erase(page_start);
    KELVANE_ENSURE(block_map.data_dirty.empty(),
                   "Expected empty data_dirty for inode {:?} during flush snapshot, but found entries", inode);
    block_map.flush_state = FileDataFlushState::flushing_pending_whiteouts(std::move(snapshot));
  });
  // This is reached only with a non-empty data_dirty or a dirty whiteout, so one of the loops
  // above must have set the nonce.
  KELVANE_ENSURE(nonce.has_value(),
                 "We didn't find a flushed nonce for inode {:?}, which means that we will incorrectly "
                 "enter a flushing state without a nonce",
                 inode);
  return FlushSnapshotInfo{*nonce, file_size};
}

// Builds one batch from the page holding start onward. The first call after a snapshot moves the
// state to FlushingPendingPages and puts the whiteout commands first, so they go out exactly once.
// Pages are then appended in order until the data exceeds MAX_BATCH_DATA or the attachment budget
// is used. For example, with a budget of 1 and dirty pages at 0 and 3*PAGE, the first batch holds
// page 0 only and next_offset is PAGE.
std::optional<FlushBatch> FileDataCache::take_flush_batch(const DataRef& metadata, FileOffset start,
                                                          std::size_t max_attachments) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.write();

  std::optional<accumulators::FlushDataAccumulator> accumulator;
  whiteout::WhiteoutCache::Map whiteouts;
  std::vector<FileOffset> pages;
  std::uint64_t file_size = 0;
  {
    auto guard = metadata.write();
    BlockmapMetadata* block_map = guard->metadata();
    if (block_map == nullptr) expected_metadata("consistency issue in cache: ", inode, guard);
    FileDataFlushState& state = block_map->flush_state;
    if (state.is_idle()) {
      kelvane_common::error::broken_invariant(
          "Attempted to take a flush batch from inode {:?} but it is not actively flushing. This indicates a race "
          "condition in the flush state management.",
          inode);
    }
    // The snapshot's size is used, not the live one, so writes or truncations made after the
    // snapshot do not change what this flush sends.
    file_size = state.snapshot()->file_size;
    accumulator.emplace(inode, file_size, max_attachments);
    if (state.kind() == FileDataFlushState::Kind::FlushingPendingWhiteouts) {
      state = FileDataFlushState::flushing_pending_pages(std::move(*state.snapshot()));
      // A temporary whiteout cache built from the snapshot's copy emits the commands into the
      // accumulator.
      whiteout::WhiteoutCache(state.snapshot()->whiteouts)
          .add_whiteout_commands(inode, file_size, accumulator->commands());
    }
    if (state.kind() != FileDataFlushState::Kind::FlushingPendingPages) {
      kelvane_common::error::broken_invariant("expect_flushing_pages called in state {}", state.debug_text());
    }
    const FileDataFlushSnapshot& snapshot = *state.snapshot();
    // These are copied so that pages can skip bytes lying under whiteouts after the guard is
    // released.
    whiteouts = snapshot.whiteouts;
    // lower_bound on the page start means a start inside a page begins at that page.
    for (auto it = snapshot.dirty_pages.lower_bound(page_start_of(start.value())); it != snapshot.dirty_pages.end();
         ++it) {
      pages.push_back(it->first);
    }
  }

  const DataEngine& shard = shard_for(inode);
  std::uint64_t next_offset = start.value();
  for (const FileOffset page_start : pages) {
    // with_dirty_page passes the lambda's result through; it is true when the page was appended
    // whole.
    const bool finished = internal::with_dirty_page(shard, inode, page_start, [&](page::CachedDataPage& page) {
      return page.append_flush_data(file_size, page_start, whiteouts, *accumulator);
    });
    // A page that did not finish leaves next_offset at its start, so the caller's next call begins
    // at that page again.
    if (finished) next_offset = page_start.value() + CACHE_PAGE_SIZE;
    // A command still being built counts against the budget. With a budget of 1, the first page's
    // open command gives 0 + 1 >= 1, and the loop stops.
    const std::size_t open = accumulator->has_current_command() ? 1 : 0;
    if (accumulator->total_length() > accumulators::MAX_BATCH_DATA ||
        accumulator->accumulated_attachment_count() + open >= accumulator->max_attachments()) {
      break;
    }
  }
  KELVANE_LOG_TRACE(
      LOG_TARGET,
      "Called take_flush_batch from inode {:?} with offset={}, got accumulated_commands={}, next_offset={}", inode,
      start.value(), accumulator->debug_text(), next_offset);
  // A batch that moved past pages whose bytes all lie under whiteouts (or
  // past the end of the file) sends nothing for them, but its range must
  // still be acknowledged, or those pages would stay Flushing for ever.
  if (accumulator->total_length() == 0 && accumulator->commands().empty() && next_offset <= start.value()) {
    // This signals the caller's loop to stop. In a whiteout-only flush, the first call returns the
    // whiteout commands with next_offset equal to start; the second finds no pages and ends here.
    return std::nullopt;
  }
  return FlushBatch{std::move(*accumulator).into_vec(), FileOffset(next_offset)};
}

// Acknowledges that the service took the batch covering [start, end). Every snapshot page in that
// range must carry a nonce no newer than the synced one; each such page finishes its flush and
// leaves the snapshot. When the snapshot has no pages left, the flush completes: covered live
// whiteouts are dropped, the state returns to idle and clean cached bytes under the sent whiteouts
// become zeros.
void FileDataCache::mark_flush_range_clean(const DataRef& metadata, vfs::RequestNonce nonce, FileOffset start,
                                           FileOffset end) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.write();

  std::vector<FileOffset> pages;
  {
    auto guard = metadata.write();
    BlockmapMetadata* block_map = guard->metadata();
    if (block_map == nullptr) expected_metadata("consistency issue in cache: ", inode, guard);
    const FileDataFlushState& state = block_map->flush_state;
    if (state.is_idle()) {
      kelvane_common::error::broken_invariant(
          "Attempted to mark a flush range clean from inode {:?} which was not actively flushing", inode);
    }
    // At least one take_flush_batch must have run, so the whiteout commands are already out before
    // any range counts as clean.
    if (state.kind() == FileDataFlushState::Kind::FlushingPendingWhiteouts) {
      kelvane_common::error::broken_invariant(
          "Attempted to mark a flush range clean from inode {:?} before whiteouts were shipped", inode);
    }
    const Range range(start.value(), end.value());
    const FileDataFlushSnapshot& snapshot = *state.snapshot();
    KELVANE_LOG_TRACE(LOG_TARGET, "Marking flush range clean from inode {:?} with range {:?}, dirty_pages={}", inode,
                      range, snapshot.debug_text());
    // The range is half-open, so start == end acknowledges no pages; that still completes a flush
    // whose snapshot holds only whiteouts.
    for (auto it = snapshot.dirty_pages.lower_bound(start); it != snapshot.dirty_pages.end() && it->first < end; ++it) {
      if (it->second > nonce) {
        kelvane_common::error::broken_invariant(
            "Written nonce {:?} should not exceed synced nonce {:?} for inode {:?} at offset {}", it->second, nonce,
            inode, it->first.value());
      }
      pages.push_back(it->first);
    }
  }

  const DataEngine& shard = shard_for(inode);
  for (const FileOffset page_start : pages) {
    // Validity stays: Clean, or Dirty (and in the live dirty map) when the
    // user wrote to the page during the flush.
    internal::with_dirty_page(shard, inode, page_start, [](page::CachedDataPage& page) { page.finish_flush(); });
  }

  whiteout::WhiteoutCache::Map sent_whiteouts;
  const bool complete = internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    FileDataFlushSnapshot& snapshot = *block_map.flush_state.snapshot();
    for (const FileOffset page_start : pages) snapshot.dirty_pages.erase(page_start);
    // After a partial acknowledgement the state stays flushing, and the other batches are still
    // owed.
    if (!snapshot.dirty_pages.empty()) return false;
    KELVANE_LOG_TRACE(LOG_TARGET, "Marking data in inode {:?} as no longer dirty", inode);
    // Whiteouts recorded after the snapshot carry a newer nonce and stay
    // for the next flush; the others went out with this one.
    auto& live = block_map.whiteout_cache.whiteouts();
    // A whiteout recorded during the flush with nonce 6, while the flush's nonce is 1, survives
    // here.
    std::erase_if(live, [&](const auto& item) {
      const CacheStatus& status = item.second.second;
      return !status.is_dirty() || status.get_dirty_nonce() <= nonce;
    });
    if (block_map.flush_state.kind() != FileDataFlushState::Kind::FlushingPendingPages) {
      kelvane_common::error::broken_invariant("finalize called in state {}", block_map.flush_state.debug_text());
    }
    sent_whiteouts = std::move(snapshot.whiteouts);
    // A default-constructed state is the idle one.
    block_map.flush_state = FileDataFlushState();
    return true;
  });
  // Only a completed flush zeroes data under whiteouts or discards; partial acknowledgements stop
  // here.
  if (!complete) return;
  // The service now holds zeros under the sent whiteouts: cached clean bytes
  // there become zeros too (bytes written since a page's snapshot stay).
  for (const auto& [whiteout_start, entry] : sent_whiteouts) {
    (void)deallocate_data_range(inode, entry.first, CacheStatus::clean());
  }
  // Once nothing unsent of the file will ever be committed, what was written
  // during the flush goes too.
  if (discard_owed_after_flush(metadata)) (void)discard_unsent_data_locked(metadata);
}

// Abandons an open flush: each page still in the snapshot is unfrozen and marked dirty again with
// its snapshot nonce, and merged back into data_dirty. Pages already acknowledged left the
// snapshot, so they stay clean. The call is a no-op when the file is idle.
void FileDataCache::abort_flush(const DataRef& metadata) const {
  const InodeIdV1 inode = metadata.key().inode_id;
  const auto operation_lock = internal::operation_lock_of(metadata);
  const auto operation = operation_lock->lock.write();

  std::map<FileOffset, vfs::RequestNonce> pages;
  const bool flushing = internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    if (block_map.flush_state.is_idle()) return false;
    pages = block_map.flush_state.snapshot()->dirty_pages;
    return true;
  });
  if (!flushing) return;
  KELVANE_LOG_DEBUG(LOG_TARGET, "Abandoning the flush of inode {:?}: {} pages become dirty again", inode, pages.size());

  const DataEngine& shard = shard_for(inode);
  for (const auto& [page_start, nonce] : pages) {
    // The snapshot nonce is copied out so the page lambda can capture it by reference.
    const vfs::RequestNonce flushed = nonce;
    internal::with_dirty_page(shard, inode, page_start, [&](page::CachedDataPage& page) {
      page.finish_flush();
      page.mark_dirty(flushed);
    });
  }
  // The whiteouts never left the live cache; only the state goes back.
  internal::with_metadata(metadata, [&](BlockmapMetadata& block_map) {
    for (const auto& [page_start, nonce] : pages) {
      // A page rewritten during the flush keeps the higher of the two nonces. Page 0, snapshotted
      // with nonce 1 and written again with nonce 3, ends with 3.
      auto [it, inserted] = block_map.data_dirty.try_emplace(page_start, nonce);
      if (!inserted) it->second = std::max(it->second, nonce);
    }
    block_map.flush_state = FileDataFlushState();
  });
  // This is the same follow-up a completed flush runs at the end of mark_flush_range_clean.
  if (discard_owed_after_flush(metadata)) (void)discard_unsent_data_locked(metadata);
}

}  // namespace tamsel_client::cache::file
