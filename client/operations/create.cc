#include "client/operations/create.h"

#include <optional>
#include <utility>
#include <variant>

#include "client/locker/lock_set.h"
#include "client/fs_transaction/commands.h"
#include "client/operations/file_system.h"
#include "client/operations/permissions.h"
#include "client/fs_transaction/transaction.h"
#include "common/async/sleep.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/retry/retry_strategy.h"

namespace tamsel_client::operations {

void inherit_set_group_id(vfs::InodeAttributes& child, const vfs::InodeAttributes& parent) {
  if (child.inode_type != vfs::InodeType::Directory || (parent.mode & MODE_SET_GROUP_ID) == 0) return;
  child.gid = parent.gid;
  child.mode |= MODE_SET_GROUP_ID;
}

namespace {

using kelvane_common::fail;
using kelvane_common::Result;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using Kind = err::FileError::Kind;
using CreateResult = Result<CreatedInode, err::FileError>;
using DirectoryEntryValue = cache::directory::DirectoryEntryValue;
using DirectoryEntryRef = cache::directory::DirectoryEntryCache::Ref;
using OptionalUser = TamselFileSystem::OptionalUser;

template <typename InsertResult>
[[noreturn]] void unexpected_insert_of_new_inode(const InsertResult& inserted, InodeIdV1 inode) {
  using Insert = cache::AttributeCache::InsertResult;
  if (inserted.template is<Insert::Found>()) {
    kelvane_common::error::broken_invariant(
        "internal error: entered unreachable code: try_insert is being called with a new {} and should not return "
        "Found",
        inode);
  }
  if (inserted.template is<Insert::Replaced>()) {
    kelvane_common::error::broken_invariant(
        "internal error: entered unreachable code: try_insert is being called with a new {} and should not return "
        "Replaced",
        inode);
  }
  if (inserted.template is<Insert::OverwriteRejected>()) {
    kelvane_common::error::broken_invariant(
        "internal error: entered unreachable code: try_insert is being called with a new {} and should not return "
        "OverwriteRejected",
        inode);
  }
  kelvane_common::error::broken_invariant(
      "internal error: entered unreachable code: try_insert is being called with a cache reservation and should not "
      "return NoSpace");
}

// The directory entry of `name` the local road locks when the cache holds
// no valid one: what a lookup finds (from a fully listed or uncommitted
// parent without the server; else the server's answer, whose first in a
// directory brings a page of its listing along).
asio::awaitable<Result<DirectoryEntryRef, err::FileError>> looked_up_entry_for_create(
    const TamselFileSystem& fs, const cache::InodeMetadataRef& parent_ref, const DirectoryEntryName& name,
    OptionalUser user) {
  auto found = co_await fs.lookup_inode_skip_permissions(parent_ref, name, std::move(user));
  if (!found) co_return fail(std::move(found).error());
  co_return std::visit([](auto& result) { return std::move(result.entry); }, found->value());
}

// Removes the never-evictable metadata a failed local create installed. The
// first removal empties the unreferenced entry (which lists its slot), the
// second drops the now evictable, empty slot itself.
void forget_new_inode(const cache::Cache& cache, InodeIdV1 inode) {
  (void)cache.attribute_cache.remove(inode);
  (void)cache.attribute_cache.remove(inode);
}

// The local road's changes, with the covering delegation's guard.
asio::awaitable<CreateResult> create_skip_permissions(const TamselFileSystem& fs, cache::InodeMetadataRef parent_ref,
                                                      DirectoryEntryName name, vfs::InodeAttributes attributes,
                                                      OptionalUser user, delegation::DelegationGuard guard) {
  const auto& cache = fs.cache();
  const InodeIdV1 parent = parent_ref.key();
  // The cached entry when it is valid (the usual case in a directory this
  // client fills), without a lookup's frame.
  Result<DirectoryEntryRef, err::FileError> entry;
  if (auto cached = cache.dirent_cache.lookup(parent, name)) {
    entry = std::move(*cached);
  } else {
    entry = co_await looked_up_entry_for_create(fs, parent_ref, name, user);
  }
  if (!entry) co_return fail(std::move(entry).error());
  auto ancestry = co_await fs.immutable_ancestry(parent_ref);
  if (!ancestry) co_return fail(std::move(ancestry).error());

  const InodeIdV1 inode = co_await fs.inode_id_manager().get_new_inode_id();
  attributes.inode_id = inode;
  const vfs::InodeType inode_type = attributes.inode_type;

  auto reservation = co_await cache.attribute_cache.reserve_one(inode);
  std::optional<cache::InodeMetadataRef> child_ref;
  {
    cache::InodeMetadata metadata;
    metadata.inode_type = inode_type;
    metadata.attributes = attributes;
    metadata.validity = cache::CacheValidity::never_expires();
    metadata.is_deleted = false;
    metadata.known_to_server = false;
    auto inserted = cache.attribute_cache.try_insert(inode, std::move(metadata), std::move(reservation));
    if (!inserted.is<cache::AttributeCache::InsertResult::Inserted>()) unexpected_insert_of_new_inode(inserted, inode);
    child_ref = std::move(inserted).take_ref();
  }
  // Taken before the locks: a clone takes the engine lock, which must not be
  // taken while a value of the same engine is locked.
  std::optional<cache::InodeMetadataRef> transaction_ref = child_ref->clone();

  auto locks = locker::LockSet::acquire(
      {
          {"parent_attributes", locker::LockId::inode(parent)},
          {"lookup_entry", locker::LockId::directory_entry(parent, name)},
          {"child_attributes", locker::LockId::inode(inode)},
      },
      [&](std::string_view lock_name, const locker::LockId&) {
        if (lock_name == "parent_attributes") return locker::LockValue::from_metadata(parent_ref);
        if (lock_name == "lookup_entry") return locker::LockValue::from_directory_entry(*entry);
        if (lock_name == "child_attributes") return locker::LockValue::from_metadata(*child_ref);
        locker::unknown_lock_name();
      });

  auto& entry_value = *locks.directory_entry("lookup_entry");
  const auto& parent_metadata = *locks.inode_metadata("parent_attributes");
  // A parent removed since it was loaded (its unlink decided it was empty
  // and holds to that) takes no new names.
  const bool parent_removed = parent_metadata.attributes.nlink == 0 || parent_metadata.is_deleted;
  // Held until the change is queued (immutable.h).
  std::optional<ImmutableSubtrees::Hold> marks(std::in_place, fs.immutable_subtrees().hold());
  // Held until the change is queued: a parent moved since the walk may lie
  // under another delegation now, and the attempt walks again.
  std::optional<delegation::DelegationManager::PlaceTurn> places(std::in_place,
                                                                 fs.delegation_manager()->hold_places());
  Result<void, err::FileError> refused;
  if (parent_removed || entry_value.is_positive()) {
    refused = fail(err::FileError(parent_removed ? Kind::NoSuchFile : Kind::FileExists));
  } else if (refused = ImmutableSubtrees::decide(*marks, *ancestry); refused && !places->covers(guard)) {
    refused = fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  }
  if (!refused) {
    places.reset();
    marks.reset();
    locks.release();
    transaction_ref.reset();
    child_ref.reset();
    forget_new_inode(cache, inode);
    co_return fail(std::move(refused).error());
  }

  KELVANE_LOG_INFO(
      CREATE_LOG_TARGET,
      "create_skip_permissions: creating new inode {} for {:?} in parent {} (lookup returned EntryNotFound, "
      "inode_type={:?})",
      inode, name, parent, inode_type);
  const vfs::RequestNonce nonce = fs.get_next_request_nonce();
  entry_value = DirectoryEntryValue::positive({name, inode, cache::CacheValidity::dirty(nonce)});
  fs.emptiness_watches().note_entry_added(parent);

  auto& child = *locks.inode_metadata("child_attributes");
  KELVANE_ENSURE(child.attributes.nlink > 0, "assertion failed: child_attributes.attributes.nlink > 0");
  child.mark_dirty(nonce);

  FileSystemTransaction transaction =
      FileSystemTransaction(nonce, FileSystemCommand(link::LinkOperation{
                                       .parent_id = parent,
                                       .name = name,
                                       .target_inode_id = inode,
                                       .is_create = true,
                                       .inode_type = inode_type,
                                   }))
          .with_guard(std::move(guard));
  transaction.add_attributes(std::move(*transaction_ref), child.attributes);
  auto queued = fs.transaction_scheduler()->queue_transaction(std::move(transaction), std::nullopt);
  places.reset();
  marks.reset();
  locks.release();
  if (!queued) co_return fail(std::move(queued).error());
  co_return CreatedInode{inode, std::move(attributes)};
}

asio::awaitable<CreateResult> create_inner(const TamselFileSystem& fs, InodeIdV1 parent, DirectoryEntryName name,
                                           vfs::CreateInodeParams params, OptionalUser user) {
  vfs::InodeAttributes attributes = std::move(params).to_attributes(parent, name);
  std::optional<delegation::DelegationCheckResult> walked;
  std::optional<cache::InodeMetadataRef> parent_ref;
  const cache::ServerReadTicket asked = fs.cache().begin_server_read();
  {
    auto loaded = co_await fs.get_or_load_attributes(parent, user);
    if (!loaded) co_return fail(std::move(loaded).error());
    parent_ref.emplace(*std::move(loaded));
  }
  {
    auto parent_metadata = parent_ref->read();
    // The server refuses an entry in anything else; under a delegation the
    // refusal would come only at the commit.
    if (parent_metadata->inode_type != vfs::InodeType::Directory) co_return fail(err::FileError(Kind::NotDirectory));
    inherit_set_group_id(attributes, parent_metadata->attributes);
  }
  auto checked = co_await fs.check_for_delegation_on_inode_path(*parent_ref, true);
  if (!checked) co_return fail(std::move(checked).error());
  walked.emplace(std::move(*checked));
  switch (walked->kind()) {
    case delegation::DelegationCheckResult::Kind::Delegated: {
      auto guard = std::move(*walked).get_guard();
      if (!guard) co_return fail(std::move(guard).error());
      // A delegation granted since the parent was loaded expired its
      // attributes in place (its mode, its links): the attempt starts over
      // and loads them again.
      if (fs.cache().outdated_since(asked)) co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
      // The local road's permission check, on the parent the walk just
      // loaded, with the guard the walk took: the covering delegation stays
      // active while the guard is held, so walking the path again would
      // find the same one.
      {
        auto parent_metadata = parent_ref->read();
        auto granted = evaluate_permissions_without_delegations(ACCESS_WRITE, parent_metadata->attributes, user);
        if (!granted) co_return fail(std::move(granted).error());
      }
      co_return co_await create_skip_permissions(fs, *std::move(parent_ref), std::move(name), std::move(attributes),
                                                 std::move(user), *std::move(guard));
    }
    case delegation::DelegationCheckResult::Kind::Blocked: {
      // Held until the server's create has ended, so that no delegation is
      // granted on the walked path meanwhile; the parent's reference is not
      // needed on that road.
      parent_ref.reset();
      auto block_guard = std::move(*walked).into_block_guard();
      co_return co_await fs.conditional_create(parent, std::move(name), std::move(attributes), std::move(user));
    }
    case delegation::DelegationCheckResult::Kind::NoDelegation:
      break;
  }
  kelvane_common::error::broken_invariant(
      "internal error: entered unreachable code: We requested that new delegations be blocked, so it's not possible "
      "to return NoDelegation.");
}

}  // namespace

asio::awaitable<Result<CreatedInode, err::FileError>> TamselFileSystem::create(InodeIdV1 parent,
                                                                               DirectoryEntryName name,
                                                                               vfs::CreateInodeParams params,
                                                                               OptionalUser user) const {
  if (auto valid = check_entry_name(name); !valid) co_return fail(std::move(valid).error());
  if (params.symlink_target && params.symlink_target->size() > kelvane_common::types::MAX_SYMLINK_TARGET_LENGTH) {
    KELVANE_LOG_DEBUG(CREATE_LOG_TARGET, "create: refused a symbolic-link target of {} bytes",
                      params.symlink_target->size());
    co_return fail(err::FileError(Kind::InvalidArguments));
  }
  co_return co_await confirming_immutable_refusal([&] {
    return retry_on_read_inconsistency(
        [&] { return create_inner(*this, parent, name, params, user); },
        [](std::uint64_t attempt) {
          KELVANE_LOG_DEBUG(CREATE_LOG_TARGET, "create: read inconsistency detected (attempt {}), retrying...",
                            attempt);
        });
  });
}

asio::awaitable<Result<CreatedInode, err::FileError>> TamselFileSystem::conditional_create(
    InodeIdV1 parent, DirectoryEntryName name, vfs::InodeAttributes attributes, OptionalUser user) const {
  if (auto valid = check_entry_name(name); !valid) co_return fail(std::move(valid).error());
  {
    auto parent_ref = co_await get_or_load_attributes(parent, user);
    if (!parent_ref) co_return fail(std::move(parent_ref).error());
    const vfs::InodeAttributes parent_attributes = parent_ref->read()->attributes;
    if (auto allowed = evaluate_permissions_without_delegations(ACCESS_WRITE, parent_attributes, user); !allowed) {
      co_return fail(std::move(allowed).error());
    }
  }

  const auto& dirents = cache_.dirent_cache;
  auto entry_reservation = co_await dirents.reserve_entry(parent, name);
  auto placeholder = DirectoryEntryValue::negative(cache::CacheValidity::clean(cache_.expiry, std::nullopt));
  auto entry = dirents.get_or_insert(parent, name, std::move(placeholder), std::move(entry_reservation));
  if (!entry) {
    kelvane_common::error::broken_invariant("internal error: entered unreachable code: get_or_insert cannot return None");
  }
  if (entry->read()->is_positive()) co_return fail(err::FileError(Kind::FileExists));

  const InodeIdV1 inode = co_await inode_id_manager_.get_new_inode_id();
  attributes.inode_id = inode;
  auto created = co_await service_->conditional_create(parent, name, inode, attributes, user);
  if (!created) {
    // The placeholder is no answer of the server's: after a refusal (the
    // name is taken, say) a later create under a delegation must not take it
    // for a free name. Only a clean entry is expired; a local change's dirty
    // one stays.
    dirents.expire_entry(parent, name);
    co_return fail(std::move(created).error());
  }

  cache::InodeMetadata metadata;
  metadata.inode_type = attributes.inode_type;
  metadata.attributes = attributes;
  metadata.validity = cache::CacheValidity::clean(cache_.expiry, created->journal_nonce);
  metadata.is_deleted = false;
  metadata.known_to_server = true;

  auto attribute_reservation = co_await cache_.attribute_cache.reserve_one(inode);
  auto inserted =
      cache_.attribute_cache.get_or_try_insert_with(inode, std::move(attribute_reservation), [&] { return metadata; });
  using Insert = cache::AttributeCache::InsertResult;
  if (!inserted.is<Insert::Found>() && !inserted.is<Insert::Inserted>()) unexpected_insert_of_new_inode(inserted, inode);
  auto attribute_ref = *std::move(inserted).take_ref();

  {
    auto locks = locker::LockSet::acquire(
        {
            {"entry", locker::LockId::directory_entry(parent, name)},
            {"attribute", locker::LockId::inode(inode)},
        },
        [&](std::string_view lock_name, const locker::LockId&) {
          if (lock_name == "entry") return locker::LockValue::from_directory_entry(*entry);
          if (lock_name == "attribute") return locker::LockValue::from_metadata(attribute_ref);
          locker::unknown_lock_name();
        });
    *locks.directory_entry("entry") = DirectoryEntryValue::positive(
        {name, inode, cache::CacheValidity::clean(cache_.expiry, std::nullopt)});
    *locks.inode_metadata("attribute") = metadata;
  }

  for (const std::uint64_t issued : created->delegations_issued) {
    const InodeIdV1 delegated(issued);
    if (delegated != inode) {
      KELVANE_LOG_WARN(CREATE_LOG_TARGET,
                       "Server issued us a delegation for unrelated inode {} during conditional operation for inode {}",
                       delegated, inode);
      // Another client may have held it and changed what it covers, so, as
      // at a checkout's grant, nothing cached before may answer under it;
      // noted before it turns Active. Nothing is spared: this is not
      // expected, so what it costs does not matter.
      cache_.note_delegation_granted(delegated);
    }
    delegation_manager_->note_active_delegation_from_server(delegated);
  }
  co_return CreatedInode{inode, std::move(attributes)};
}

}  // namespace tamsel_client::operations
