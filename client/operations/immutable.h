// The subtrees this client knows to be immutable, so that a change inside
// one is refused at the call with ImmutableSubtreeConflict, which is what
// the service answers at the commit (nothing under an immutable inode
// changes any more, and a refused commit ends the connection).
//
// A change (create, rename, unlink, setattr, write) learns where it lies
// before its locks and decides under them:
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
// then syncs, so those changes reach the service before the mark does.
//
// What a change walks from is what the service checks at the commit: every
// inode the change touches (create: the parent; rename: both parents, the
// moved inode and the replaced one; unlink: the parent and the removed
// inode; write and setattr: the inode), each along every one of its links,
// and the unlinked directory an unlink or rename moves an open file into
// (TamselFileSystem::hide_if_open decides that move apart, since it stands
// only while the file is open).
// So no name moves into or out of a marked subtree, and no marked inode is
// moved, replaced or removed: an ancestry walked while no mark was added
// stays true for the marks there are.
//
// Where the marks come from: this client's own `set_immutable` (refusing
// from its start, held once the service made it; when the request failed,
// the service's list asked at once says whether it was made, and without
// the list it stays held) and `set_mutable`, whose requests take turns from
// sending to recording the answer (the facade's `own_mark_requests_`), so
// that they are recorded in the order the service applied them; and every
// listing of the service's marks
// (`ImmutableSubtreeRecorder`, client/service/network/seams.h): a
// handshake's mount response, which only adds, and the service's list,
// which is whole, so a mark it leaves out was cleared elsewhere and stops
// refusing. A listing is ticketed before its request goes out, and its
// answer never undoes what this client did itself after the ticket: a mark
// made since stays, one cleared since is not brought back. Two listings in
// flight may be served in either order, so the facade's whole lists take
// turns (`TamselFileSystem::list_immutable_subtrees`) and are learned in the
// order the service served them; a handshake's answer may still come
// between, and a whole list asked before it was learned does not withdraw
// what it named (a stale one may bring back a mark; that only refuses, and
// a refusal asks for the list again). A learned mark is added as one of
// this client's is (under the write lock, with a new
// generation), so a change that walked before it walks again. A change
// queued before the client learned of a mark another client made is still
// what the commit refuses.
//
// Threading: safe from any thread. The read lock is taken under cache value
// locks, the write lock under none, and neither is held across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "client/err/file_error.h"
#include "client/service/network/seams.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations {

// Held by shared pointer (a listing keeps it alive): made with
// `std::make_shared`.
class ImmutableSubtrees final : public service::network::ImmutableSubtreeRecorder,
                                public std::enable_shared_from_this<ImmutableSubtrees> {
  struct Mark {
    // This client's set_immutable calls in flight.
    std::size_t being_made = 0;
    // The service holds it, as far as this client knows.
    bool held = false;
    // The event of this client's last own word on it (made or cleared): a
    // listing ticketed before it does not overrule it.
    std::uint64_t own_event = 0;
    // The last listing answer that named it: a whole list asked before that
    // answer was taken does not withdraw it.
    std::uint64_t named_by_answer = 0;
    [[nodiscard]] bool refuses() const { return being_made > 0 || held; }
  };
  struct State {
    // The marks that refuse, and those this client cleared while a listing
    // ticketed before was in flight.
    std::unordered_map<kelvane_common::types::InodeIdV1, Mark> marks;
    std::size_t refusing = 0;
    // Counts the marks that began refusing.
    std::uint64_t generation = 0;
    // Counts the marks that stopped refusing.
    std::uint64_t withdrawn = 0;
    // Counts this client's own words.
    std::uint64_t events = 0;
    // Counts the listing answers taken.
    std::uint64_t answers = 0;
    // The tickets of the listings in flight.
    std::multiset<std::uint64_t> listings;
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

  // A mark being made; waits for the changes deciding meanwhile.
  void add(kelvane_common::types::InodeIdV1 inode) const;
  // The service made the mark `add` began.
  void made(kelvane_common::types::InodeIdV1 inode) const;
  // One mark begun by `add` that did not come about.
  void remove_one(kelvane_common::types::InodeIdV1 inode) const;
  // The service cleared the mark at this client's request.
  void clear(kelvane_common::types::InodeIdV1 inode) const;

  // A listing of the service's marks, ticketed now.
  [[nodiscard]] std::unique_ptr<service::network::ImmutableSubtreeListing> begin_listing() override;

  // The roots of the marks that refuse, in no order.
  [[nodiscard]] std::vector<kelvane_common::types::InodeIdV1> refusing() const;
  // How many marks have stopped refusing: a change refused before it grew
  // may go ahead now.
  [[nodiscard]] std::uint64_t withdrawn() const { return state_.read()->withdrawn; }

 private:
  class Listing;
  // What a listing asked for once `ticket` own words and `answers_before`
  // listing answers were taken found, which ends it.
  void learn(std::uint64_t ticket, std::uint64_t answers_before,
             std::span<const kelvane_common::types::InodeIdV1> roots, bool complete) const;
  // A listing that ended unanswered.
  void abandon(std::uint64_t ticket) const;

  kelvane_common::sync::blocking::RwLock<State> state_;
};

}  // namespace tamsel_client::operations
