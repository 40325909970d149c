#include "client/operations/access.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client/operations/attributes.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {

using delegation::DelegationCheckResult;
using delegation::DelegationGuard;
using kelvane_common::types::InodeIdV1;

err::FileError file_error(err::FileError::Kind kind) { return err::FileError(kind); }

// What the walk needs of one inode, copied under the value's read lock.
struct WalkStep {
  vfs::OwnerMode owner_mode = vfs::OwnerMode::Normal;
  std::vector<vfs::InodeBackpointer> backpointers;
};

WalkStep walk_step_of(const cache::InodeMetadataRef& ref) {
  auto value = ref.read();
  return WalkStep{value->attributes.owner_mode, value->attributes.backpointers};
}

// A guard on a delegation above `start` covers it only where it was found
// (DelegationGuard::found_at_moves); the inode's own and the root's cover it
// wherever it goes.
DelegationGuard placed(DelegationGuard guard, InodeIdV1 start, std::uint64_t moves) {
  if (guard.inode_id() != start && !guard.inode_id().is_root()) guard.note_found_above(moves);
  return guard;
}

// Asked to try again because a delegation on the path (or every one) is
// being checked in, the walk first waits for that checkin to end: the
// server's road must not overtake the local changes it still commits, and a
// retry at once would only find it again.
asio::awaitable<DelegationCheck> block_or_nothing(delegation::DelegationManager& manager, bool block_new_delegations,
                                                  const std::vector<InodeIdV1>& block_set, InodeIdV1 start,
                                                  std::uint64_t moves) {
  if (!block_new_delegations) co_return DelegationCheckResult::no_delegation();
  auto blocked = manager.try_block_new_delegations(block_set);
  if (blocked && blocked->kind() == DelegationCheckResult::Kind::Delegated) {
    // One of the walked inodes turned Active meanwhile.
    auto guard = std::move(*blocked).get_guard();
    co_return DelegationCheckResult::delegated(placed(std::move(*guard), start, moves));
  }
  if (blocked || blocked.error().kind() != err::FileError::Kind::ReadInconsistencyTryAgain) co_return blocked;
  if (auto checkin_end = manager.checkin_end_wait(block_set)) {
    KELVANE_LOG_DEBUG(ACCESS_LOG_TARGET, "Waiting for a checkin on the path to end before the server's road");
    co_await checkin_end->wait();
  }
  co_return blocked;
}

}  // namespace

asio::awaitable<DelegationCheck> check_for_delegation_on_inode_path(const AccessContext& context,
                                                                   const cache::InodeMetadataRef& inode,
                                                                   bool block_new_delegations) {
  auto& manager = context.delegation_manager;
  // Read before anything of the inode's place (the path lookup included):
  // a path walked across a move is not remembered, and a guard found above
  // the inode covers it only until the next move.
  const std::uint64_t moves = manager.path_moves();
  // A whole-disk delegation covers every inode: no walk.
  if (auto guard = manager.try_get_delegation_guard(InodeIdV1::ROOT)) {
    co_return DelegationCheckResult::delegated(std::move(*guard));
  }
  const InodeIdV1 start = inode.key();
  if (start.is_root()) {
    co_return co_await block_or_nothing(manager, block_new_delegations, std::vector<InodeIdV1>{InodeIdV1::ROOT},
                                        start, moves);
  }
  // The inode's own delegation, or the one the path lookup remembers.
  if (auto guard = manager.try_get_delegation_guard(start)) {
    co_return DelegationCheckResult::delegated(placed(std::move(*guard), start, moves));
  }

  const std::vector<vfs::InodeBackpointer> backpointers = walk_step_of(inode).backpointers;
  if (backpointers.empty()) {
    KELVANE_LOG_WARN(ACCESS_LOG_TARGET, "Orphaned inode {:?} has no backpointers", start);
    co_return kelvane_common::fail(file_error(err::FileError::Kind::StaleFileHandle));
  }

  // The inode itself and the root belong to the path too: a delegation of
  // either that is being checked in (or checked out) decides as an
  // ancestor's does.
  std::vector<InodeIdV1> block_set;
  if (block_new_delegations) block_set.push_back(start);
  for (const auto& backpointer : backpointers) {
    std::vector<InodeIdV1> path{start};
    InodeIdV1 current = backpointer.parent_inode_id;
    for (std::size_t depth = 0;; ++depth) {
      if (depth >= context.max_path_depth) {
        KELVANE_LOG_WARN(ACCESS_LOG_TARGET, "Max path depth ({}) exceeded while checking delegations for inode {:?}",
                         context.max_path_depth, start);
        break;
      }
      if (auto guard = manager.try_get_delegation_guard(current)) {
        manager.try_cache_delegation_path(path, *guard, moves);
        co_return DelegationCheckResult::delegated(placed(std::move(*guard), start, moves));
      }
      // The root was asked first.
      if (current.is_root()) break;
      if (block_new_delegations && std::find(block_set.begin(), block_set.end(), current) == block_set.end()) {
        block_set.push_back(current);
      }
      path.push_back(current);

      WalkStep step;
      {
        auto loaded = co_await get_or_load_attributes(context.cache, context.service, current, std::nullopt);
        if (!loaded) {
          KELVANE_LOG_WARN(ACCESS_LOG_TARGET, "Failed to get attributes for inode {:?}: {:?}", current, loaded.error());
          break;
        }
        step = walk_step_of(*loaded);
      }
      if (step.owner_mode == vfs::OwnerMode::Server) {
        KELVANE_LOG_DEBUG(ACCESS_LOG_TARGET, "Stopping delegation traversal at server-owned inode {:?}", current);
        break;
      }
      if (step.backpointers.empty()) {
        KELVANE_LOG_WARN(ACCESS_LOG_TARGET, "Orphaned inode {:?} has no backpointers", current);
        break;
      }
      KELVANE_ENSURE(step.backpointers.size() == 1,
                     "assertion `left == right` failed: Intermediate inode {:?} has multiple "
                     "backpointers\n  left: {}\n right: 1",
                     current, step.backpointers.size());
      current = step.backpointers.front().parent_inode_id;
    }
  }
  if (block_new_delegations) block_set.push_back(InodeIdV1::ROOT);
  co_return co_await block_or_nothing(manager, block_new_delegations, block_set, start, moves);
}

asio::awaitable<DelegationCheck> evaluate_permissions_on_snapshot(const AccessContext& context,
                                                                 const cache::InodeMetadataRef& inode,
                                                                 std::uint16_t mask,
                                                                 std::optional<kelvane_common::types::UnixUserV1> user,
                                                                 bool skip_delegation_check) {
  const vfs::InodeAttributes attributes = inode.read()->attributes;
  if (mask == 0) co_return DelegationCheckResult::no_delegation();

  if ((mask & ACCESS_WRITE) != 0 && !skip_delegation_check) {
    auto walked = co_await check_for_delegation_on_inode_path(context, inode, false);
    if (!walked) co_return kelvane_common::fail(std::move(walked).error());
    switch (walked->kind()) {
      case DelegationCheckResult::Kind::Delegated: {
        auto granted = evaluate_permissions_without_delegations(mask, attributes, user);
        // A refusal drops the guard with `walked`.
        if (!granted) co_return kelvane_common::fail(std::move(granted).error());
        co_return std::move(walked);
      }
      case DelegationCheckResult::Kind::NoDelegation:
        co_return kelvane_common::fail(file_error(err::FileError::Kind::ReadOnly));
      case DelegationCheckResult::Kind::Blocked:
        kelvane_common::error::broken_invariant(
            "internal error: entered unreachable code: We did not request that delegations be blocked.");
    }
  }

  auto granted = evaluate_permissions_without_delegations(mask, attributes, user);
  if (!granted) co_return kelvane_common::fail(std::move(granted).error());
  co_return DelegationCheckResult::no_delegation();
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> check_access(
    const AccessContext& context, kelvane_common::types::InodeIdV1 inode, std::uint32_t mask,
    std::optional<kelvane_common::types::UnixUserV1> user) {
  const auto mask16 = static_cast<std::uint16_t>(mask & 0xFFFF);
  auto loaded = co_await get_or_load_attributes(context.cache, context.service, inode, user);
  if (!loaded) co_return kelvane_common::fail(std::move(loaded).error());
  auto checked = co_await evaluate_permissions_on_snapshot(context, *loaded, mask16, user, true);
  if (!checked) co_return kelvane_common::fail(std::move(checked).error());
  co_return kelvane_common::Result<void, err::FileError>{};
}

}  // namespace tamsel_client::operations
