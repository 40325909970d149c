// Unlink: one name removed from a directory, in the caches at once, with one
// transaction queued for the next sync.
//
// The locks are those of the name's entry, the child's and the directory's
// attributes, plus, when the child may be an open file losing its last link,
// the entry of its hidden name in the unlinked directory. That entry is put
// in the cache (as the clean absence it is) before the locks are taken: the
// cache engines must not be entered while one of their values is locked, so
// under the locks it is only turned into the hidden link.
//
// An answer decided from the lookup before the locks (a refusal, or leaving
// a hidden name alone that is no longer the released file's) is given only
// once the name's entry, under its lock, still names what was found.
#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "client/locker/lock_set.h"
#include "client/fs_transaction/commands.h"
#include "client/operations/file_system.h"
#include "client/operations/permissions.h"
#include "client/fs_transaction/transaction.h"
#include "common/async/sleep.h"
#include "common/log/log.h"
#include "common/time/clock.h"

namespace tamsel_client::operations {

namespace {

using kelvane_common::fail;
using kelvane_common::Result;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using Kind = err::FileError::Kind;
using DirectoryEntryValue = cache::directory::DirectoryEntryValue;
using DirectoryEntryRef = cache::directory::DirectoryEntryCache::Ref;
using VoidResult = Result<void, err::FileError>;

constexpr const char* LOG_TARGET = "tamsel_client::operations::unlink";

std::uint64_t thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

void log_retry(std::uint64_t attempt) {
  KELVANE_LOG_DEBUG(LOG_TARGET, "unlink: read inconsistency detected (attempt {}), retrying...", attempt);
}

// Nanoseconds since the Unix epoch on the wall clock; 0 before it.
unsigned __int128 nanoseconds_since_epoch() {
  const auto since_epoch = kelvane_common::time::system_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u +
         static_cast<unsigned __int128>(rest.count());
}

}  // namespace

DirectoryEntryName TamselFileSystem::make_silly_rename_name_raw(InodeIdV1 inode) const {
  std::uint64_t random = 0;
  {
    auto source = silly_rename_random_.lock();
    random = *source ? (*source)() : thread_random();
  }
  return DirectoryEntryName(std::to_string(inode.value()) + "_" + decimal(nanoseconds_since_epoch()) + "_" +
                            std::to_string(random));
}

void TamselFileSystem::set_silly_rename_random_source(std::function<std::uint64_t()> source) {
  *silly_rename_random_.lock() = std::move(source);
}

asio::awaitable<VoidResult> TamselFileSystem::unlink(InodeIdV1 parent, DirectoryEntryName name,
                                                     OptionalUser user) const {
  if (auto valid = check_entry_name(name); !valid) co_return fail(std::move(valid).error());
  co_return co_await confirming_immutable_refusal([&] {
    return retry_on_read_inconsistency([&] { return unlink_inner(parent, name, user); }, log_retry);
  });
}

asio::awaitable<VoidResult> TamselFileSystem::unlink_released(InodeIdV1 parent, DirectoryEntryName name,
                                                              InodeIdV1 released) const {
  // Out of the client directory: a mark over it refuses this too, checked
  // with the service's list as any refusal is.
  co_return co_await confirming_immutable_refusal([&] {
    return retry_on_read_inconsistency([&] { return unlink_inner(parent, name, std::nullopt, released); },
                                       log_retry);
  });
}

asio::awaitable<VoidResult> TamselFileSystem::unlink_inner(InodeIdV1 parent, DirectoryEntryName name,
                                                           OptionalUser user,
                                                           std::optional<InodeIdV1> expected) const {
  KELVANE_LOG_TRACE(LOG_TARGET, "[UNLINK DEBUG] Starting unlink() for parent={}, name={:?}", parent, name);
  const cache::ServerReadTicket asked = cache_.begin_server_read();
  auto parent_ref = co_await get_or_load_attributes(parent, user);
  if (!parent_ref) co_return fail(std::move(parent_ref).error());
  auto checked = co_await evaluate_permissions_on_snapshot(*parent_ref, ACCESS_WRITE, user, false);
  if (!checked) co_return fail(std::move(checked).error());
  auto guard = std::move(*checked).get_guard();
  if (!guard) co_return fail(std::move(guard).error());
  // A delegation granted since the parent was loaded expired its attributes
  // in place; the change sends them back to the server, over what another
  // client may have changed before giving the delegation back. The attempt
  // starts over and loads them again.
  if (cache_.outdated_since(asked)) co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  co_return co_await unlink_skip_permissions(std::move(*parent_ref), std::move(name), std::move(*guard),
                                             std::move(user), expected);
}

asio::awaitable<VoidResult> TamselFileSystem::unlink_skip_permissions(cache::InodeMetadataRef parent_ref,
                                                                      DirectoryEntryName name,
                                                                      delegation::DelegationGuard guard,
                                                                      OptionalUser user,
                                                                      std::optional<InodeIdV1> expected) const {
  const InodeIdV1 parent = parent_ref.key();
  KELVANE_LOG_TRACE(LOG_TARGET, "[UNLINK DEBUG] Starting unlink_skip_permissions for parent={}, name={:?}", parent,
                    name);
  auto looked_up = co_await lookup_inode_skip_permissions(parent_ref, name, user);
  if (!looked_up) co_return fail(std::move(looked_up).error());

  const auto as_found = [&](auto answer) -> VoidResult {
    const std::array<const lookup::LookupResult*, 1> lookups = {&*looked_up};
    if (!lookup::lookups_still_hold(lookups)) return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
    return answer();
  };
  std::optional<cache::InodeMetadataRef> child_ref = looked_up->attributes();
  const InodeIdV1 child = child_ref ? child_ref->key() : InodeIdV1(0);
  // A hidden name that another inode took over (or that went) is not the
  // released file's any more. Should the name change hands again before the
  // locks are held, the check under them starts the attempt over.
  if (expected && child != *expected) {
    co_return as_found([&] {
      KELVANE_LOG_DEBUG(LOG_TARGET, "unlink: {:?} in {} no longer names inode {}; left alone", name, parent,
                        *expected);
      return VoidResult();
    });
  }
  // "." or a corrupt entry: the directory would have to lock itself twice
  // and lose its own link.
  if (child_ref && child == parent) {
    co_return as_found([&] {
      KELVANE_LOG_WARN(LOG_TARGET, "unlink: {:?} in {} resolves to the directory itself", name, parent);
      return fail(err::FileError(Kind::InvalidArguments));
    });
  }
  // Watched from before the emptiness is decided until it is checked again
  // under the directory's lock.
  std::optional<EmptinessWatches::Watch> emptiness;
  if (child_ref && child_ref->read()->inode_type == vfs::InodeType::Directory) {
    emptiness.emplace(emptiness_watches_.watch(child));
  }
  if (auto empty = co_await validate_directory_empty(looked_up->attributes(), user); !empty) {
    if (empty.error().kind() != Kind::DirectoryNotEmpty) co_return fail(std::move(empty).error());
    co_return as_found([&] { return fail(std::move(empty).error()); });
  }
  DirectoryEntryRef entry_ref = looked_up->entry().clone();
  if (!child_ref) co_return as_found([] { return fail(err::FileError(Kind::NoSuchFile)); });

  // The directory and the removed inode, as the service checks them (the
  // unlinked directory an open file moves into is walked with its place).
  auto ancestry = co_await immutable_ancestry({&parent_ref, &*child_ref});
  if (!ancestry) co_return fail(std::move(ancestry).error());

  // Every reference the transaction keeps is taken before the locks.
  std::optional<cache::InodeMetadataRef> child_for_transaction = child_ref->clone();
  std::optional<cache::InodeMetadataRef> parent_for_transaction = parent_ref.clone();
  // Only a file found open needs the unlinked directory: the unlink of any
  // other is decided by what the service checks for it.
  std::optional<HiddenPlace> hidden_place;
  bool may_hide = false;
  {
    auto child_value = child_ref->read();
    may_hide = child_value->inode_type == vfs::InodeType::File && child_value->attributes.nlink <= 1;
  }
  if (may_hide && file_handles_->has_open_file_handles(child)) {
    auto prepared = co_await prepare_hidden_place(child);
    if (!prepared) co_return fail(std::move(prepared).error());
    hidden_place.emplace(std::move(*prepared));
  }

  std::vector<locker::LockSet::Request> requests = {
      {"parent_attributes", locker::LockId::inode(parent)},
      {"child_attributes", locker::LockId::inode(child)},
      {"lookup_entry", locker::LockId::directory_entry(parent, name)},
  };
  if (hidden_place) {
    requests.push_back({"hidden_entry", locker::LockId::directory_entry(hidden_place->directory, hidden_place->name)});
  }
  auto locks = locker::LockSet::acquire(std::move(requests), [&](std::string_view lock_name, const locker::LockId&) {
    if (lock_name == "parent_attributes") return locker::LockValue::from_metadata(parent_ref);
    if (lock_name == "child_attributes") return locker::LockValue::from_metadata(*child_ref);
    if (lock_name == "lookup_entry") return locker::LockValue::from_directory_entry(entry_ref);
    if (lock_name == "hidden_entry") return locker::LockValue::from_directory_entry(hidden_place->entry);
    locker::unknown_lock_name();
  });
  auto& child_metadata = *locks.inode_metadata("child_attributes");
  auto& entry_value = *locks.directory_entry("lookup_entry");
  auto& parent_metadata = *locks.inode_metadata("parent_attributes");

  // The name may have changed hands while no lock was held.
  if (const auto* positive = entry_value.as_positive(); positive == nullptr || positive->inode_id != child) {
    co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  }
  // A name entered in the directory since it was found empty: decide again.
  if (emptiness && emptiness->entry_added()) co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));

  // Held until the change is queued (immutable.h).
  std::optional<ImmutableSubtrees::Hold> marks(std::in_place, immutable_subtrees_->hold());
  if (auto decided = ImmutableSubtrees::decide(*marks, *ancestry); !decided) co_return decided;

  const vfs::Timestamp now = vfs::Timestamp::now();
  const vfs::RequestNonce nonce = get_next_request_nonce();
  vfs::InodeAttributes changed = child_metadata.attributes;
  auto unlinked = changed.remove_link(parent, name, now);
  if (!unlinked) co_return fail(std::move(unlinked).error());
  const bool is_last_link = *unlinked;
  const vfs::InodeType child_type = child_metadata.inode_type;

  // Held until the change is queued (delegation_manager.h): a directory
  // moved since the walk may lie under another delegation now, and the
  // attempt walks again. A child that lives on (another link, or hidden)
  // changes place: that is a move, noted in a move's turn.
  const bool may_move = !is_last_link || (child_type == vfs::InodeType::File && hidden_place);
  std::optional<delegation::DelegationManager::PlaceTurn> places(
      std::in_place, may_move ? delegation_manager_->begin_moves() : delegation_manager_->hold_places());
  if (!places->covers(guard)) co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));

  bool hide = false;
  if (is_last_link && child_type == vfs::InodeType::File) {
    KELVANE_LOG_TRACE(LOG_TARGET, "[UNLINK DEBUG] About to check if file is open: {} --> {}", child,
                      file_handles_->debug_text());
    // Taken last among the checks that may refuse.
    auto hidden_here = hide_if_open(*marks, child, hidden_place, changed, now);
    if (!hidden_here) co_return fail(std::move(hidden_here).error());
    hide = *hidden_here;
  }

  child_metadata.attributes = changed;
  entry_value = DirectoryEntryValue::negative(cache::CacheValidity::dirty(nonce));
  parent_metadata.attributes.ctime = vfs::Timestamp::now();

  std::optional<FileSystemTransaction> transaction;
  if (hide) {
    auto& hidden_value = *locks.directory_entry("hidden_entry");
    hidden_value = DirectoryEntryValue::positive({hidden_place->name, child, cache::CacheValidity::dirty(nonce)});
    // Its attributes travel with the move; dirty keeps them from being
    // replaced by the server's older ones before the commit.
    child_metadata.mark_dirty(nonce);
    transaction.emplace(nonce, FileSystemCommand(rename::RenameEntry{
                                   .child_inode_id = child,
                                   .child_inode_type = child_type,
                                   .old_parent_id = parent,
                                   .old_name = name,
                                   .new_parent_id = hidden_place->directory,
                                   .new_name = hidden_place->name,
                                   .clobbered = std::nullopt,
                               }));
    transaction->add_attributes(std::move(*parent_for_transaction), parent_metadata.attributes);
    transaction->add_attributes(std::move(*child_for_transaction), child_metadata.attributes);
    transaction->add_sync_guard(std::move(guard));
  } else {
    transaction.emplace(nonce, FileSystemCommand(unlink::UnlinkInode{
                                   .inode_id = child,
                                   .inode_type = child_type,
                                   .parent_inode_id = parent,
                                   .name = name,
                                   .is_last_link = is_last_link,
                               }));
    if (!is_last_link) {
      child_metadata.mark_dirty(nonce);
      transaction->add_attributes(std::move(*child_for_transaction), child_metadata.attributes);
    }
    transaction->add_sync_guard(std::move(guard));
    if (is_last_link) {
      // Kept in the cache, as removed, until the commit drops it: were it
      // evicted before, a later call would load the server's attributes,
      // which still show it alive, and decide on them. Dirty at the
      // unlink's nonce (its attributes are not sent) for the same reason:
      // a server answer (a listing page a lookup brings along, say) may be
      // newer than what was cached of it, and must not replace the mark.
      child_metadata.is_deleted = true;
      child_metadata.mark_dirty(nonce);
      delegation_manager_->force_remove_delegation(child);
    }
  }
  // An inode that lives on (through another link, or hidden in the unlinked
  // directory) may have been found through the name it lost: it looks for
  // its delegation again from where it is now.
  if (!is_last_link || hide) delegation_manager_->forget_moved_path(*places, child, false);
  auto queued = transaction_scheduler_->queue_transaction(std::move(*transaction), std::nullopt);
  places.reset();
  marks.reset();
  locks.release();
  if (!queued) co_return fail(std::move(queued).error());
  co_return VoidResult();
}

}  // namespace tamsel_client::operations
