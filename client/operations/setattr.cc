#include "client/operations/setattr.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/locker/lock_id.h"
#include "client/locker/lock_set.h"
#include "client/locker/lock_value.h"
#include "client/fs_transaction/commands.h"
#include "client/operations/file_system.h"
#include "client/fs_transaction/transaction.h"
#include "common/async/sleep.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/retry/retry_strategy.h"
#include "common/setattr/setattr.h"

namespace tamsel_client::operations {

namespace setattr {

namespace {

using kelvane_common::setattr::SetattrChange;
using kelvane_common::setattr::SetattrPermission;
using kelvane_common::setattr::SetattrTarget;
using kelvane_common::setattr::SetattrTimeChange;

SetattrTimeChange time_change_kind(const std::optional<TimeChange>& change) {
  if (!change) return SetattrTimeChange::Unchanged;
  return change->is_now() ? SetattrTimeChange::Now : SetattrTimeChange::Given;
}

// Applies a time change; true when the caller named the time itself.
bool apply_time(vfs::Timestamp& field, const std::optional<TimeChange>& change, vfs::Timestamp now) {
  if (!change) return false;
  field = change->given().value_or(now);
  return change->given().has_value();
}

std::string optional_id(const std::optional<std::uint32_t>& id) {
  return kelvane_common::debug::optional(id, [](std::uint32_t value) { return std::to_string(value); });
}

}  // namespace

kelvane_common::Result<std::optional<std::uint64_t>, err::FileError> apply_attribute_change(
    vfs::InodeAttributes& attributes, const AttributeChange& change, vfs::Timestamp now,
    const kelvane_common::types::UnixUserV1& caller) {
  using Kind = err::FileError::Kind;
  if (attributes.nlink == 0) return kelvane_common::fail(err::FileError(Kind::NoSuchFile));
  // Only a regular file has a size to change; the server would refuse the
  // commit, and a refused commit ends the connection.
  if (change.size && attributes.inode_type != vfs::InodeType::File) {
    return kelvane_common::fail(
        err::FileError(attributes.inode_type == vfs::InodeType::Directory ? Kind::IsADirectory : Kind::InvalidArguments));
  }

  const SetattrTarget before{attributes.uid, attributes.gid, attributes.mode, attributes.nlink};
  bool set_mode = false;
  std::optional<std::uint32_t> owner_before_update;
  std::optional<std::uint32_t> group_before_update;
  std::optional<std::uint64_t> truncate_up;

  if (change.mode) {
    attributes.mode = (attributes.mode & ~PERMISSION_BITS) | (*change.mode & PERMISSION_BITS);
    set_mode = true;
  }
  if (change.uid) {
    owner_before_update = attributes.uid;
    attributes.uid = *change.uid;
  }
  if (change.gid) {
    group_before_update = attributes.gid;
    attributes.gid = *change.gid;
  }
  if (change.size) {
    if (*change.size > attributes.size) {
      truncate_up = *change.size - attributes.size;
      KELVANE_LOG_TRACE(SETATTR_LOG_TARGET, "setattr: truncate up, zeroing from {} to {}", attributes.size,
                        *change.size);
    }
    attributes.size = *change.size;
    attributes.mtime = now;
  }
  bool set_client_time = apply_time(attributes.atime, change.atime, now);
  set_client_time = apply_time(attributes.mtime, change.mtime, now) || set_client_time;
  attributes.ctime = change.ctime.value_or(now);

  KELVANE_LOG_TRACE(SETATTR_LOG_TARGET,
                    "setattr: owner_before_update: {}, group_before_update: {}, set_mode: {}, "
                    "set_client_time: {}, user_context: {:?}, attributes_to_update: {:?}",
                    optional_id(owner_before_update), optional_id(group_before_update), set_mode, set_client_time,
                    caller, attributes);

  const SetattrChange requested{
      .size = change.size,
      .mode = change.mode,
      .uid = change.uid,
      .gid = change.gid,
      .atime = time_change_kind(change.atime),
      .mtime = time_change_kind(change.mtime),
  };
  switch (kelvane_common::setattr::validate_setattr_permissions(before, requested, caller.uid, caller.gid)) {
    case SetattrPermission::Unlinked:
      return kelvane_common::fail(err::FileError(Kind::NoSuchFile));
    case SetattrPermission::NotPermitted:
      return kelvane_common::fail(err::FileError(Kind::AttributeUpdateNotPermitted));
    case SetattrPermission::AccessDenied:
      return kelvane_common::fail(err::FileError(Kind::InsufficientPermissions));
    case SetattrPermission::Allowed:
      break;
  }

  if (set_mode && caller.uid != 0 && caller.gid != before.gid) attributes.mode &= ~SET_GROUP_ID_BIT;
  return truncate_up;
}

}  // namespace setattr

namespace {

using kelvane_common::Result;
using AttributesResult = Result<cache::InodeMetadataRef, err::FileError>;

}  // namespace

Result<std::optional<std::uint64_t>, err::FileError> TamselFileSystem::try_update_attributes(
    vfs::InodeAttributes& attributes, std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid,
    std::optional<std::uint32_t> gid, std::optional<std::uint64_t> size, std::optional<TimeChange> atime,
    std::optional<TimeChange> mtime, std::optional<vfs::Timestamp> ctime, vfs::Timestamp now,
    const kelvane_common::types::UnixUserV1& caller) {
  return setattr::apply_attribute_change(attributes,
                                         setattr::AttributeChange{
                                             .mode = mode,
                                             .uid = uid,
                                             .gid = gid,
                                             .size = size,
                                             .atime = atime,
                                             .mtime = mtime,
                                             .ctime = ctime,
                                         },
                                         now, caller);
}

asio::awaitable<AttributesResult> TamselFileSystem::setattr(
    InodeIdV1 inode, std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid,
    std::optional<std::uint32_t> gid, std::optional<std::uint64_t> size, std::optional<TimeChange> atime,
    std::optional<TimeChange> mtime, std::optional<vfs::Timestamp> ctime,
    kelvane_common::types::UnixUserV1 caller) const {
  if (size && *size > setattr::MAX_FILE_SIZE) {
    KELVANE_LOG_DEBUG(setattr::SETATTR_LOG_TARGET, "setattr: refused size {} of inode {}", *size, inode);
    co_return kelvane_common::fail(err::FileError(err::FileError::Kind::InvalidArguments));
  }
  co_return co_await confirming_immutable_refusal([&] {
    return retry_on_read_inconsistency(
        [&] { return setattr_inner(inode, mode, uid, gid, size, atime, mtime, ctime, caller); },
        [](std::uint64_t) {
          KELVANE_LOG_WARN(setattr::SETATTR_LOG_TARGET, "setattr: read inconsistency detected, retrying...");
        });
  });
}

asio::awaitable<AttributesResult> TamselFileSystem::setattr_inner(
    InodeIdV1 inode, std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid,
    std::optional<std::uint32_t> gid, std::optional<std::uint64_t> size, std::optional<TimeChange> atime,
    std::optional<TimeChange> mtime, std::optional<vfs::Timestamp> ctime,
    kelvane_common::types::UnixUserV1 caller) const {
  // A write in pieces is one change for a size or attribute change: this
  // one waits for it to end (write_gate.h).
  const WriteGates::Pass pass = co_await write_gates_.enter(inode);
  // The load runs without the caller: the permission rules of a change are
  // applied under the lock, on the attributes the change replaces.
  const cache::ServerReadTicket asked = cache_.begin_server_read();
  auto loaded = co_await get_or_load_attributes(inode, std::nullopt);
  if (!loaded) co_return kelvane_common::fail(std::move(loaded).error());
  cache::InodeMetadataRef attributes_ref = *std::move(loaded);

  // Every inode type gets a block-map entry, so that a change of any kind
  // finds one under the lock without waiting for cache room there.
  const auto& file_data = *cache_.file_data_cache;
  auto reservation = co_await file_data.reserve_ref(inode);
  auto data_ref = file_data.get_or_create_ref(inode, std::move(reservation));
  if (!data_ref) kelvane_common::error::broken_invariant("Cannot fail creating metadata ref");

  auto walked = co_await check_for_delegation_on_inode_path(attributes_ref, false);
  if (!walked) co_return kelvane_common::fail(std::move(walked).error());
  auto guard = std::move(*walked).get_guard();
  if (!guard) co_return kelvane_common::fail(std::move(guard).error());
  // A delegation covering the inode granted since the load expired the
  // attributes in place: the change (a size above all) would be decided on
  // what another client may have changed before giving the delegation back.
  // The attempt starts over and loads them again.
  if (cache_.outdated_since(asked, inode)) {
    co_return kelvane_common::fail(err::FileError(err::FileError::Kind::ReadInconsistencyTryAgain));
  }

  auto ancestry = co_await immutable_ancestry(attributes_ref);
  if (!ancestry) co_return kelvane_common::fail(std::move(ancestry).error());

  // Taken before the lock: a clone takes the attribute engine's lock, which
  // must not be taken under one of its values' locks.
  cache::InodeMetadataRef transaction_ref = attributes_ref.clone();

  // No co_await from here on: the attribute write lock is a blocking lock.
  auto locks = locker::LockSet::acquire({{setattr::INODE_METADATA_LOCK, locker::LockId::inode(inode)}},
                                        [&](std::string_view name, const locker::LockId&) {
                                          if (name != setattr::INODE_METADATA_LOCK) locker::unknown_lock_name();
                                          return locker::LockValue::from_metadata(attributes_ref);
                                        });
  auto& metadata = locks.inode_metadata(setattr::INODE_METADATA_LOCK);
  // Held until the change is queued (immutable.h); a mark added since the
  // walk makes the whole change try again.
  std::optional<ImmutableSubtrees::Hold> marks(std::in_place, immutable_subtrees_->hold());
  if (auto decided = ImmutableSubtrees::decide(*marks, *ancestry); !decided) {
    co_return kelvane_common::fail(std::move(decided).error());
  }
  // Held until the change is queued: an inode moved since the walk may lie
  // under another delegation now, and the attempt walks again.
  std::optional<delegation::DelegationManager::PlaceTurn> places(std::in_place, delegation_manager_->hold_places());
  if (!places->covers(*guard)) {
    co_return kelvane_common::fail(err::FileError(err::FileError::Kind::ReadInconsistencyTryAgain));
  }

  vfs::InodeAttributes updated = metadata->attributes;
  auto truncate_up =
      try_update_attributes(updated, mode, uid, gid, size, atime, mtime, ctime, vfs::Timestamp::now(), caller);
  if (!truncate_up) co_return kelvane_common::fail(std::move(truncate_up).error());

  metadata->attributes = updated;
  const vfs::RequestNonce nonce = get_next_request_nonce();
  metadata->mark_dirty(nonce);

  auto transaction = FileSystemTransaction::empty(nonce);
  if (size) {
    transaction.add_attributes_with_authoritative_size(std::move(transaction_ref), std::move(updated));
  } else {
    transaction.add_attributes(std::move(transaction_ref), std::move(updated));
  }

  const auto dirty = cache::CacheStatus::dirty(nonce);
  std::optional<cache::file::DataRef> handed_over;
  // A new size is shown to reads only once the change is queued: refused
  // there, it leaves the file's data before the hold goes.
  std::optional<cache::file::FileDataCache::ChangeHold> size_change;
  if (size) size_change.emplace(file_data, *data_ref);
  if (*truncate_up) {
    const std::uint64_t added = **truncate_up;
    // The added range reads as zeros; the commit sends it as a whiteout
    // taken from the cache, never as bytes of that length.
    size_change->deallocate(*size - added, added, *size, dirty);
    transaction.set_command(write::WriteFileData{.inode_id = inode, .data_len = added});
    handed_over = std::move(data_ref);
  } else if (size) {
    size_change->set_file_size(*size, dirty);
  }

  transaction.add_sync_guard(*std::move(guard));
  auto queued = transaction_scheduler_->queue_transaction(std::move(transaction), std::move(handed_over));
  size_change.reset();
  places.reset();
  marks.reset();
  locks.release();
  if (!queued) co_return kelvane_common::fail(std::move(queued).error());
  co_return attributes_ref;
}

}  // namespace tamsel_client::operations
