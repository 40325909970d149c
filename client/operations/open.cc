// Opening and releasing files.
//
// A handle holds no delegation guard: reads and writes take their own. What
// a handle remembers is whether its open had to check the inode out, so that
// the release of the last writer gives the delegation back (after the
// changes made under it are committed: checkin waits for them), and the
// open-handle table remembers a file unlinked while open, which the release
// of its last handle deletes from where unlink moved it.

#include <cstdint>
#include <string_view>
#include <utility>

#include "client/operations/file_system.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {
constexpr std::string_view LOG_TARGET = "tamsel_client::operations::open";
}  // namespace

using kelvane_common::fail;

asio::awaitable<kelvane_common::Result<OpenFileResult, err::FileError>> TamselFileSystem::open_file(
    InodeIdV1 inode, std::uint32_t flags, OptionalUser user) const {
  // The flags are the access mask as they stand; bits above 16 are not ours.
  const auto mask = static_cast<std::uint16_t>(flags & 0xffffu);
  auto attributes = co_await get_or_load_attributes(inode, user);
  if (!attributes) co_return fail(std::move(attributes).error());

  {
    // The result's guard (if any) goes at the end of this block: a handle
    // holds none.
    auto permitted = co_await evaluate_permissions_on_snapshot(*attributes, mask, user, false);
    if (permitted) co_return OpenFileResult{file_handles_->open_file(inode, mask, false), false};
    if (permitted.error().kind() != err::FileError::Kind::ReadOnly) co_return fail(std::move(permitted).error());
  }

  // A write open with no delegation on the path: take one on the inode. The
  // service judges the user; the mode bits are not looked at again.
  auto checked_out = co_await checkout(inode, false, user);
  if (!checked_out) co_return fail(std::move(checked_out).error());
  if (!delegation_manager_->try_get_delegation_guard(inode)) {
    // Gone already (force-removed, or given back by another release): the
    // open cannot promise that a write will find it.
    KELVANE_LOG_DEBUG(LOG_TARGET, "open_file: checkout of inode {:?} succeeded but could not find delegation", inode);
    co_return fail(err::FileError(err::FileError::Kind::ReadOnly));
  }
  co_return OpenFileResult{file_handles_->open_file(inode, mask, true), true};
}

asio::awaitable<kelvane_common::Result<void, err::FileError>> TamselFileSystem::release_file(InodeIdV1 inode,
                                                                                            handles::FileHandle handle,
                                                                                            OptionalUser user) const {
  auto cleanup = file_handles_->close_file(inode, handle);
  if (!cleanup) co_return fail(std::move(cleanup).error());
  if (*cleanup && (*cleanup)->deferred_unlink) {
    // The file was unlinked while open and moved aside; its last handle is
    // gone now. No user: the move already passed the permission check.
    const auto& hidden = *(*cleanup)->deferred_unlink;
    auto removed = co_await unlink_released(hidden.parent_inode_id, hidden.renamed_name, inode);
    if (!removed && removed.error().kind() == err::FileError::Kind::ReadOnly) {
      // No delegation covers the unlinked directory any more (the service
      // took back the one over this client's directory, for another
      // client's checkout below it, say). The release takes one on that
      // directory, as a write open takes one on its file: left there, the
      // file would outlive its last handle for good.
      KELVANE_LOG_DEBUG(LOG_TARGET, "release_file: no delegation covers {:?}; checking it out",
                        hidden.parent_inode_id);
      if (auto taken = co_await checkout(hidden.parent_inode_id, false, std::nullopt); taken) {
        removed = co_await unlink_released(hidden.parent_inode_id, hidden.renamed_name, inode);
      }
    }
    if (!removed) co_return fail(std::move(removed).error());
  }
  if (*cleanup && (*cleanup)->checkin) {
    if ((*cleanup)->deferred_unlink && !delegation_manager_->get_delegation_state(inode)) {
      // The deferred unlink took the last link: the file is gone, and its
      // delegation with it (unlink forgets it), so nothing is left to give
      // back. Its pending changes are committed with the unlink.
      KELVANE_LOG_DEBUG(LOG_TARGET, "release_file: inode {:?} was deleted with its delegation; no checkin", inode);
    } else if (auto returned = co_await checkin(inode, std::move(user)); !returned) {
      KELVANE_LOG_DEBUG(LOG_TARGET, "Failed to checkin: {:?}", returned.error());
      co_return fail(std::move(returned).error());
    }
  }
  (void)file_handles_->remove_if_last_handle(inode);
  co_return kelvane_common::Result<void, err::FileError>{};
}

}  // namespace tamsel_client::operations
