#include "client/delegation/delegation_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::delegation {

using kelvane_common::fail;
using kelvane_common::types::InodeIdV1;

namespace {

#ifndef NDEBUG
// The manager whose lock this thread holds, if any. Lets a guard dropped
// under that lock refuse with an error log instead of deadlocking on it.
// Debug builds only: a thread_local costs a call per access in the
// position-independent code of the addon, twice per lock on the guard path.
thread_local const DelegationManager* locked_on_this_thread = nullptr;

// Reached only through these out-of-line functions: code inlined into a
// coroutine must not keep one thread's address of the variable across a
// resumption on another thread.
[[gnu::noinline]] const DelegationManager* exchange_lock_marker(const DelegationManager* manager) noexcept {
  return std::exchange(locked_on_this_thread, manager);
}
[[gnu::noinline]] bool lock_held_on_this_thread(const DelegationManager* manager) noexcept {
  return locked_on_this_thread == manager;
}
#else
const DelegationManager* exchange_lock_marker(const DelegationManager*) noexcept { return nullptr; }
bool lock_held_on_this_thread(const DelegationManager*) noexcept { return false; }
#endif

// Notifications to send once the lock is released.
class Wakeups {
 public:
  void add(const Notification& notification) { pending_.push_back(notification); }
  ~Wakeups() {
    for (const auto& notification : pending_) {
      try {
        notification.notify_waiters();
      } catch (const std::exception& e) {
        KELVANE_LOG_ERROR(LOG_TARGET, "Waking delegation waiters failed: {}", e.what());
      }
    }
  }

 private:
  std::vector<Notification> pending_;
};

}  // namespace

// The state under the manager's lock, marked as held by this thread.
class DelegationManager::Locked {
 public:
  explicit Locked(const DelegationManager& manager)
      : guard_(manager.state_.lock()), previous_(exchange_lock_marker(&manager)) {}
  ~Locked() { exchange_lock_marker(previous_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  State* operator->() const { return &*guard_; }
  State& operator*() const { return *guard_; }

 private:
  kelvane_common::sync::blocking::MutexGuard<State> guard_;
  const DelegationManager* previous_;
};

std::shared_ptr<DelegationManager> DelegationManager::create() { return std::make_shared<DelegationManager>(Passkey{}); }

DelegationManager::DelegationManager(Passkey) {}

template <typename Step, typename OnWait>
asio::awaitable<std::variant_alternative_t<0, std::invoke_result_t<Step&>>> DelegationManager::until_decided(
    Step step, OnWait on_wait) {
  auto self = shared_from_this();  // alive across the waits
  for (std::uint64_t iteration = 0;; ++iteration) {
    auto looked = step();
    if (auto* decided = std::get_if<0>(&looked)) co_return std::move(*decided);
    on_wait(iteration);
    co_await std::get<Notified>(looked).wait();
  }
}

namespace {
constexpr auto no_trace = [](std::uint64_t) {};
}  // namespace

DelegationGuard DelegationManager::new_guard_locked(Delegation& delegation) {
  ++delegation.references;
  return DelegationGuard(shared_from_this(), delegation.inode_id, delegation.generation);
}

std::optional<DelegationGuard> DelegationManager::try_get_delegation_guard(InodeIdV1 inode) {
  bool unmounting = false;
  auto guard = try_get_delegation_guard_locked(inode, unmounting);
  if (unmounting) {
    // Raised with the lock released: the table stays usable for the
    // checkins that unmounting runs.
    kelvane_common::error::broken_invariant("try_get_delegation_guard called for inode {:?} after unmount started",
                                            inode);
  }
  return guard;
}

std::optional<DelegationGuard> DelegationManager::try_get_delegation_guard_locked(InodeIdV1 inode, bool& unmounting) {
  Locked state(*this);
  if (state->unmounting) {
    unmounting = true;
    return std::nullopt;
  }
  if (auto entry = state->path_lookup.find(inode)) {
    auto covering = state->delegations.find(state->path_lookup.value(*entry));
    if (covering != state->delegations.end()) {
      if (covering->second.state == DelegationState::Active) {
        state->path_lookup.move_to_back(*entry);
        return new_guard_locked(covering->second);
      }
      // The covering delegation is on its way out (or not yet in). The inode
      // may still hold an Active delegation of its own, so look at that
      // rather than refuse the operation for the moment.
      state->path_lookup.remove(*entry);
    }
  }
  auto own = state->delegations.find(inode);
  if (own != state->delegations.end() && own->second.state == DelegationState::Active) {
    return new_guard_locked(own->second);
  }
  return std::nullopt;
}

kelvane_common::Result<DelegationCheckResult, err::FileError> DelegationManager::try_block_new_delegations(
    std::span<const InodeIdV1> inodes) {
  Locked state(*this);
  for (InodeIdV1 inode : inodes) {
    auto it = state->delegations.find(inode);
    if (it == state->delegations.end()) continue;
    switch (it->second.state) {
      case DelegationState::Removing:
      case DelegationState::CheckinInProgress:
        // Its checkin may still commit local changes under it (a create of
        // a name this operation would take on the server, say): the server's
        // road waits until it has ended (`checkin_end_wait`).
      case DelegationState::Pending:
        return fail(err::FileError(err::FileError::Kind::ReadInconsistencyTryAgain));
      case DelegationState::Active:
        return DelegationCheckResult::delegated(new_guard_locked(it->second));
    }
  }
  if (state->checkins_of_all > 0) return fail(err::FileError(err::FileError::Kind::ReadInconsistencyTryAgain));
  ++state->guards_blocking_delegations;
  return DelegationCheckResult::blocked(DelegationBlockGuard(shared_from_this()));
}

std::optional<Notified> DelegationManager::checkin_end_wait(std::span<const InodeIdV1> inodes) const {
  Locked state(*this);
  for (InodeIdV1 inode : inodes) {
    auto it = state->delegations.find(inode);
    if (it == state->delegations.end()) continue;
    const DelegationState current = it->second.state;
    if (current == DelegationState::Removing || current == DelegationState::CheckinInProgress) {
      return it->second.removal_waiters.notified();
    }
  }
  if (state->checkins_of_all > 0) return delegations_unblocked_.notified();
  return std::nullopt;
}

void DelegationManager::try_cache_delegation_path(std::span<const InodeIdV1> inodes, const DelegationGuard& guard,
                                                  std::optional<std::uint64_t> walked_at_moves) {
  Locked state(*this);
  if (walked_at_moves && *walked_at_moves != state->path_moves) return;
  // Emptied wholesale rather than trimmed: a batch is one path, and the
  // lookup only saves walks, so losing old entries costs little.
  if (state->path_lookup.size() + inodes.size() > PATH_LOOKUP_CAPACITY) state->path_lookup.clear();
  for (InodeIdV1 inode : inodes) (void)state->path_lookup.insert(inode, guard.inode_id());
}

std::uint64_t DelegationManager::path_moves() const { return Locked(*this)->path_moves; }

bool DelegationManager::PlaceTurn::unmoved_since(std::optional<std::uint64_t> found_at_moves) const {
  // Moves are counted only in a move's turn, so the count holds still
  // while any turn is held.
  return !found_at_moves || *found_at_moves == manager_->path_moves();
}

DelegationManager::PlaceTurn DelegationManager::hold_places() const {
  return PlaceTurn(*this, std::shared_lock<std::shared_mutex>(places_));
}

DelegationManager::PlaceTurn DelegationManager::begin_moves() const {
  return PlaceTurn(*this, std::unique_lock<std::shared_mutex>(places_));
}

void DelegationManager::forget_moved_path(const PlaceTurn& moving, InodeIdV1 inode, bool with_subtree) {
  KELVANE_ENSURE(moving.manager_ == this && moving.moves(), "forget_moved_path of inode {:?} outside a move's turn",
                 inode);
  Locked state(*this);
  ++state->path_moves;
  if (with_subtree) {
    state->path_lookup.clear();
  } else {
    (void)state->path_lookup.remove(inode);
  }
}

asio::awaitable<DelegationManager::PendingCreation> DelegationManager::create_pending_delegation(InodeIdV1 inode) {
  co_return co_await until_decided([this, inode] { return create_pending_step(inode); },
                                   [inode](std::uint64_t iteration) {
                                     KELVANE_LOG_TRACE(LOG_TARGET,
                                                       "Waiting to create pending delegation for inode {:?}: iteration {}",
                                                       inode, iteration);
                                   });
}

std::variant<DelegationManager::PendingCreation, Notified> DelegationManager::create_pending_step(InodeIdV1 inode) {
  Locked state(*this);
  if (state->unmounting) return PendingCreation::Unmounting;
  if (state->delegations.contains(inode)) return PendingCreation::AlreadyPresent;
  // Registered under the lock that showed a block, so the release of the
  // last block guard (or the start of unmounting) cannot slip between this
  // look and the wait.
  if (state->guards_blocking_delegations > 0 || state->checkins_of_all > 0) return delegations_unblocked_.notified();
  Delegation delegation;
  delegation.inode_id = inode;
  delegation.state = DelegationState::Pending;
  delegation.generation = state->next_generation++;
  state->delegations.emplace(inode, std::move(delegation));
  return PendingCreation::Created;
}

void DelegationManager::begin_unmount() {
  {
    Locked state(*this);
    state->unmounting = true;
  }
  // Checkouts waiting for blocks to lift look again and give up.
  delegations_unblocked_.notify_waiters();
}

bool DelegationManager::is_unmounting() const { return Locked(*this)->unmounting; }

void DelegationManager::set_delegation_active(InodeIdV1 inode) {
  std::optional<DelegationState> refused;
  {
    Wakeups wakeups;
    Locked state(*this);
    auto it = state->delegations.find(inode);
    if (it == state->delegations.end()) {
      KELVANE_LOG_WARN(LOG_TARGET, "set_delegation_active: delegation for inode {:?} was force-removed during checkout",
                       inode);
      return;
    }
    switch (it->second.state) {
      case DelegationState::Pending:
        it->second.state = DelegationState::Active;
        // Woken here as well as by notify_checkout_completed: by the time
        // that runs, a checkin may already have taken this delegation out of
        // the table, and the checkouts waiting on it would wait for ever.
        wakeups.add(it->second.checkout_waiters);
        break;
      case DelegationState::Active:
        break;
      case DelegationState::Removing:
      case DelegationState::CheckinInProgress:
        refused = it->second.state;
        break;
    }
  }
  // Raised after the lock is released: nothing was changed, so the table
  // stays usable for every other delegation.
  if (refused) {
    kelvane_common::error::broken_invariant(
        "Attempted to set delegation for inode {:?} to active, but the delegation is {}.", inode, *refused);
  }
}

void DelegationManager::notify_checkout_completed(InodeIdV1 inode) {
  Wakeups wakeups;
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it != state->delegations.end()) wakeups.add(it->second.checkout_waiters);
}

asio::awaitable<bool> DelegationManager::squash_checkin(InodeIdV1 inode) {
  co_return co_await until_decided([this, inode] { return squash_checkin_step(inode); }, no_trace);
}

std::variant<bool, Notified> DelegationManager::squash_checkin_step(InodeIdV1 inode) {
  Wakeups wakeups;
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it == state->delegations.end() || it->second.state != DelegationState::Removing) return false;
  if (it->second.returning_all) {
    // The service may take it back at any moment now; it is kept only if no
    // check-in of all asks for it in the end.
    it->second.revive_after_checkin_all = true;
    return false;
  }
  // A block guard's holder found this delegation on its way out and took the
  // server's road: reviving it now would let a local change decide without
  // what that road is changing. Registered under the lock, like a creation.
  if (state->guards_blocking_delegations > 0 && !state->unmounting) return delegations_unblocked_.notified();
  it->second.state = DelegationState::Active;
  wakeups.add(it->second.checkin_waiters);
  wakeups.add(it->second.removal_waiters);
  return true;
}

asio::awaitable<void> DelegationManager::begin_checkin_all(std::optional<InodeIdV1> kept) {
  // A call abandoned while it waits ends what it counted, or checkouts would
  // wait for ever.
  struct Abandoned {
    DelegationManager& manager;
    bool counted = false;
    bool returned = false;
    ~Abandoned() {
      if (!counted || returned) return;
      try {
        manager.end_checkin_all();
      } catch (const std::exception& e) {
        KELVANE_LOG_ERROR(LOG_TARGET, "Ending an abandoned check-in of all delegations failed: {}", e.what());
      }
    }
  } abandoned{*this};
  (void)co_await until_decided([this, kept, &abandoned] { return begin_checkin_all_step(kept, abandoned.counted); },
                               no_trace);
  abandoned.returned = true;
}

std::variant<std::monostate, Notified> DelegationManager::begin_checkin_all_step(std::optional<InodeIdV1> kept,
                                                                                  bool& counted) {
  Locked state(*this);
  // Counted at the first look, so that no new checkout or block starts while
  // those under way finish.
  if (!counted) {
    ++state->checkins_of_all;
    counted = true;
  }
  // Waits registered under the lock that showed them needed.
  if (state->guards_blocking_delegations > 0) return delegations_unblocked_.notified();
  for (const auto& [inode, delegation] : state->delegations) {
    if (delegation.state == DelegationState::Pending) return delegation.checkout_waiters.notified();
  }
  for (auto& [inode, delegation] : state->delegations) {
    if (inode == kept || delegation.returning_all) continue;
    switch (delegation.state) {
      case DelegationState::Active:
        delegation.state = DelegationState::Removing;
        delegation.revive_after_checkin_all = true;
        break;
      case DelegationState::Removing:
        // A checkin under way: its own request may come too late, and no
        // checkout may revive it before the service has taken it back.
        delegation.revive_after_checkin_all = false;
        break;
      case DelegationState::Pending:
      case DelegationState::CheckinInProgress:
        continue;
    }
    delegation.returning_all = true;
  }
  return std::monostate{};
}

asio::awaitable<std::vector<InodeIdV1>> DelegationManager::prepare_for_server_checkin_all() {
  co_return co_await until_decided([this] { return try_prepare_for_server_checkin_all(); }, no_trace);
}

std::variant<std::vector<InodeIdV1>, Notified> DelegationManager::try_prepare_for_server_checkin_all() {
  Locked state(*this);
  for (const auto& [inode, delegation] : state->delegations) {
    if (!delegation.returning_all || delegation.state != DelegationState::Removing || delegation.references == 0) {
      continue;
    }
    // Registered under the lock that showed the guards, so the last release
    // cannot slip between this look and the wait.
    KELVANE_LOG_DEBUG(LOG_TARGET, "Check-in of all delegations waits for {} guards on inode {:?}",
                      delegation.references, inode);
    return delegation.checkin_waiters.notified();
  }
  std::vector<InodeIdV1> inodes;
  for (auto& [inode, delegation] : state->delegations) {
    if (!delegation.returning_all || delegation.state != DelegationState::Removing) continue;
    delegation.state = DelegationState::CheckinInProgress;
    inodes.push_back(inode);
  }
  return inodes;
}

void DelegationManager::end_checkin_all() {
  {
    Wakeups wakeups;
    Locked state(*this);
    if (state->checkins_of_all > 0) --state->checkins_of_all;
    // While another one runs, what is still Removing is left to it.
    if (state->checkins_of_all == 0) {
      for (auto& [inode, delegation] : state->delegations) {
        if (!delegation.returning_all) continue;
        delegation.returning_all = false;
        const bool revive = std::exchange(delegation.revive_after_checkin_all, false);
        if (delegation.state != DelegationState::Removing || !revive) continue;
        delegation.state = DelegationState::Active;
        // Checkouts waiting for it to go look again.
        wakeups.add(delegation.checkin_waiters);
        wakeups.add(delegation.removal_waiters);
      }
    }
  }
  delegations_unblocked_.notify_waiters();
}

kelvane_common::Result<void, err::FileError> DelegationManager::start_checkin(InodeIdV1 inode) {
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it == state->delegations.end() || it->second.state != DelegationState::Active) {
    return fail(err::FileError(err::FileError::Kind::DelegationConflict));
  }
  it->second.state = DelegationState::Removing;
  return {};
}

asio::awaitable<bool> DelegationManager::prepare_for_server_checkin(InodeIdV1 inode) {
  co_return co_await until_decided([this, inode] { return try_prepare_for_server_checkin(inode); }, no_trace);
}

std::variant<bool, Notified> DelegationManager::try_prepare_for_server_checkin(InodeIdV1 inode) {
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it == state->delegations.end() || it->second.state != DelegationState::Removing) return false;
  if (it->second.references == 0) {
    it->second.state = DelegationState::CheckinInProgress;
    return true;
  }
  // Registered under the lock that showed guards outstanding, so the last
  // release cannot slip between this look and the wait.
  KELVANE_LOG_DEBUG(LOG_TARGET, "Checkin of inode {:?} waits for {} guards", inode, it->second.references);
  return it->second.checkin_waiters.notified();
}

bool DelegationManager::try_delete_delegation(InodeIdV1 inode) {
  Wakeups wakeups;
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it == state->delegations.end()) {
    KELVANE_LOG_WARN(LOG_TARGET, "try_delete_delegation: delegation for inode {:?} was already force-removed", inode);
    return false;
  }
  switch (it->second.state) {
    case DelegationState::CheckinInProgress:
      wakeups.add(it->second.removal_waiters);
      break;
    case DelegationState::Pending:
      wakeups.add(it->second.checkout_waiters);
      break;
    case DelegationState::Active:
      KELVANE_LOG_WARN(LOG_TARGET,
                       "try_delete_delegation: inode {:?} is Active, keeping delegation (server granted new delegation "
                       "during checkin)",
                       inode);
      return false;
    case DelegationState::Removing:
      KELVANE_LOG_ERROR(LOG_TARGET, "try_delete_delegation called for inode {:?} in Removing state - this is a bug",
                        inode);
      return false;
  }
  state->delegations.erase(it);
  return true;
}

void DelegationManager::force_remove_delegation(InodeIdV1 inode) {
  Wakeups wakeups;
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it != state->delegations.end()) {
    switch (it->second.state) {
      case DelegationState::Pending:
        wakeups.add(it->second.checkout_waiters);
        break;
      case DelegationState::Removing:
        wakeups.add(it->second.checkin_waiters);
        wakeups.add(it->second.removal_waiters);
        break;
      case DelegationState::CheckinInProgress:
        wakeups.add(it->second.removal_waiters);
        break;
      case DelegationState::Active:
        break;
    }
    state->delegations.erase(it);
  }
  // Entries of other inodes that name this delegation stay: a lookup steps
  // over a delegation that is gone.
  (void)state->path_lookup.remove(inode);
}

bool DelegationManager::remove_after_failed_checkin(InodeIdV1 inode) {
  std::optional<std::uint64_t> stray_references;
  {
    Wakeups wakeups;
    Locked state(*this);
    auto it = state->delegations.find(inode);
    if (it == state->delegations.end()) {
      KELVANE_LOG_DEBUG(LOG_TARGET, "remove_after_failed_checkin: no delegation for inode {:?}", inode);
      return false;
    }
    if (it->second.state != DelegationState::CheckinInProgress) {
      KELVANE_LOG_WARN(LOG_TARGET, "remove_after_failed_checkin: inode {:?} is {}, keeping delegation", inode,
                       it->second.state);
      return false;
    }
    if (it->second.references != 0) {
      stray_references = it->second.references;
    } else {
      KELVANE_LOG_WARN(LOG_TARGET, "Removing delegation for inode {:?} after a failed checkin", inode);
      wakeups.add(it->second.checkin_waiters);
      wakeups.add(it->second.checkout_waiters);
      wakeups.add(it->second.removal_waiters);
      state->delegations.erase(it);
      (void)state->path_lookup.remove(inode);
      return true;
    }
  }
  kelvane_common::error::broken_invariant(
      "Attempted to remove delegation for inode {:?} after a failed checkin, but it has {} active references.", inode,
      *stray_references);
}

void DelegationManager::note_active_delegation_from_server(InodeIdV1 inode) {
  Wakeups wakeups;
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it == state->delegations.end()) {
    Delegation delegation;
    delegation.inode_id = inode;
    delegation.state = DelegationState::Active;
    delegation.generation = state->next_generation++;
    state->delegations.emplace(inode, std::move(delegation));
    return;
  }
  Delegation& delegation = it->second;
  switch (delegation.state) {
    case DelegationState::Removing:
    case DelegationState::CheckinInProgress:
      KELVANE_LOG_WARN(LOG_TARGET, "Server granted delegation for inode {:?} while in {} state, aborting checkin",
                       inode, delegation.state);
      wakeups.add(delegation.checkin_waiters);
      // A checkout (or an operation waiting for the checkin's end) would
      // otherwise wait for ever: the checkin's delete now keeps the
      // delegation and wakes nobody.
      wakeups.add(delegation.removal_waiters);
      break;
    case DelegationState::Pending:
      // Likewise for checkouts waiting on the Pending delegation, should the
      // checkout that created it fail and its delete keep the delegation.
      wakeups.add(delegation.checkout_waiters);
      break;
    case DelegationState::Active:
      break;
  }
  delegation.state = DelegationState::Active;
  delegation.returning_all = false;
  delegation.revive_after_checkin_all = false;
}

std::optional<DelegationState> DelegationManager::get_delegation_state(InodeIdV1 inode) const {
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it == state->delegations.end()) return std::nullopt;
  return it->second.state;
}

std::optional<DelegationSnapshot> DelegationManager::get_delegation_snapshot(InodeIdV1 inode) const {
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it == state->delegations.end()) return std::nullopt;
  const Delegation& delegation = it->second;
  return DelegationSnapshot{delegation.checkout_waiters, delegation.removal_waiters, delegation.state,
                            delegation.checkout_waiters.notified(), delegation.removal_waiters.notified()};
}

std::vector<std::pair<InodeIdV1, DelegationState>> DelegationManager::snapshot_delegations() const {
  std::vector<std::pair<InodeIdV1, DelegationState>> out;
  {
    Locked state(*this);
    out.reserve(state->delegations.size());
    for (const auto& [inode, delegation] : state->delegations) out.emplace_back(inode, delegation.state);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<std::uint64_t> DelegationManager::delegation_references(InodeIdV1 inode) const {
  Locked state(*this);
  auto it = state->delegations.find(inode);
  if (it == state->delegations.end()) return std::nullopt;
  return it->second.references;
}

std::uint64_t DelegationManager::guards_blocking_delegations() const {
  Locked state(*this);
  return state->guards_blocking_delegations;
}

std::size_t DelegationManager::path_lookup_len() const {
  Locked state(*this);
  return state->path_lookup.size();
}

std::optional<InodeIdV1> DelegationManager::cached_covering_delegation(InodeIdV1 inode) const {
  Locked state(*this);
  const InodeIdV1* covering = state->path_lookup.get(inode);
  if (covering == nullptr) return std::nullopt;
  return *covering;
}

void DelegationManager::return_guard(InodeIdV1 inode, std::uint64_t generation) noexcept {
  if (lock_held_on_this_thread(this)) {
    KELVANE_LOG_ERROR(
        LOG_TARGET,
        "DelegationGuard for inode {:?} dropped while the delegation manager's lock is held; its reference is "
        "not returned",
        inode);
    return;
  }
  try {
    std::optional<Notification> last_guard_of_checkin;
    bool no_references = false;
    {
      Locked state(*this);
      auto it = state->delegations.find(inode);
      if (it == state->delegations.end() || it->second.generation != generation) {
        KELVANE_LOG_WARN(
            LOG_TARGET, "return_guard: delegation for inode {:?} was force-removed while guard was outstanding", inode);
      } else if (it->second.references == 0) {
        no_references = true;
      } else if (--it->second.references == 0 && it->second.state == DelegationState::Removing) {
        last_guard_of_checkin = it->second.checkin_waiters;
      }
    }
    if (last_guard_of_checkin) last_guard_of_checkin->notify_waiters();
    if (no_references) {
      KELVANE_LOG_ERROR(
          LOG_TARGET, "Attempted to return guard for inode {:?}, but the delegation has no active references.", inode);
    }
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Returning the delegation guard for inode {:?} failed: {}", inode, e.what());
  } catch (...) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Returning the delegation guard for inode {:?} failed", inode);
  }
}

void DelegationManager::return_block_guard() noexcept {
  if (lock_held_on_this_thread(this)) {
    KELVANE_LOG_ERROR(
        LOG_TARGET,
        "DelegationBlockGuard dropped while the delegation manager's lock is held; the block is not lifted");
    return;
  }
  try {
    bool unblocked = false;
    bool none_outstanding = false;
    {
      Locked state(*this);
      if (state->guards_blocking_delegations == 0) {
        none_outstanding = true;
      } else {
        unblocked = --state->guards_blocking_delegations == 0;
      }
    }
    if (unblocked) delegations_unblocked_.notify_waiters();
    if (none_outstanding) {
      KELVANE_LOG_ERROR(LOG_TARGET,
                        "Attempted to return a delegation block guard, but the count of blocking guards is already 0.");
    }
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Returning a delegation block guard failed: {}", e.what());
  } catch (...) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Returning a delegation block guard failed");
  }
}

}  // namespace tamsel_client::delegation
