// The delegation data model: where one delegation stands in its life, and
// what the delegation manager keeps of it.
//
// A delegation is a lease that the service grants this client on an inode
// and the subtree below it; while it is held, the client may change that
// subtree locally and commit the changes later. Its life:
//
//   none --checkout--> Pending --server grant--> Active --checkin--> Removing
//   Removing --last guard returned--> CheckinInProgress --server done--> none
//
// with the side paths of the delegation manager (squashed checkins, grants
// the server reports on its own, force removal). Guards are taken only on
// Active delegations.
//
// Thread safety: plain values; the manager keeps them under its lock.
#pragma once

#include <cstdint>
#include <string>

#include "common/async/notification.h"
#include "common/types/inode_id.h"
#include "common/types/value_text.h"

namespace tamsel_client::delegation {

using kelvane_common::async::Notification;
using kelvane_common::async::Notified;

enum class DelegationState : std::uint8_t {
  Pending = 0,            // a checkout is under way at the service
  Active = 1,             // held; operations may take guards on it
  Removing = 2,           // a checkin has started; no new guards; waiting for outstanding guards
  CheckinInProgress = 3,  // no guard outstanding; the checkin request is at the service
};

// "Pending", "Active", "Removing", "CheckinInProgress" (also the names that
// listDelegations reports).
[[nodiscard]] std::string debug_text(DelegationState state);

// One delegated inode, as the manager's table holds it.
struct Delegation {
  // Woken when the delegation leaves Removing (or CheckinInProgress), or when
  // its last guard of a Removing delegation is returned.
  Notification checkin_waiters;
  // Woken when a checkout of the inode completed or the Pending delegation
  // went away.
  Notification checkout_waiters;
  // Woken when the delegation leaves Removing or CheckinInProgress other
  // than for CheckinInProgress: removed, revived or kept Active.
  Notification removal_waiters;
  kelvane_common::types::InodeIdV1 inode_id;
  std::uint64_t references = 0;  // outstanding DelegationGuard values
  DelegationState state = DelegationState::Pending;
  // Tells this delegation apart from a later one of the same inode, so that a
  // guard that outlived a removed delegation is never counted against its
  // successor. Unique within a manager.
  std::uint64_t generation = 0;
  // Being given back with every other delegation: a check-in of all took it
  // while Active or Removing. The service takes back every delegation of
  // this client, so nothing turns it Active while any check-in of all runs
  // (a checkout waits); one of them makes it CheckinInProgress once its
  // guards are all returned.
  bool returning_all = false;
  // Turns Active again should the last check-in of all end with it still
  // Removing (no request to the service covered it): it was Active when
  // taken, or a checkout (or a checkin that gave up) asked meanwhile to keep
  // it. Otherwise it stays Removing for the checkin that made it so.
  bool revive_after_checkin_all = false;
};

// What a checkout needs of a delegation to wait for it without holding the
// manager's lock: copies of two notification handles and the state, taken
// together under the lock, and a wait on each registered at that moment.
// Await the registered wait rather than one registered later on the handle:
// the delegation may be replaced by another of the same inode and state
// between the snapshot and a later registration, and the old notification
// would then never fire again.
struct DelegationSnapshot {
  Notification checkout_waiters;
  Notification removal_waiters;
  DelegationState state;
  Notified checkout_wait;  // completes once checkout_waiters fired after the snapshot
  Notified removal_wait;   // completes once removal_waiters fired after the snapshot
};

}  // namespace tamsel_client::delegation
