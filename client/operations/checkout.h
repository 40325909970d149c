// Checkout and checkin: taking a delegation from the service and giving it
// back.
//
// `checkout` leaves the inode with an Active delegation in the manager,
// asking the service only when no delegation of any kind is there yet:
// an Active one answers at once, a Removing one (a checkin that has not yet
// reached the service) is turned back to Active, and a Pending or
// CheckinInProgress one is waited for and looked at again. Concurrent
// checkouts of one inode therefore send one request between them.
//
// `checkin` returns an Active delegation: it stops new guards (Removing),
// syncs the queued changes, waits until every operation still holding a
// guard on it has finished (so its transactions are committed under the
// delegation), syncs again when it had to wait (a change queued before the
// move whose commit returned the last guard may still be uncommitted, and
// would be refused once the delegation that now covers it is gone), and
// only then asks the service to take it back. A checkout
// arriving before that last step squashes the checkin, which then succeeds
// without a request. When the service refuses the checkin, the client can no
// longer tell whether the delegation is held, so it is forgotten (and its
// waiting checkouts woken to ask again) and the refusal is returned. A failed
// sync turns the delegation Active again (the service still holds it for
// this client), so that no create waiting for the checkin's end waits for
// ever.
//
// `checkin_all` gives back every delegation in one service request
// (`close` and the JavaScript `checkinAll`): it stops new delegations and
// operations without one, stops new guards on every Active delegation,
// syncs every queued change, waits for the operations still holding guards
// (syncing again after a wait, as `checkin` does), asks the service, and
// then forgets what it gave back. So nothing is
// accepted under a delegation the service no longer counts as held: a change
// racing it is either committed before the request or refused at once
// (ReadOnly), and a later change needs a new checkout. A failed sync turns
// the delegations back to Active and nothing is asked of the service.
//
// The facade's `checkout`, `checkin` and `checkin_all` run these over its
// own service, manager and scheduler.
//
// Threading: both run inside the calling task and may overlap with each
// other and with every other operation. The manager's lock is only taken by
// its own short calls, never across a wait or a request. Arguments are
// borrowed: await each call at once.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "client/delegation/delegation_manager.h"
#include "client/err/file_error.h"
#include "client/service/tamsel_service.h"
#include "client/transaction/scheduler.h"
#include "common/result.h"
#include "common/types/inode_id.h"
#include "common/types/unix_user.h"

namespace tamsel_client::operations::delegations {

inline constexpr std::string_view LOG_TARGET = "tamsel_client::operations::delegations";

// Leaves `inode` with an Active delegation; the service's refusal otherwise
// (the Pending delegation made for the request is dropped). `force` is
// handed to the service as it is.
[[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> checkout(
    const service::TamselService& service, delegation::DelegationManager& manager,
    kelvane_common::types::InodeIdV1 inode, bool force, std::optional<kelvane_common::types::UnixUserV1> user);

// Returns the inode's Active delegation to the service after its changes are
// committed. DelegationConflict when it holds none that is Active.
[[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> checkin(
    const service::TamselService& service, delegation::DelegationManager& manager,
    const transaction::TransactionScheduler& scheduler, kelvane_common::types::InodeIdV1 inode,
    std::optional<kelvane_common::types::UnixUserV1> user);

// Commits every queued change, then has the service take back every
// delegation this client holds and forgets them, but for the client's own
// directory (`client_directory`), which the service leaves with it; the
// count the service reports. A failed sync is returned and nothing is given
// back.
[[nodiscard]] asio::awaitable<kelvane_common::Result<std::uint32_t, err::FileError>> checkin_all(
    const service::TamselService& service, delegation::DelegationManager& manager,
    const transaction::TransactionScheduler& scheduler,
    std::optional<kelvane_common::types::InodeIdV1> client_directory);

}  // namespace tamsel_client::operations::delegations
