#include "client/operations/checkout.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "client/operations/file_system.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace delegations {

using delegation::DelegationState;
using kelvane_common::fail;
using kelvane_common::types::InodeIdV1;

namespace {

asio::awaitable<void> nothing_beside() { co_return; }

// The delegated inodes of the delegations `manager` holds Active, but
// `granted`'s.
std::vector<InodeIdV1> active_besides(const delegation::DelegationManager& manager, InodeIdV1 granted) {
  std::vector<InodeIdV1> held;
  for (const auto& [inode, state] : manager.snapshot_delegations()) {
    if (inode != granted && state == DelegationState::Active) held.push_back(inode);
  }
  return held;
}

// `checkout`, with `beside()` (an awaitable of nothing) run alongside the
// service's checkout and awaited with it, and `on_grant()` run once the
// service has granted the delegation and before it turns Active, so both
// before anything acts under it.
template <typename Beside, typename OnGrant>
asio::awaitable<kelvane_common::Result<void, err::FileError>> checkout_then(
    const service::TamselService& service, delegation::DelegationManager& manager, InodeIdV1 inode, bool force,
    std::optional<kelvane_common::types::UnixUserV1> user, Beside beside, OnGrant on_grant) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto snapshot = manager.get_delegation_snapshot(inode);
    if (!snapshot) {
      switch (co_await manager.create_pending_delegation(inode)) {
        case delegation::DelegationManager::PendingCreation::Created:
          break;
        case delegation::DelegationManager::PendingCreation::AlreadyPresent:
          // Another checkout (or the handshake) got there first: look at
          // what it made.
          continue;
        case delegation::DelegationManager::PendingCreation::Unmounting:
          co_return fail(err::FileError(err::FileError::Kind::ReadOnly));
      }
      auto granted = co_await (service.checkout(inode, force, user) && beside());
      if (!granted) {
        (void)manager.try_delete_delegation(inode);
        co_return fail(std::move(granted).error());
      }
      try {
        on_grant();
      } catch (...) {
        // Left Pending, it would hold every later checkout of the inode.
        (void)manager.try_delete_delegation(inode);
        throw;
      }
      manager.set_delegation_active(inode);
      manager.notify_checkout_completed(inode);
      co_return kelvane_common::Result<void, err::FileError>{};
    }
    switch (snapshot->state) {
      case DelegationState::Active:
        co_return kelvane_common::Result<void, err::FileError>{};
      case DelegationState::Removing:
        // The checkin has not reached the service yet and gives up when it
        // sees the delegation Active again.
        if (co_await manager.squash_checkin(inode)) co_return kelvane_common::Result<void, err::FileError>{};
        // Still Removing: it is given back with all the others, which no
        // checkout stops (the service takes back everything this client
        // holds); wait until it is gone (or kept) and ask again.
        if (manager.get_delegation_state(inode) == DelegationState::Removing) co_await snapshot->removal_wait.wait();
        break;
      case DelegationState::Pending:
      case DelegationState::CheckinInProgress: {
        // The snapshot registered both waits under the manager's lock, so a
        // completion between it and this second look still wakes us.
        auto& wait = snapshot->state == DelegationState::Pending ? snapshot->checkout_wait : snapshot->removal_wait;
        if (manager.get_delegation_state(inode) == snapshot->state) co_await wait.wait();
        break;
      }
    }
  }
}

}  // namespace

asio::awaitable<kelvane_common::Result<void, err::FileError>> checkout(
    const service::TamselService& service, delegation::DelegationManager& manager, InodeIdV1 inode, bool force,
    std::optional<kelvane_common::types::UnixUserV1> user) {
  co_return co_await checkout_then(service, manager, inode, force, std::move(user), nothing_beside, [] {});
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> checkin(
    const service::TamselService& service, delegation::DelegationManager& manager,
    const transaction::TransactionScheduler& scheduler, InodeIdV1 inode,
    std::optional<kelvane_common::types::UnixUserV1> user) {
  if (auto started = manager.start_checkin(inode); !started) co_return fail(std::move(started).error());

  // Transactions queued under the delegation hold guards on it until they
  // are committed: the service must not take it back before. And the
  // commit that returns the last guard may be a move into the delegated
  // subtree, committed before a change queued ahead of it under the
  // delegation the moved inode came from: that change would then be
  // committed under this one once the service has it back, and refused.
  // So the delegation goes to the service only when a look finds no guard
  // out after a sync that ended later than the last return: that sync
  // commits whatever was queued before the move (a change that decides
  // after the move walks again and finds the delegation on its way out).
  // A checkin that found no guard out syncs once.
  for (;;) {
    if (auto synced = co_await scheduler.sync(inode, true); !synced) {
      KELVANE_LOG_ERROR(LOG_TARGET, "Failed to sync inode {:?} upon checkin: {:?}", inode, synced.error());
      // The service was not asked, so the delegation is still held: it turns
      // Active again rather than stay Removing, which a create on the
      // server's road waits to see end.
      (void)co_await manager.squash_checkin(inode);
      co_return fail(std::move(synced).error());
    }
    auto looked = manager.try_prepare_for_server_checkin(inode);
    if (const bool* ready = std::get_if<bool>(&looked)) {
      if (*ready) break;
      // It left Removing meanwhile: a checkout squashed the checkin, or a
      // check-in of all took the delegation over. No request of our own.
      KELVANE_LOG_DEBUG(LOG_TARGET, "Checkin for inode {:?} was squashed by concurrent checkout", inode);
      co_return kelvane_common::Result<void, err::FileError>{};
    }
    co_await std::get<delegation::Notified>(looked).wait();
    KELVANE_LOG_DEBUG(LOG_TARGET, "Checkin of inode {:?} syncs what was queued before its guards came back", inode);
  }

  if (auto returned = co_await service.checkin(inode, user); !returned) {
    // Whether the service still counts it as ours is unknown; writing under
    // it again could be refused at commit, so it is forgotten and the next
    // checkout asks the service afresh.
    (void)manager.remove_after_failed_checkin(inode);
    co_return fail(std::move(returned).error());
  }
  (void)manager.try_delete_delegation(inode);
  co_return kelvane_common::Result<void, err::FileError>{};
}

asio::awaitable<kelvane_common::Result<std::uint32_t, err::FileError>> checkin_all(
    const service::TamselService& service, delegation::DelegationManager& manager,
    const transaction::TransactionScheduler& scheduler, std::optional<InodeIdV1> client_directory) {
  co_await manager.begin_checkin_all(client_directory);
  // Whatever happens from here, the check-in ends; delegations made
  // CheckinInProgress and not settled (the call was abandoned while the
  // service had them) are forgotten as after a failed checkin, since the
  // service may have taken them back.
  struct Ended {
    delegation::DelegationManager& manager;
    std::vector<InodeIdV1> unsettled;
    ~Ended() {
      try {
        for (const InodeIdV1 inode : unsettled) (void)manager.remove_after_failed_checkin(inode);
        manager.end_checkin_all();
      } catch (const std::exception& e) {
        KELVANE_LOG_ERROR(LOG_TARGET, "Ending the check-in of all delegations failed: {}", e.what());
      }
    }
  } ended{manager, {}};

  // Changes that took their guards before the delegations turned Removing
  // and were queued after the sync are committed before the request, those
  // under delegations another check-in of all or a checkin is giving back
  // included: the service takes back everything this client holds. As for
  // one checkin, the look that lets the request go follows a sync that ended
  // after the last guard came back, so that a change queued before the move
  // that returned it (under the kept delegation, say) is committed first.
  for (;;) {
    if (auto synced = co_await scheduler.sync(std::nullopt, false); !synced) {
      co_return fail(std::move(synced).error());
    }
    auto looked = manager.try_prepare_for_server_checkin_all();
    if (auto* inodes = std::get_if<std::vector<InodeIdV1>>(&looked)) {
      ended.unsettled = std::move(*inodes);
      break;
    }
    co_await std::get<delegation::Notified>(looked).wait();
    KELVANE_LOG_DEBUG(LOG_TARGET, "Check-in of all delegations syncs what was queued before their guards came back");
  }
  auto returned = co_await service.checkin_all();
  for (const InodeIdV1 inode : std::exchange(ended.unsettled, {})) {
    // Failed: whether the service still counts them as held is unknown, so
    // they are forgotten as after a failed checkin.
    if (returned) {
      (void)manager.try_delete_delegation(inode);
    } else {
      (void)manager.remove_after_failed_checkin(inode);
    }
  }
  co_return returned;
}

}  // namespace delegations

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::checkout(InodeIdV1 inode, bool force,
                                                                                        OptionalUser user) const {
  // What others changed before they gave the delegation back is missing
  // from what this client cached without it; under the delegation the caches
  // answer without asking, so nothing it covers cached before the grant may
  // answer. And the immutable subtrees are listed beside the checkout, in
  // the same wait (one round trip longer when another list is in flight:
  // lists take turns), so that a change under the delegation is decided with
  // the marks others made before the service answered that list. It may
  // answer before it grants: a mark made after the answer, before the grant
  // as after it, is learned only by a later list, and until then a change
  // inside it is accepted at its call and refused at its commit, which
  // ends the connection.
  co_return co_await delegations::checkout_then(
      service_.get(), *delegation_manager_, inode, force, std::move(user),
      [this] { return learn_immutable_subtrees_beside_checkout(); },
      [this, inode] {
        cache_.note_delegation_granted(inode, delegations::active_besides(*delegation_manager_, inode));
      });
}

asio::awaitable<void> TamselFileSystem::learn_immutable_subtrees_beside_checkout() const {
  if (auto learned = co_await list_immutable_subtrees(); !learned) {
    KELVANE_LOG_DEBUG(delegations::LOG_TARGET, "Could not list the immutable subtrees beside a checkout: {:?}",
                      learned.error());
  }
}

asio::awaitable<kelvane_common::Result<std::uint32_t, err::FileError>> TamselFileSystem::checkin_all() const {
  co_return co_await delegations::checkin_all(service_.get(), *delegation_manager_, *transaction_scheduler_,
                                              client_directory());
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::checkin(InodeIdV1 inode,
                                                                                       OptionalUser user) const {
  // The client directory's delegation came with the mount, and the service
  // keeps it for the client through a checkin of all its delegations too:
  // files unlinked while open are moved under it, and those moves are
  // committed under it. Given back, a later such move would be accepted here
  // and refused at the commit; so it is kept, and the checkin refused.
  if (client_directory() == inode) {
    KELVANE_LOG_WARN(delegations::LOG_TARGET,
                     "checkin refused: inode {:?} is the client directory, which stays checked out", inode);
    co_return kelvane_common::fail(err::FileError(err::FileError::Kind::InvalidArguments));
  }
  co_return co_await delegations::checkin(service_.get(), *delegation_manager_, *transaction_scheduler_, inode,
                                          std::move(user));
}

}  // namespace tamsel_client::operations
