// The subtrees this client marked immutable, so that a change inside one is
// refused at the call with ImmutableSubtreeConflict, which is what the
// service answers at the commit (nothing under an immutable inode changes
// any more, and a refused commit ends the connection).
//
// A change (create, rename, unlink, write) learns where it lies before its
// locks and decides under them:
//   1. Before the locks the facade's `immutable_ancestry` reads the marks'
//      generation and, only when a mark is held, walks from the changed
//      inode up its back-pointers (every link of the inode itself, the one
//      parent of each directory above it) to the root.
//   2. Under the change's cache locks, `hold()` takes the marks' read lock,
//      and `decide` refuses when the walked ancestry holds a mark, and says
//      ReadInconsistencyTryAgain when a mark was added since the walk (the
//      ancestry may predate a move): the change walks again. The change
//      queues its transaction before it drops the hold, and drops the
//      hold before its value locks: work deferred to the release of a
//      thread's last value lock takes a cache engine's lock, which must
//      not wait under the marks' read lock.
// `add` takes the write lock, so it returns only once every change that
// decided without the new mark has queued its transaction; `set_immutable`
// then syncs, so those changes reach the service before the mark does. A
// rename decides for both of its directories, so no name moves into or out
// of a marked subtree, and an ancestry walked while no mark was added stays
// true for the marks there are.
//
// Only this client's marks are known here: under a subtree another client
// marked, the commit is still what refuses.
//
// Threading: safe from any thread. The read lock is taken under cache value
// locks, the write lock under none, and neither is held across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "client/err/file_error.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations {

class ImmutableSubtrees {
  struct State {
    // Inode -> how many marks of it are held or being made.
    std::unordered_map<kelvane_common::types::InodeIdV1, std::size_t> marks;
    // Counts the marks ever added.
    std::uint64_t generation = 0;
  };

 public:
  // What a change saw before its locks.
  struct Ancestry {
    std::uint64_t generation = 0;
    // The changed inode and every inode above it; empty when no mark was
    // held at `generation`.
    std::vector<kelvane_common::types::InodeIdV1> inodes;
  };
  // What a walk needs to know first.
  struct Look {
    std::uint64_t generation = 0;
    bool any_marks = false;
  };
  // Keeps marks from being added while held.
  using Hold = kelvane_common::sync::blocking::RwLockReadGuard<State>;

  [[nodiscard]] Look look() const;
  [[nodiscard]] Hold hold() const { return state_.read(); }
  // Under `hold`: nothing when the change may go ahead.
  [[nodiscard]] static kelvane_common::Result<void, err::FileError> decide(const Hold& hold, const Ancestry& ancestry);

  // A mark being made (or made); waits for the changes deciding meanwhile.
  void add(kelvane_common::types::InodeIdV1 inode) const;
  // One mark added by `add` that did not come about.
  void remove_one(kelvane_common::types::InodeIdV1 inode) const;
  // The service cleared the mark.
  void clear(kelvane_common::types::InodeIdV1 inode) const;

 private:
  kelvane_common::sync::blocking::RwLock<State> state_;
};

}  // namespace tamsel_client::operations
