/*
 * Implements the page's byte rules for the file-data cache: writes land by status (fill holes,
 * overwrite, or overwrite and dirty), reads check expiry and then lay views of a frozen snapshot
 * into a chain buffer, whiteouts either ask for the page's removal or zero bytes, and a flush
 * freezes the page and feeds its bytes to an accumulator in cursor order. `snapshot_for_flush`
 * must come before `append_flush_data`, which resumes from `flush_cursor` until it returns true.
 * `finish_flush` or `mark_dirty` then closes the flush. `dirty_since_snapshot_` links writes to
 * later whiteouts: bytes written since the last snapshot survive a re-applied committed whiteout.
 */
#include "client/cache/file/page.h"

#include "client/cache/file/accumulators.h"
#include "common/bytes/shared_bytes.h"
#include "common/bytes/view.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace tamsel_client::cache::file {

// A Remove action carries no status, so only Zeroed prints one.
std::string PageAction::debug_text() const {
  if (is_remove()) return "Remove";
  return "Zeroed(" + zeroed_status_->debug_text() + ")";
}

}  // namespace tamsel_client::cache::file

namespace tamsel_client::cache::file::page {

namespace {

constexpr std::string_view LOG_TARGET = "tamsel_client::cache::file::page";

using kelvane_common::bytes::range::RangeSet;
using kelvane_common::bytes::view::BufferView;

// Writes zeros over the page-relative `range` from the shared zero block,
// one buffer lock per piece.
void write_zeros(kelvane_common::bytes::cow::CowBuffer& data, const Range& range) {
  std::uint64_t position = range.start();
  while (position < range.end()) {
    // Each piece is at most ZERO_SLICE_LEN long and the last one is cut to end exactly at
    // `range.end()`; an empty range writes nothing.
    const std::uint64_t step = std::min<std::uint64_t>(range.end() - position, kelvane_common::bytes::ZERO_SLICE_LEN);
    data.write_over(position, kelvane_common::bytes::ZERO_SLICE.first(step));
    position += step;
  }
}

}  // namespace

std::string_view label(PopulationSource source) noexcept {
  switch (source) {
    case PopulationSource::UserRequest:
      return "user_request";
    case PopulationSource::Hint:
      return "hint";
    case PopulationSource::DirtyWrite:
      return "dirty_write";
    case PopulationSource::Prefetch:
      return "prefetch";
  }
  // Every enumerator returns inside the switch, so this is reached only for a value cast from
  // outside the enum.
  return "unknown";
}

std::string_view debug_name(PopulationSource source) noexcept {
  switch (source) {
    case PopulationSource::UserRequest:
      return "UserRequest";
    case PopulationSource::Hint:
      return "Hint";
    case PopulationSource::DirtyWrite:
      return "DirtyWrite";
    case PopulationSource::Prefetch:
      return "Prefetch";
  }
  return "Unknown";
}

std::string PageFlushState::debug_text() const {
  // No `flushing` value means Idle.
  if (!flushing) return "Idle";
  return kelvane_common::debug::Record("Flushing")
      .field("snapshot", flushing->snapshot.debug_text())
      .field("flush_cursor", flushing->flush_cursor.debug_text())
      .finish();
}

// The buffer starts with no filled ranges. A Dirty status takes its nonce, and any other status
// makes the page Clean with no journal nonce. The flush state starts Idle and
// `dirty_since_snapshot_` starts empty.
CachedDataPage::CachedDataPage(kelvane_common::types::InodeIdV1 inode_id, FileOffset page_start, CacheStatus status,
                               kelvane_common::time::Duration expiry, PopulationSource source)
    : inode_id_(inode_id),
      data_(CACHE_PAGE_SIZE),
      range_(kelvane_common::bytes::sparse::range_of(page_start.value(), CACHE_PAGE_SIZE)),
      validity_(status.is_dirty() ? CacheValidity::dirty(status.get_dirty_nonce())
                                  : CacheValidity::clean(expiry, std::nullopt)),
      population_source_(source) {}

// Callers pass the page start they looked the page up by; a page stored under the wrong key fails
// here.
void CachedDataPage::check_page_start(FileOffset page_start) const {
  KELVANE_ENSURE(page_start.value() == range_.start(), "assertion `left == right` failed\n  left: {}\n right: {}",
                 page_start.value(), range_.start());
}

void CachedDataPage::mark_dirty_status(const CacheStatus& status) { validity_.mark_dirty(status.get_dirty_nonce()); }

void CachedDataPage::mark_clean(kelvane_common::time::Duration expiry) {
  validity_ = CacheValidity::clean(expiry, std::nullopt);
}

void CachedDataPage::expire_if_clean() {
  const CacheValidity::Clean* clean = validity_.as_clean();
  if (clean == nullptr || !flush_state_.is_idle()) return;
  // The expiration only moves earlier: an already-past one is kept, and the journal nonce is
  // carried over.
  validity_ = CacheValidity::clean_until(std::min(clean->expiration, kelvane_common::time::now()), clean->journal_nonce);
}

void CachedDataPage::forget_expired_bytes() {
  const CacheValidity::Clean* clean = validity_.as_clean();
  if (clean == nullptr || !flush_state_.is_idle() || kelvane_common::time::now() < clean->expiration) return;
  KELVANE_LOG_TRACE(LOG_TARGET, "Forgetting the expired bytes of page {} of {:?} before it turns dirty", range_.start(),
                    inode_id_);
  // A fresh buffer has no filled ranges. Reads of the old bytes miss, and the next flush sends
  // only bytes written from now on.
  data_ = kelvane_common::bytes::cow::CowBuffer(CACHE_PAGE_SIZE);
  dirty_since_snapshot_ = RangeSet();
}

void CachedDataPage::write_into(std::span<const std::byte> data, const Range& file_range, std::uint64_t input_offset,
                                FileOffset page_start, CacheStatus status, PopulationSource source) {
  check_page_start(page_start);
  const std::uint64_t start = std::max(file_range.start(), range_.start());
  const std::uint64_t end = std::min(file_range.end(), range_.end());
  // `end == start` (ranges that only touch) passes and writes zero bytes. For example, with
  // file_range [30000, 40000) and page [32768, 65536), the intersection is [32768, 40000).
  if (end < start) {
    kelvane_common::error::broken_invariant("write_range={:?} does not intersect with cached_data_page.range={:?}",
                                            file_range, range_);
  }
  const Range intersection(start, end);
  // With input_offset 30000 in that example, `from` is 2768 and `in_page` is [0, 7232). A larger
  // input_offset would make `from` underflow.
  KELVANE_ENSURE(input_offset <= intersection.start(), "assertion failed: input_offset <= intersection.start");
  const std::uint64_t from = intersection.start() - input_offset;
  KELVANE_ENSURE(from + intersection.len() <= data.size(),
                 "assertion failed: data.len() >= intersection.end - input_offset");
  const Range in_page(intersection.start() - range_.start(), intersection.end() - range_.start());
  KELVANE_ENSURE(in_page.start() + in_page.len() <= CACHE_PAGE_SIZE,
                 "assertion failed: range_in_page.start + length <= CACHE_PAGE_SIZE");
  const std::span<const std::byte> bytes = data.subspan(from, intersection.len());

  switch (status.kind()) {
    case CacheStatus::Kind::Clean:
      // Clean bytes fill only holes, so the user's unflushed bytes already there win.
      data_.write_under(in_page.start(), bytes);
      break;
    case CacheStatus::Kind::CleanOverwrite:
      data_.write_over(in_page.start(), bytes);
      break;
    case CacheStatus::Kind::Dirty:
      forget_expired_bytes();
      data_.write_over(in_page.start(), bytes);
      mark_dirty_status(status);
      // Recording the range lets a committed whiteout re-applied later spare these bytes.
      dirty_since_snapshot_.add_and_get_differences(in_page);
      break;
  }
  // Set on every write, whatever the status, so the last writer's source labels later hits.
  population_source_ = source;

  KELVANE_LOG_TRACE(LOG_TARGET,
                    "inserting data into page {}, file_range={:?}, page_range={:?}, range_in_page={:?}, status={:?}, "
                    "filled_ranges={}, dirty_since_snapshot={:?}",
                    range_.start(), file_range, intersection, in_page, status,
                    kelvane_common::bytes::range::debug_text(data_.get_filled_ranges()), dirty_since_snapshot_);
}

std::optional<PopulationSource> CachedDataPage::try_read(FileOffset page_start, std::uint64_t output_offset,
                                                         const Range& requested,
                                                         kelvane_common::bytes::chain::ChainBuffer& output) const {
  check_page_start(page_start);
  // Only a Clean, Idle page can expire; Dirty or Flushing pages hold bytes not yet acknowledged
  // and always answer.
  if (const CacheValidity::Clean* clean = validity_.as_clean(); clean != nullptr && flush_state_.is_idle()) {
    const auto now = kelvane_common::time::now();
    if (now >= clean->expiration) {
      KELVANE_LOG_TRACE(
          LOG_TARGET, "Cached data page at offset {} has expired, treating as cache miss, now={}, expiration={}",
          range_.start(), kelvane_common::debug::instant(now), kelvane_common::debug::instant(clean->expiration));
      return std::nullopt;
    }
  }
  const std::uint64_t overlap_start = std::max(requested.start(), range_.start());
  const std::uint64_t overlap_end = std::min(requested.end(), range_.end());
  // The caller must only ask a page it overlaps. Holes inside the overlap are left unwritten in
  // `output` for the caller to fill.
  KELVANE_ENSURE(overlap_start < overlap_end, "read of {:?} does not overlap cached_data_page.range={:?}", requested,
                 range_);
  const Range in_page(overlap_start - range_.start(), overlap_end - range_.start());
  KELVANE_LOG_TRACE(
      LOG_TARGET,
      "Trying to read from existing cached page {}, output_offset={}, filled_ranges={}, requested_range={:?}, "
      "overlap_range={:?}, requested_in_page_range={:?}",
      range_.start(), output_offset, kelvane_common::bytes::range::debug_text(data_.get_filled_ranges()), requested,
      Range(overlap_start, overlap_end), in_page);

  // Views go on a snapshot taken now, under the page lock: a write after
  // this read must not change the bytes the caller was handed.
  std::shared_ptr<const kelvane_common::bytes::sparse::SparseBuffer> frozen;
  // The snapshot is taken once, lazily, and shared by every view. If no filled range overlaps, no
  // snapshot is made and `output` is unchanged, but the source is still returned.
  for (const Range& filled : data_.get_filled_ranges()) {
    const std::uint64_t start = std::max(filled.start(), in_page.start());
    const std::uint64_t end = std::min(filled.end(), in_page.end());
    if (start >= end) continue;
    if (!frozen) {
      frozen = std::make_shared<const kelvane_common::bytes::cow::SnapshottedCowBuffer>(data_.snapshot());
    }
    // With in_page [100, 500), output_offset 0 and filled [200, 300), the view lands at output
    // position 100.
    output.apply_over_internal(start + output_offset - in_page.start(),
                               kelvane_common::bytes::chain::ChainBufferItem::user_data(BufferView(frozen, start, end)));
  }
  return population_source_;
}

// Only bytes change here: validity, `dirty_since_snapshot_` and the flush state stay as they are.
void CachedDataPage::zero_range(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t from = std::max(start, range_.start());
  const std::uint64_t to = std::min(end, range_.end());
  if (to <= from) return;
  write_zeros(data_, Range(from - range_.start(), to - range_.start()));
}

void CachedDataPage::try_whiteout_range(const Range& whiteout, PageActions& actions, CacheStatus status) {
  const std::uint64_t overlap_start = std::max(whiteout.start(), range_.start());
  const std::uint64_t overlap_end = std::min(whiteout.end(), range_.end());
  if (overlap_end <= overlap_start) return;
  const FileOffset page_start(range_.start());
  // Removal needs the whole page covered and nothing unacknowledged in it; every other case zeroes
  // the overlap.
  if (whiteout.contains(range_) && flush_state_.is_idle() && !validity_.is_dirty()) {
    actions.insert_or_assign(page_start, PageAction::remove());
    return;
  }
  const Range overlap(overlap_start, overlap_end);
  KELVANE_LOG_TRACE(LOG_TARGET, "writing zero bytes over page {:?} to range {:?}", page_start, overlap);
  const Range in_page(overlap.start() - range_.start(), overlap.end() - range_.start());

  std::vector<Range> to_zero;
  if (status.is_dirty()) {
    forget_expired_bytes();
    mark_dirty_status(status);
    // The action records the page's nonce after marking, not the nonce of `status`.
    actions.insert_or_assign(page_start, PageAction::zeroed(CacheStatus::dirty(*validity_.dirty_nonce())));
    to_zero.push_back(in_page);
  } else {
    // A committed whiteout re-applied after its flush: bytes the user wrote
    // since the snapshot are newer than it and stay.
    RangeSet remaining;
    // With in_page [0, 32768) and `dirty_since_snapshot_` {[100, 200)}, this zeroes [0, 100) and
    // [200, 32768). This branch records no action and leaves validity alone.
    remaining.add_and_get_differences(in_page);
    for (const Range& written : dirty_since_snapshot_.ranges()) remaining.remove(written);
    to_zero.assign(remaining.ranges().begin(), remaining.ranges().end());
  }
  for (const Range& range : to_zero) write_zeros(data_, range);
}

// The page turns Clean before the service acknowledges it. Clearing `dirty_since_snapshot_` starts
// tracking writes that land after the snapshot, and the cursor begins at the page start.
void CachedDataPage::snapshot_for_flush(kelvane_common::time::Duration expiry) {
  KELVANE_ENSURE(validity_.is_dirty(), "assertion failed: matches!(self.validity, CacheValidity::Dirty(_))");
  KELVANE_ENSURE(flush_state_.is_idle(), "snapshot_for_flush called while already flushing");
  validity_ = CacheValidity::clean(expiry, std::nullopt);
  dirty_since_snapshot_ = RangeSet();
  flush_state_.flushing.emplace(PageFlushState::Flushing{data_.snapshot(), FileOffset(range_.start())});
}

bool CachedDataPage::append_flush_data(std::uint64_t limit, FileOffset page_start,
                                       const whiteout::WhiteoutCache::Map& whiteouts,
                                       accumulators::FlushDataAccumulator& accumulator) {
  check_page_start(page_start);
  if (!flush_state_.flushing) {
    KELVANE_LOG_WARN(LOG_TARGET,
                     "Attempted to append flush data from a page which has no snapshot, inode_id={:?}, page_offset={}",
                     inode_id_, range_.start());
    // Returning true lets the caller treat a page with no snapshot as fully handed over.
    return true;
  }
  PageFlushState::Flushing& flushing = *flush_state_.flushing;

  // Bytes at or past the end of the file are never sent; bytes under a
  // whiteout go out as the whiteout's command.
  std::vector<Range> candidates;
  // `limit` cuts at the file end. For example, limit 40000 on page [32768, 65536) leaves [32768,
  // 40000), and a limit at or below the page start leaves nothing, so the call returns true.
  if (limit > range_.start()) candidates.emplace_back(range_.start(), std::min(limit, range_.end()));
  for (const auto& [start, entry] : whiteouts) {
    std::vector<Range> cut;
    for (const Range& candidate : candidates) {
      // Each whiteout's range is removed from every candidate. A middle cut can leave two pieces,
      // and empty ones are dropped.
      for (const Range& piece : candidate.subtract(entry.first)) {
        if (!piece.is_empty()) cut.push_back(piece);
      }
    }
    candidates = std::move(cut);
  }
  const std::vector<Range> filled = flushing.snapshot.get_filled_ranges();
  KELVANE_LOG_TRACE(LOG_TARGET,
                    "[{:?}] Evaluating writing from cached_page={}, with filled_ranges={}, available_ranges={}",
                    inode_id_, range_.start(), kelvane_common::bytes::range::debug_text(filled),
                    kelvane_common::bytes::range::debug_text(candidates));

  std::vector<Range> pieces;
  for (const Range& in_page : filled) {
    // Snapshot ranges are page-relative and candidates are file offsets, so they are shifted
    // before intersecting.
    const Range in_file(in_page.start() + range_.start(), in_page.end() + range_.start());
    for (const Range& candidate : candidates) {
      const std::uint64_t start = std::max(in_file.start(), candidate.start());
      const std::uint64_t end = std::min(in_file.end(), candidate.end());
      if (start < end) pieces.emplace_back(start, end);
    }
  }
  // Sorting by start keeps the cursor moving forward, so pieces already sent are skipped by the
  // check below.
  std::sort(pieces.begin(), pieces.end(), [](const Range& a, const Range& b) { return a.start() < b.start(); });

  for (const Range& piece : pieces) {
    const std::uint64_t cursor = flushing.flush_cursor.value();
    if (piece.end() <= cursor) continue;
    const std::uint64_t start = std::max(piece.start(), cursor);
    const std::uint64_t offered = piece.end() - start;
    // With cursor 33000 and piece [32800, 34000), 1000 bytes are offered at page-relative [232,
    // 1232). If 600 are taken, the cursor becomes 33600 and the call returns false, and the next
    // call resumes at 33600.
    const std::uint64_t taken = accumulator.add_data(page_start, start - range_.start(), piece.end() - range_.start(),
                                                     flushing.snapshot);
    flushing.flush_cursor = FileOffset(start + taken);
    if (taken < offered) return false;
  }
  return true;
}

std::string CachedDataPage::debug_text() const {
  // Field order matches the header's documented format.
  return kelvane_common::debug::Record("CachedDataPage")
      .field("inode_id", inode_id_.debug_text())
      .field("data", data_.debug_text())
      .field("range", range_.debug_text())
      .field("validity", validity_.debug_text())
      .field("dirty_since_snapshot", dirty_since_snapshot_.debug_text())
      .field("flush_state", flush_state_.debug_text())
      .field("population_source", debug_name(population_source_))
      .finish();
}

}  // namespace tamsel_client::cache::file::page
