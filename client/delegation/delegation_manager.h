// DelegationManager: the client's table of delegations.
//
// It records, per delegated inode, where its delegation stands (Pending,
// Active, Removing, CheckinInProgress; see delegation.h), counts the guards
// of the operations that rely on it, lets operations that run without any
// delegation block the creation of new ones while they run, and remembers
// which delegation covers which inode (the path lookup) so that an operation
// need not walk to the root every time. It does no network traffic itself:
// checkout and checkin call the service and report here.
//
// How callers use it (their modules own these flows; the manager relies on
// this order):
//   - Permission walk: `try_get_delegation_guard` for the root (inode 1),
//     then for the inode and each ancestor through its back-pointer; when an
//     ancestor yields a guard, `try_cache_delegation_path` with every inode
//     visited and that guard. Without any delegation, an operation that must
//     not see one appear calls `try_block_new_delegations` with the visited
//     inodes and keeps the block guard while it runs.
//   - Checkout, in a loop over `get_delegation_snapshot`: none ->
//     `create_pending_delegation`, the service's checkout, then
//     `set_delegation_active` and `notify_checkout_completed` (or, when the
//     service refuses, `try_delete_delegation`); Active -> done; Removing ->
//     `squash_checkin`; Pending or CheckinInProgress -> await the
//     snapshot's checkout or removal wait (registered with the snapshot),
//     after re-reading the state with `get_delegation_state` if wished.
//   - Checkin: `start_checkin`, then a sync and a look with
//     `try_prepare_for_server_checkin` in turn, awaiting the wait it gives,
//     until it answers; the service's checkin, then `try_delete_delegation`;
//     when the service refuses the checkin, `remove_after_failed_checkin`.
//     (A guard returned at a commit may let a change queued before it, under
//     another delegation, commit later: the sync after the wait commits it
//     before the service takes the delegation back.)
//   - Check-in of all: `begin_checkin_all`, then a sync and
//     `try_prepare_for_server_checkin_all` in turn likewise, the service's
//     check-in of all, then
//     `try_delete_delegation` (or `remove_after_failed_checkin`) for each
//     inode the prepare gave, and `end_checkin_all` in every case. Several
//     may overlap: the service takes back everything at each request, so
//     each request waits for the guards of every delegation being given back.
//   - Unmounting: `begin_unmount`, after which checkouts are refused and
//     no guard is handed out.
//   - Rename and unlink: `forget_moved_path` for what changes place, under
//     their cache locks; unlink: `force_remove_delegation`. The connection
//     handshake: `note_active_delegation_from_server`. listDelegations:
//     `snapshot_delegations`.
//
// Invariants: a delegation's `references` is the number of live guards that
// were taken on it (guards of a removed delegation count nowhere); guards are
// taken only on Active delegations; `guards_blocking_delegations` is the
// number of live block guards, and no delegation is created while it is
// above 0 or a check-in of all delegations runs; while one runs, no
// delegation but the kept one turns Active, and every Removing one is being
// given back with all (`returning_all`); the path lookup holds at most
// PATH_LOOKUP_CAPACITY entries after any insertion batch that fits in it,
// and no entry names a delegation found above a place the inode (or a
// directory above it) has been moved away from since.
//
// Threading: every operation is safe from any thread and task. One mutex
// guards the whole state; it is held only for short synchronous steps, never
// across a wait, and it is not re-entrant: guard releases take it, so no
// guard is dropped while it is held (in debug builds, a guard dropped under
// it on the same thread is refused with an error log rather than
// deadlocking). A task that
// waits registers its wait under the lock, then releases it, then awaits;
// notifications are sent after the lock is released.
//
// Ownership: created through `create` and shared by reference counting; every
// guard holds the manager alive.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "client/delegation/delegation.h"
#include "client/delegation/guard.h"
#include "common/async/notification.h"
#include "client/err/file_error.h"
#include "common/linked_lookup/linked_lookup.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/types/inode_id.h"

namespace tamsel_client::delegation {

inline constexpr std::string_view LOG_TARGET = "tamsel_client::delegation";

class DelegationManager : public std::enable_shared_from_this<DelegationManager> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using InodeIdV1 = kelvane_common::types::InodeIdV1;

  // The path lookup is emptied when an insertion batch would take it past this.
  static constexpr std::size_t PATH_LOOKUP_CAPACITY = 10000;

  // An empty table and lookup, block count 0.
  [[nodiscard]] static std::shared_ptr<DelegationManager> create();
  explicit DelegationManager(Passkey);
  DelegationManager(const DelegationManager&) = delete;
  DelegationManager& operator=(const DelegationManager&) = delete;

  // A guard on the Active delegation covering `inode`: the one the path
  // lookup names, else the inode's own. None when neither is Active. A
  // broken invariant once unmounting has begun.
  [[nodiscard]] std::optional<DelegationGuard> try_get_delegation_guard(InodeIdV1 inode);

  // For the inodes of an operation's path, in the given order: the first
  // Active delegation gives Delegated; a Pending, Removing or
  // CheckinInProgress one fails the call with ReadInconsistencyTryAgain
  // (nothing changed: a checkin under way may still commit local changes the
  // server's road must come after); none is skipped. When nothing decided,
  // Blocked with a new block guard, or ReadInconsistencyTryAgain while every
  // delegation is being given back (`begin_checkin_all`).
  [[nodiscard]] kelvane_common::Result<DelegationCheckResult, err::FileError> try_block_new_delegations(
      std::span<const InodeIdV1> inodes);

  // After `try_block_new_delegations` asked to try again: a wait, registered
  // under the lock, that completes when the first delegation of `inodes`
  // being checked in leaves Removing or CheckinInProgress (given back,
  // revived or removed), or, with none, when a check-in of all ends. None
  // when neither is under way any more: try again at once.
  [[nodiscard]] std::optional<Notified> checkin_end_wait(std::span<const InodeIdV1> inodes) const;

  // Records that `guard`'s delegation covers `inodes`, each as the most
  // recent entry; the lookup is emptied first when they would take it past
  // PATH_LOOKUP_CAPACITY. A walk passes the `path_moves` it read before it
  // read the first back-pointer: when an inode has moved since, the path it
  // walked may be one the tree no longer has, and nothing is recorded.
  void try_cache_delegation_path(std::span<const InodeIdV1> inodes, const DelegationGuard& guard,
                                 std::optional<std::uint64_t> walked_at_moves = std::nullopt);

  // Counts the moves noted with `forget_moved_path`.
  [[nodiscard]] std::uint64_t path_moves() const;

  // Moves and the changes that rely on where an inode hangs take turns. A
  // change whose guard was found above its inode (`found_at_moves`) decided
  // on a place a move may since have changed, and once the move is
  // committed another delegation may cover the inode: committed under the
  // old one, the change would be refused, which ends the connection. So a
  // change takes `hold_places` under its cache locks, asks `covers` for its
  // guards (false: walk again), and queues its transaction before it lets
  // go; a change that moves something takes `begin_moves` instead, asks the
  // same, and notes its moves with `forget_moved_path` before it queues.
  // Either a move is queued after every change that decided without it, or
  // the change sees the move and walks again.
  //
  // Taken after the cache locks and the immutable marks' hold, given back
  // before them; nothing else is locked under it but the manager's own lock
  // and the queueing of one transaction. It holds no value a broken
  // invariant could leave half-made, so it is never poisoned.
  class PlaceTurn {
   public:
    PlaceTurn(PlaceTurn&&) noexcept = default;
    PlaceTurn& operator=(PlaceTurn&&) = delete;
    PlaceTurn(const PlaceTurn&) = delete;
    PlaceTurn& operator=(const PlaceTurn&) = delete;
    ~PlaceTurn() = default;

    // Whether `guard` still covers what it was found for: it was found at
    // that inode's own delegation (or the root's), or nothing has moved
    // since its place was read.
    [[nodiscard]] bool covers(const DelegationGuard& guard) const { return unmoved_since(guard.found_at_moves()); }
    // The same for a guard's `found_at_moves`, read before it was handed on.
    [[nodiscard]] bool unmoved_since(std::optional<std::uint64_t> found_at_moves) const;
    // Whether this turn may move (`begin_moves`).
    [[nodiscard]] bool moves() const { return std::holds_alternative<std::unique_lock<std::shared_mutex>>(held_); }

   private:
    friend class DelegationManager;
    template <typename Lock>
    PlaceTurn(const DelegationManager& manager, Lock lock) : manager_(&manager), held_(std::move(lock)) {}

    const DelegationManager* manager_;
    std::variant<std::shared_lock<std::shared_mutex>, std::unique_lock<std::shared_mutex>> held_;
  };
  // A change's turn: many at once.
  [[nodiscard]] PlaceTurn hold_places() const;
  // A move's turn: alone, after the changes deciding now have queued.
  [[nodiscard]] PlaceTurn begin_moves() const;

  // `inode` now hangs elsewhere in the tree (renamed into another
  // directory, hidden in the unlinked directory, or it lost the link it was
  // found through), so the delegation remembered for it may cover it no
  // longer: its entry goes, and with `with_subtree` (a directory moved)
  // every entry, as the lookup does not know which inodes lie below it.
  // Counted in `path_moves`. Called in a move's turn (`begin_moves`), under
  // the cache locks that make the move visible, before the change is
  // queued: a later lookup of the inode walks its new ancestry, and a
  // change that found its guard before sees the move under its own turn. A
  // turn that is not a move's is a broken invariant.
  void forget_moved_path(const PlaceTurn& moving, InodeIdV1 inode, bool with_subtree);

  // What create_pending_delegation did.
  enum class PendingCreation : std::uint8_t {
    Created,         // a Pending delegation is in the table for this checkout
    AlreadyPresent,  // the inode had one already (in any state): look again
    Unmounting,      // unmounting has begun: no new delegation is made
  };

  // Inserts a Pending delegation unless the inode has one or unmounting has
  // begun. Waits while block guards live (and stops waiting when unmounting
  // begins).
  [[nodiscard]] asio::awaitable<PendingCreation> create_pending_delegation(InodeIdV1 inode);

  // Starts unmounting, for good: no new delegation is made from now on
  // (checkouts waiting for blocks to lift give up), and asking for a guard is
  // a broken invariant, since nothing may be changed under a delegation any
  // more.
  void begin_unmount();
  [[nodiscard]] bool is_unmounting() const;

  // Pending -> Active after the service granted the checkout, waking the
  // checkouts waiting on it. Removing or CheckinInProgress is a broken
  // invariant; a missing delegation (force-removed meanwhile) is logged.
  void set_delegation_active(InodeIdV1 inode);

  // Wakes the checkouts waiting on the inode's delegation.
  void notify_checkout_completed(InodeIdV1 inode);

  // Removing -> Active (a checkout arrived during a checkin); true when so,
  // false when the delegation is not Removing or is given back with all the
  // others (it then turns Active again only if every check-in of all ends
  // without asking the service for it). Waits while block guards live, as a
  // new delegation does: the operations holding them change the server
  // directly, unseen by the local changes a revived delegation would allow
  // (it stops waiting when unmounting begins).
  [[nodiscard]] asio::awaitable<bool> squash_checkin(InodeIdV1 inode);

  // Starts giving back every delegation at once, for a service request that
  // takes back all this client holds. From now until the matching
  // `end_checkin_all` no delegation is made (checkouts wait), none turns
  // Active again (a checkout's squash is put off), and no operation may go
  // without one (`try_block_new_delegations` asks it to try again), since
  // the service takes back whatever this client holds when the request
  // arrives, one granted just before included. Waits until no checkout is
  // at the service and no operation runs without a delegation, then turns
  // every Active delegation but `kept`'s (the client's own directory, which
  // the service leaves with the client) Removing, and marks them and those
  // already Removing (checkins under way) as given back with all. Guards
  // already out stay valid; `prepare_for_server_checkin_all` waits for them.
  [[nodiscard]] asio::awaitable<void> begin_checkin_all(std::optional<InodeIdV1> kept);
  // Waits until no delegation being given back with all has a guard out
  // (whichever check-in of all marked it), then makes them all
  // CheckinInProgress and gives their inodes: the caller settles those once
  // the service has answered. Delegations another caller already made
  // CheckinInProgress have no guards either and stay that caller's. Nothing
  // is committed between the last return and the answer: a check-in of all
  // syncs between looks instead (try_prepare_for_server_checkin_all).
  [[nodiscard]] asio::awaitable<std::vector<InodeIdV1>> prepare_for_server_checkin_all();
  // One look of `prepare_for_server_checkin_all`: its answer, or, while
  // guards are out, a wait registered under the lock that showed them, which
  // completes when one of them is returned (look again then). A caller that
  // must commit what was queued before the last guard came back syncs
  // between the wait and the next look.
  [[nodiscard]] std::variant<std::vector<InodeIdV1>, Notified> try_prepare_for_server_checkin_all();
  // Ends what `begin_checkin_all` started. When the last check-in of all
  // under way ends, a delegation still Removing that it marked was covered
  // by no request to the service: it turns Active again if it was Active
  // when marked (or a checkout asked for it meanwhile), else stays Removing
  // for its own checkin; checkouts and blocks may go on.
  void end_checkin_all();

  // Active -> Removing; DelegationConflict in any other state or without one.
  [[nodiscard]] kelvane_common::Result<void, err::FileError> start_checkin(InodeIdV1 inode);

  // Waits until the Removing delegation's guards are all returned, then makes
  // it CheckinInProgress and gives true; false when it left Removing (the
  // checkin was squashed or aborted) or is gone. Nothing is committed
  // between the last return and the answer: a checkin syncs between looks
  // instead (try_prepare_for_server_checkin).
  [[nodiscard]] asio::awaitable<bool> prepare_for_server_checkin(InodeIdV1 inode);
  // One look of `prepare_for_server_checkin`: its answer, or, while guards
  // are out, a wait registered under the lock that showed them, which
  // completes when the last is returned or the delegation leaves Removing
  // (look again then).
  [[nodiscard]] std::variant<bool, Notified> try_prepare_for_server_checkin(InodeIdV1 inode);

  // After the service's answer to a checkout or checkin: removes a
  // CheckinInProgress or Pending delegation and wakes its waiters; true when
  // removed. Active (granted again meanwhile), Removing and none are kept and
  // logged.
  bool try_delete_delegation(InodeIdV1 inode);

  // Removes the inode's delegation in any state, waking the waiters of that
  // state, and its own path-lookup entry. Guards still out stay valid and
  // count nowhere.
  void force_remove_delegation(InodeIdV1 inode);

  // After the service refused or failed a checkin, the client cannot know
  // whether the service still counts the delegation as held, so it must not
  // write under it any more: removes a CheckinInProgress delegation (which
  // has no guards) as a finished checkin would, drops its path-lookup entry
  // and wakes its checkin, checkout and removal waiters, so that a waiting
  // checkout asks the service again. True when removed; a delegation in any
  // other state (granted again meanwhile, say) is kept.
  bool remove_after_failed_checkin(InodeIdV1 inode);

  // The service reports that this client holds the inode's delegation (the
  // connection handshake): it becomes Active, aborting a checkin under way.
  // The waiters of the state it leaves are woken (checkouts waiting on a
  // Pending or CheckinInProgress delegation, a checkin waiting for guards),
  // since the calls that would otherwise wake them now keep the delegation.
  void note_active_delegation_from_server(InodeIdV1 inode);

  [[nodiscard]] std::optional<DelegationState> get_delegation_state(InodeIdV1 inode) const;
  [[nodiscard]] std::optional<DelegationSnapshot> get_delegation_snapshot(InodeIdV1 inode) const;
  // Every delegation with its state, by inode.
  [[nodiscard]] std::vector<std::pair<InodeIdV1, DelegationState>> snapshot_delegations() const;

  // Diagnostics (and tests).
  [[nodiscard]] std::optional<std::uint64_t> delegation_references(InodeIdV1 inode) const;
  [[nodiscard]] std::uint64_t guards_blocking_delegations() const;
  [[nodiscard]] std::size_t path_lookup_len() const;
  // The delegation inode the path lookup names for `inode`, without touching
  // its recency.
  [[nodiscard]] std::optional<InodeIdV1> cached_covering_delegation(InodeIdV1 inode) const;

 private:
  friend class DelegationGuard;
  friend class DelegationBlockGuard;
  class Locked;

  struct State {
    std::unordered_map<InodeIdV1, Delegation> delegations;
    // inode -> the inode of the delegation that covers it, oldest first.
    kelvane_common::linked_lookup::LinkedLookup<InodeIdV1, InodeIdV1> path_lookup;
    // Moves noted so far (forget_moved_path).
    std::uint64_t path_moves = 0;
    std::uint64_t guards_blocking_delegations = 0;
    // Check-ins of all delegations under way (begin_checkin_all to
    // end_checkin_all).
    std::uint64_t checkins_of_all = 0;
    std::uint64_t next_generation = 1;
    bool unmounting = false;
  };

  // Guard releases; never throw.
  void return_guard(InodeIdV1 inode, std::uint64_t generation) noexcept;
  void return_block_guard() noexcept;

  // One look of a waiting operation under the lock: its answer, or a wait
  // registered under that lock, which `until_decided` awaits once it is
  // released before looking again.
  std::variant<PendingCreation, Notified> create_pending_step(InodeIdV1 inode);
  std::variant<std::monostate, Notified> begin_checkin_all_step(std::optional<InodeIdV1> kept, bool& counted);
  std::variant<bool, Notified> squash_checkin_step(InodeIdV1 inode);

  // Repeats `step` (one of the above, bound to its arguments) until it
  // answers, awaiting each wait it gives; `on_wait(iteration)` runs before
  // each wait. Holds the manager alive across the waits. Defined in the .cc,
  // the only place it is used.
  template <typename Step, typename OnWait>
  asio::awaitable<std::variant_alternative_t<0, std::invoke_result_t<Step&>>> until_decided(Step step,
                                                                                            OnWait on_wait);

  // try_get_delegation_guard under the lock; sets `unmounting` (and gives
  // nothing) once unmounting has begun.
  std::optional<DelegationGuard> try_get_delegation_guard_locked(InodeIdV1 inode, bool& unmounting);

  // A guard counted in `delegation`; call under the lock.
  DelegationGuard new_guard_locked(Delegation& delegation);

  // Woken when guards_blocking_delegations returns to 0, and when a check-in
  // of all ends. The handle is fixed;
  // only the count behind it needs the lock.
  const Notification delegations_unblocked_;
  kelvane_common::sync::blocking::Mutex<State> state_;
  // The turns of moves and changes (PlaceTurn); guards no value.
  mutable std::shared_mutex places_;
};

}  // namespace tamsel_client::delegation
