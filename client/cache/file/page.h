// CachedDataPage: one 32 KiB page of a file's contents in the file-data
// cache.
//
// A page is a sparse copy-on-write buffer: only the byte ranges ever written
// (by the service or by the user) are filled; the rest are holes the page
// cannot answer. Clean bytes (from the service) sit beside dirty bytes (the
// user's, not yet committed):
//   - Clean data only fills holes, so it never overwrites the user's bytes;
//     CleanOverwrite data replaces what is there; Dirty data replaces what
//     is there and makes the page Dirty at the highest nonce written.
//   - A flush freezes the page in a snapshot; later writes land in a private
//     copy and never change what the flush sends.
//   - Reads hand out views on a snapshot taken under the page lock, so a
//     view never changes after a later write.
//
// Invariants: `range` is [page start, page start + CACHE_PAGE_SIZE) with the
// page start a multiple of CACHE_PAGE_SIZE; the flush state is Flushing
// only between `snapshot_for_flush` and the moment the flushed range is
// acknowledged (or the flush is abandoned).
//
// Thread safety: a plain value. The cache keeps it behind its entry's
// reader-writer lock; every mutating call needs that lock exclusive, reads
// may hold it shared. Snapshots and views outlive the lock safely.
#pragma once

#include "client/cache/values.h"
#include "client/cache/file/whiteout.h"
#include "common/bytes/chain.h"
#include "common/bytes/cow.h"
#include "common/bytes/range.h"
#include "common/time/clock.h"
#include "common/types/inode_id.h"
#include "common/types/offsets.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsel_client::cache::file {

namespace accumulators {
class FlushDataAccumulator;
}

// The outcome of a whiteout for one page.
class PageAction {
 public:
  // The page's bytes under the whiteout were zeroed and the page marked
  // dirty under `status`.
  [[nodiscard]] static PageAction zeroed(CacheStatus status) { return PageAction(status); }
  // The whiteout covers the whole idle, clean page: drop it from the cache.
  [[nodiscard]] static PageAction remove() { return PageAction(std::nullopt); }

  [[nodiscard]] bool is_remove() const noexcept { return !zeroed_status_.has_value(); }
  // The status of Zeroed, else nullptr.
  [[nodiscard]] const CacheStatus* zeroed_status() const noexcept {
    return zeroed_status_ ? &*zeroed_status_ : nullptr;
  }

  // "Zeroed(Dirty(RequestNonce(3)))" or "Remove"
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const PageAction&, const PageAction&) = default;

 private:
  explicit PageAction(std::optional<CacheStatus> status) : zeroed_status_(status) {}
  std::optional<CacheStatus> zeroed_status_;
};

using PageActions = std::map<kelvane_common::types::FileOffset, PageAction>;

}  // namespace tamsel_client::cache::file

namespace tamsel_client::cache::file::page {

using kelvane_common::bytes::range::Range;
using kelvane_common::types::FileOffset;

inline constexpr std::uint64_t CACHE_PAGE_SIZE = 32768;

// How a page's data last arrived; the label goes on the read path's hit
// counter.
enum class PopulationSource : std::uint8_t { UserRequest, Hint, DirtyWrite, Prefetch };

// "user_request", "hint", "dirty_write", "prefetch"
[[nodiscard]] std::string_view label(PopulationSource source) noexcept;
// "UserRequest", "Hint", "DirtyWrite", "Prefetch"
[[nodiscard]] std::string_view debug_name(PopulationSource source) noexcept;

struct PageFlushState {
  struct Flushing {
    kelvane_common::bytes::cow::SnapshottedCowBuffer snapshot;
    // The file offset up to which the snapshot's bytes went into batches.
    FileOffset flush_cursor;
  };
  std::optional<Flushing> flushing;  // nothing: Idle

  [[nodiscard]] bool is_idle() const noexcept { return !flushing.has_value(); }
  // "Idle" or "Flushing { snapshot: .., flush_cursor: FileOffset(..) }"
  [[nodiscard]] std::string debug_text() const;
};

class CachedDataPage {
 public:
  // An empty page over [page_start, page_start + CACHE_PAGE_SIZE): Dirty(n)
  // for a Dirty status, else Clean until now + `expiry`.
  CachedDataPage(kelvane_common::types::InodeIdV1 inode_id, FileOffset page_start, CacheStatus status,
                 kelvane_common::time::Duration expiry, PopulationSource source);

  // Writes the part of `file_range` inside the page, taking the bytes from
  // `data`, whose first byte stands for file offset `input_offset`.
  void write_into(std::span<const std::byte> data, const Range& file_range, std::uint64_t input_offset,
                  FileOffset page_start, CacheStatus status, PopulationSource source);

  // Lays views of the page's filled bytes of `requested` over `output`,
  // whose position `output_offset` stands for the page's first requested
  // byte. Returns the population source, or nothing when the page expired
  // (then `output` is untouched).
  [[nodiscard]] std::optional<PopulationSource> try_read(FileOffset page_start, std::uint64_t output_offset,
                                                         const Range& requested,
                                                         kelvane_common::bytes::chain::ChainBuffer& output) const;

  // Overwrites the page's part of the file range [start, end) with zeros.
  void zero_range(std::uint64_t start, std::uint64_t end);

  // Applies a whiteout (a file range that reads as zeros) to the page and
  // records the outcome in `actions`. A Dirty status zeroes and dirties; a
  // Clean one re-applies a committed whiteout, sparing bytes written since
  // the last snapshot.
  void try_whiteout_range(const Range& whiteout, PageActions& actions, CacheStatus status);

  // Begins the flush of a Dirty, Idle page: freezes its bytes and makes it
  // Clean until now + `expiry`.
  void snapshot_for_flush(kelvane_common::time::Duration expiry);

  // Hands the snapshot's bytes below `limit` and outside the flush's
  // whiteouts to `accumulator`, from the flush cursor on. Returns true when
  // nothing is left to hand over, false when the accumulator is full.
  bool append_flush_data(std::uint64_t limit, FileOffset page_start, const whiteout::WhiteoutCache::Map& whiteouts,
                         accumulators::FlushDataAccumulator& accumulator);

  // Ends the flush of the page (its snapshot is released).
  void finish_flush() noexcept { flush_state_.flushing.reset(); }
  // Makes the page Dirty again at least at `nonce` (a flush that was
  // abandoned before the service took its bytes).
  void mark_dirty(vfs::RequestNonce nonce) { validity_.mark_dirty(nonce); }
  // Marks the page Clean until now + `expiry` without touching its bytes.
  void mark_clean(kelvane_common::time::Duration expiry);
  // A Clean, Idle page expires now: its bytes no longer answer a read. A
  // page holding bytes not acknowledged yet (Dirty or Flushing) is left.
  void expire_if_clean();

  [[nodiscard]] kelvane_common::types::InodeIdV1 inode_id() const noexcept { return inode_id_; }
  [[nodiscard]] const kelvane_common::bytes::cow::CowBuffer& data() const noexcept { return data_; }
  [[nodiscard]] const Range& range() const noexcept { return range_; }
  [[nodiscard]] const CacheValidity& validity() const noexcept { return validity_; }
  [[nodiscard]] const kelvane_common::bytes::range::RangeSet& dirty_since_snapshot() const noexcept {
    return dirty_since_snapshot_;
  }
  [[nodiscard]] const PageFlushState& flush_state() const noexcept { return flush_state_; }
  [[nodiscard]] PopulationSource population_source() const noexcept { return population_source_; }

  // Idle and not Dirty.
  [[nodiscard]] bool is_evictable() const noexcept { return flush_state_.is_idle() && !validity_.is_dirty(); }

  // "CachedDataPage { inode_id: .., data: .., range: .., validity: ..,
  // dirty_since_snapshot: .., flush_state: .., population_source: .. }"
  [[nodiscard]] std::string debug_text() const;

 private:
  void check_page_start(FileOffset page_start) const;
  void mark_dirty_status(const CacheStatus& status);
  // A Clean, Idle page past its expiration holds bytes that may no longer
  // be the service's (a grant stopped trusting them, or they simply aged).
  // They stay only while nothing reads them: before a change makes the page
  // Dirty, and so answer reads again and go out whole with its next flush,
  // they are dropped.
  void forget_expired_bytes();

  kelvane_common::types::InodeIdV1 inode_id_;
  kelvane_common::bytes::cow::CowBuffer data_;
  Range range_;
  CacheValidity validity_;
  kelvane_common::bytes::range::RangeSet dirty_since_snapshot_;
  PageFlushState flush_state_;
  PopulationSource population_source_;
};

}  // namespace tamsel_client::cache::file::page
