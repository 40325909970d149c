// EmptinessWatches: how an unlink or rename that removes a directory keeps
// its "the directory is empty" decision true under its locks.
//
// The decision is made before the locks are taken (it may list the directory
// at the server), while an operation that enters a name in a directory
// (create, rename) does so under the write lock of that directory's cached
// attributes, which the remover takes too. So:
//   - the remover starts a watch on the directory before it decides;
//   - an operation that has just entered a name in a directory notes it
//     (`note_entry_added`) while it still holds the directory's lock;
//   - the remover, holding the directory's lock, asks its watch whether a
//     name was entered since the watch began (`Watch::entry_added`), and
//     starts over when one was.
// A name entered before the watch began is in the caches that the decision
// reads; one entered after the remover's locks finds the directory without
// links, which the entering operation refuses. The note must follow the
// change of the cached entry, so that a watch that misses the note comes
// after the entry is visible.
//
// Threading: safe from any thread. One mutex guards the table; it is held
// only to update a count, never across a co_await and never while another
// lock is taken (it may be taken while cache locks are held).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common/sync/blocking.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations {

class EmptinessWatches {
 public:
  using InodeIdV1 = kelvane_common::types::InodeIdV1;

  EmptinessWatches() = default;
  EmptinessWatches(const EmptinessWatches&) = delete;
  EmptinessWatches& operator=(const EmptinessWatches&) = delete;

  // A watch on one directory, from its start to its drop. Move-only; it
  // borrows the table, which must outlive it.
  class Watch {
   public:
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&&) = delete;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    // Whether a name was entered in the directory since the watch began.
    [[nodiscard]] bool entry_added() const;

   private:
    friend class EmptinessWatches;
    Watch(const EmptinessWatches* table, InodeIdV1 directory, std::uint64_t additions_at_start)
        : table_(table), directory_(directory), additions_at_start_(additions_at_start) {}

    const EmptinessWatches* table_;  // null once moved from
    InodeIdV1 directory_;
    std::uint64_t additions_at_start_;
  };

  [[nodiscard]] Watch watch(InodeIdV1 directory) const;
  // A name was entered in `directory`; the caller holds its attribute lock.
  void note_entry_added(InodeIdV1 directory) const;

 private:
  struct Watched {
    std::uint64_t watches = 0;
    std::uint64_t additions = 0;
  };

  // Guarded by its mutex: only directories with a live watch.
  kelvane_common::sync::blocking::Mutex<std::unordered_map<InodeIdV1, Watched>> watched_;
};

}  // namespace tamsel_client::operations
