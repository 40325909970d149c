// DirectorySnapshot: a directory's listing taken at one instant, and
// PopulateOutcome, what applying one server page to the cache achieved.
//
// A listing shows the server's entries merged with the local changes not yet
// committed: a locally created name (a dirty positive entry) is listed even
// when the server does not know it, and a locally deleted one (a dirty
// negative entry) is hidden even when the server still lists it. A snapshot
// is kept per open directory handle and paged out from it, so each entry has
// a fixed position: the entry at index i (name order, bytewise, a prefix
// before its extensions) has offset i + 3; offsets 0 to 2 belong to no entry.
//
// Synchronisation (`DirectoryEntryCache::snapshot_and_synchronize_directory`)
// also teaches the cache the whole directory: every listed name goes in as a
// clean entry for 300 seconds, a clean cached name the server no longer lists
// leaves the cache (it stays in that call's snapshot), and a listing that is
// complete and went into the cache entirely marks the directory fully cached
// for its expiry from the gather instant, unless an eviction or a removal
// changed the directory's partition in between. A server that reports the
// directory modified mid-listing makes the listing start over after
// 100 ms x 2^min(attempt, 5), for as long as it takes; an error log repeats on
// every retry once 300 seconds have passed. The sleep is taken on the
// process's clock, so a test's fake clock drives it.
//
// A truncated page must say where the listing goes on: one without a next
// offset, or with the offset it was asked for, fails the listing with a
// ServerError rather than ending it (which would mark a partial directory
// fully cached) or asking the same page for ever. A listed entry without
// inode location names no inode: it is left out of the snapshot and the
// cache, and the directory is not marked. "." and ".." are left out, as is,
// with a debug line, any name no directory can hold (empty, '/' or NUL in
// it, longer than 255 bytes); those do not keep the directory unmarked.
//
// Threading: the operations run on any thread and hold no lock across the
// service call or the sleep; each cache step takes the engine lock and the
// value locks only for that step.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/cache/directory/directory_entry_cache.h"
#include "client/cache/directory/snapshot_entries.h"
#include "client/vfs/directory_entry.h"
#include "client/vfs/inode_attributes.h"
#include "common/time/clock.h"

namespace tamsel_client::cache::directory {

// Where a directory listing is restarted after the server reported the
// directory modified: 100 ms doubling per attempt, at most 3.2 s.
[[nodiscard]] kelvane_common::time::Duration directory_modified_backoff(std::uint64_t attempt);

struct DirectorySnapshot {
  // The directory's attributes as cached when the listing started.
  vfs::InodeAttributes directory_attributes;
  // Sorted by name; offsets from 3. A listed entry keeps the attributes the
  // server sent with it, so that a listing needs no load per entry.
  SnapshotEntries entries;
  // When the cache state behind the snapshot was gathered (monotonic).
  kelvane_common::time::Instant gather_time;

  // `DirectorySnapshot { entry_count: 3, gather_time: Instant { .. },
  // directory_attributes: InodeAttributes { .. } }` (entries not printed)
  [[nodiscard]] std::string debug_text() const;
};

class PopulateOutcome {
 public:
  // The page did not prove the directory complete.
  struct NotComplete {
    friend bool operator==(const NotComplete&, const NotComplete&) = default;
  };
  // The directory was marked fully cached (when its partition was unchanged).
  struct MarkedComplete {
    friend bool operator==(const MarkedComplete&, const MarkedComplete&) = default;
  };
  // Complete but for the skipped name: the caller inserts it, then hands the
  // completion to `DirectoryEntryCache::finalize_after_skipped_insert`.
  struct Deferred {
    PendingDirectoryCompletion completion;
  };
  using Variant = std::variant<NotComplete, MarkedComplete, Deferred>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  PopulateOutcome(T&& outcome) : outcome_(std::forward<T>(outcome)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& outcome() const { return outcome_; }
  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(outcome_);
  }
  // The completion of Deferred, else nullptr.
  [[nodiscard]] const PendingDirectoryCompletion* deferred() const {
    const auto* deferred = std::get_if<Deferred>(&outcome_);
    return deferred == nullptr ? nullptr : &deferred->completion;
  }

  // "NotComplete", "MarkedComplete" or "Deferred(..)".
  [[nodiscard]] std::string debug_text() const;

 private:
  Variant outcome_;
};

}  // namespace tamsel_client::cache::directory
