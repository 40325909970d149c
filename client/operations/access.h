// Permission checks and the delegation walk: what every operation that acts
// for a user decides before it touches anything.
//
// Two questions, answered separately and then together:
//   - May the user do it? The mode-bit rule (`evaluate_permissions_without_
//     delegations`, permissions.h) judges the inode's owner, group and mode.
//   - For a change: does this client hold a delegation covering the inode?
//     `check_for_delegation_on_inode_path` asks the delegation manager for
//     the root (a whole-disk delegation answers at once), for the inode, then
//     walks each of the inode's back-pointer chains up towards the root,
//     asking for each ancestor. The first ancestor with an Active delegation
//     wins: the walked path is remembered with the manager, so the next check
//     of any inode on it is answered without a walk. A chain ends at the
//     root, at a server-owned directory, at an orphan, at an ancestor whose
//     attributes cannot be loaded, or after `max_path_depth` ancestors. With
//     `block_new_delegations` set, a walk that found nothing hands the
//     inode, the walked ancestors and the root to the manager, which answers
//     Delegated (one became Active meanwhile), ReadInconsistencyTryAgain (one
//     is Pending, or being checked in: the walk then waits until that checkin
//     has ended) or Blocked with a block guard.
// `evaluate_permissions_on_snapshot` combines them: a write mask (unless
// skipped) needs a delegation, and without one is ReadOnly whatever the mode
// bits say; everything else is the mode-bit rule alone. `check_access` is the
// JavaScript `checkAccess`: the mode-bit rule only, the write bit included.
//
// Broken invariants (they fail the operation, never the process): an
// ancestor with several back-pointers (directories have one parent), and a
// Blocked answer to a walk that did not ask to block.
//
// Every guard taken on a failing path is dropped before the error returns,
// so the manager's reference counts fall back to where they were.
//
// Threading: runs inside the calling operation's task. No lock is held across
// a co_await: cached metadata is copied under its read lock and released
// before anything is awaited; the manager takes its own lock per call.
// Arguments are borrowed: await each call at once.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/delegation/guard.h"
#include "client/err/file_error.h"
#include "client/operations/permissions.h"
#include "client/service/tamsel_service.h"
#include "common/result.h"
#include "common/types/inode_id.h"
#include "common/types/unix_user.h"

namespace tamsel_client::operations {

// The walk's limit of ancestors per back-pointer chain.
inline constexpr std::size_t MAX_PATH_DEPTH = 40;

// What the checks read: the caches, the service for ancestors the cache does
// not hold, and the delegation table.
struct AccessContext {
  const cache::Cache& cache;
  const service::TamselService& service;
  delegation::DelegationManager& delegation_manager;
  std::size_t max_path_depth = MAX_PATH_DEPTH;
};

using DelegationCheck = kelvane_common::Result<delegation::DelegationCheckResult, err::FileError>;

// The covering delegation of the inode behind `inode`, looked for as the file
// comment describes.
[[nodiscard]] asio::awaitable<DelegationCheck> check_for_delegation_on_inode_path(const AccessContext& context,
                                                                                 const cache::InodeMetadataRef& inode,
                                                                                 bool block_new_delegations);

// The mode-bit rule, and for a write mask without `skip_delegation_check`
// also the covering delegation: Delegated with its guard, or ReadOnly when
// there is none. A mask of 0 is NoDelegation (granted, no guard).
[[nodiscard]] asio::awaitable<DelegationCheck> evaluate_permissions_on_snapshot(
    const AccessContext& context, const cache::InodeMetadataRef& inode, std::uint16_t mask,
    std::optional<kelvane_common::types::UnixUserV1> user, bool skip_delegation_check);

// `checkAccess`: the mask cut to 16 bits, judged by the mode bits alone.
[[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> check_access(
    const AccessContext& context, kelvane_common::types::InodeIdV1 inode, std::uint32_t mask,
    std::optional<kelvane_common::types::UnixUserV1> user);

}  // namespace tamsel_client::operations
