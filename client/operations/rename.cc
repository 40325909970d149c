// Rename: one name moved to another entry, in the same directory or across
// two, in the caches at once, with one transaction queued for the next sync.
//
// Everything that can refuse the change is decided before the first cached
// value changes: the names are checked again under the locks (a name that
// changed hands since the lookups makes the attempt start over), and the
// link updates are worked out on copies, so that a refusal leaves the caches
// as they were. An answer decided from the lookups before those locks (a
// refusal, or the success of a rename that has nothing to do) is given only
// once both names are seen, under their entries' locks, as they were found.
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/locker/lock_set.h"
#include "client/fs_transaction/commands.h"
#include "client/operations/file_system.h"
#include "client/operations/permissions.h"
#include "client/fs_transaction/transaction.h"
#include "common/async/sleep.h"
#include "common/log/log.h"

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

constexpr const char* LOG_TARGET = "tamsel_client::operations::rename";

// InvalidArguments carries no text: the reason goes to the log.
err::FileError invalid(std::string_view reason) {
  KELVANE_LOG_WARN(LOG_TARGET, "rename refused: {}", reason);
  return err::FileError(Kind::InvalidArguments);
}

// As rename(2): only a directory replaces a directory, and a directory
// replaces nothing else. Inode types never change, so what is decided on
// the looked-up inodes holds for the locked ones while they are the same.
std::optional<err::FileError> type_conflict(vfs::InodeType moved, vfs::InodeType replaced) {
  const bool moved_is_directory = moved == vfs::InodeType::Directory;
  const bool replaced_is_directory = replaced == vfs::InodeType::Directory;
  if (replaced_is_directory && !moved_is_directory) return err::FileError(Kind::IsADirectory);
  if (moved_is_directory && !replaced_is_directory) return err::FileError(Kind::NotDirectory);
  return std::nullopt;
}

}  // namespace

asio::awaitable<VoidResult> TamselFileSystem::rename(InodeIdV1 source_parent, DirectoryEntryName source_name,
                                                     InodeIdV1 destination_parent, DirectoryEntryName destination_name,
                                                     OptionalUser user) const {
  for (const DirectoryEntryName* name : {&source_name, &destination_name}) {
    if (auto valid = check_entry_name(*name); !valid) co_return fail(std::move(valid).error());
  }
  co_return co_await confirming_immutable_refusal([&] {
    return retry_on_read_inconsistency(
        [&] { return rename_inner(source_parent, source_name, destination_parent, destination_name, user); },
        [](std::uint64_t attempt) {
          KELVANE_LOG_DEBUG(LOG_TARGET, "rename: read inconsistency detected (attempt {}), retrying...", attempt);
        });
  });
}

asio::awaitable<VoidResult> TamselFileSystem::rename_inner(InodeIdV1 source_parent, DirectoryEntryName source_name,
                                                           InodeIdV1 destination_parent,
                                                           DirectoryEntryName destination_name,
                                                           OptionalUser user) const {
  const cache::ServerReadTicket asked = cache_.begin_server_read();
  auto source_ref = co_await get_or_load_attributes(source_parent, user);
  if (!source_ref) co_return fail(std::move(source_ref).error());
  auto destination_ref = co_await get_or_load_attributes(destination_parent, user);
  if (!destination_ref) co_return fail(std::move(destination_ref).error());

  auto source_checked = co_await evaluate_permissions_on_snapshot(*source_ref, ACCESS_WRITE, user, false);
  if (!source_checked) co_return fail(std::move(source_checked).error());
  auto source_guard = std::move(*source_checked).get_guard();
  if (!source_guard) co_return fail(std::move(source_guard).error());

  std::optional<delegation::DelegationGuard> destination_guard;
  if (destination_parent != source_parent) {
    auto checked = co_await evaluate_permissions_on_snapshot(*destination_ref, ACCESS_WRITE, user, false);
    if (!checked) co_return fail(std::move(checked).error());
    auto guard = std::move(*checked).get_guard();
    if (!guard) co_return fail(std::move(guard).error());
    destination_guard.emplace(std::move(*guard));
  }
  // A delegation granted since the parents were loaded expired their
  // attributes in place; the change sends them back to the server, over
  // what another client may have changed before giving the delegation back.
  // The attempt starts over and loads them again.
  if (cache_.outdated_since(asked)) co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  co_return co_await rename_skip_permissions(std::move(*source_ref), std::move(source_name),
                                             std::move(*destination_ref), std::move(destination_name),
                                             std::move(user), std::move(*source_guard), std::move(destination_guard));
}

asio::awaitable<VoidResult> TamselFileSystem::rename_skip_permissions(
    cache::InodeMetadataRef source_parent_ref, DirectoryEntryName source_name,
    cache::InodeMetadataRef destination_parent_ref, DirectoryEntryName destination_name, OptionalUser user,
    delegation::DelegationGuard source_guard, std::optional<delegation::DelegationGuard> destination_guard) const {
  const InodeIdV1 source_parent = source_parent_ref.key();
  const InodeIdV1 destination_parent = destination_parent_ref.key();
  const bool same_parent = source_parent == destination_parent;

  auto source_lookup = co_await lookup_inode_skip_permissions(source_parent_ref, source_name, user);
  if (!source_lookup) co_return fail(std::move(source_lookup).error());
  auto destination_lookup = co_await lookup_inode_skip_permissions(destination_parent_ref, destination_name, user);
  if (!destination_lookup) co_return fail(std::move(destination_lookup).error());
  // The two lookups saw their names at two moments: an answer drawn from
  // them alone is given only when one moment shows both as found. (Three
  // renames of one name onto one destination: one that found the source
  // before another moved it and the destination after would find one inode
  // under both names, and answer success for a move that never was its own.)
  const auto as_found = [&](auto answer) -> VoidResult {
    const std::array<const lookup::LookupResult*, 2> lookups = {&*source_lookup, &*destination_lookup};
    if (!lookup::lookups_still_hold(lookups)) return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
    return answer();
  };

  // Each of these would lock one inode twice (and detach the directory).
  const auto is_a_parent = [&](const std::optional<cache::InodeMetadataRef>& inode) {
    return inode && (inode->key() == source_parent || inode->key() == destination_parent);
  };
  if (is_a_parent(source_lookup->attributes()) || is_a_parent(destination_lookup->attributes())) {
    co_return as_found(
        [] { return fail(invalid("cannot rename a name that resolves to one of the two directories")); });
  }
  // Before the emptiness: a file onto a directory with entries is
  // IsADirectory, as the server says.
  if (auto moved = source_lookup->attributes(), replaced = destination_lookup->attributes();
      moved && replaced && moved->key() != replaced->key()) {
    const vfs::InodeType moved_type = moved->read()->inode_type;
    if (auto conflict = type_conflict(moved_type, replaced->read()->inode_type)) {
      co_return as_found([&] { return fail(*conflict); });
    }
  }
  // A replaced directory is watched from before its emptiness is decided
  // until that is checked again under its lock.
  std::optional<EmptinessWatches::Watch> emptiness;
  if (auto replaced = destination_lookup->attributes();
      replaced && replaced->read()->inode_type == vfs::InodeType::Directory) {
    emptiness.emplace(emptiness_watches_.watch(replaced->key()));
  }
  if (auto empty = co_await validate_directory_empty(destination_lookup->attributes(), user); !empty) {
    if (empty.error().kind() != Kind::DirectoryNotEmpty) co_return fail(std::move(empty).error());
    co_return as_found([&] { return fail(std::move(empty).error()); });
  }

  DirectoryEntryRef source_entry_ref = source_lookup->entry().clone();
  std::optional<cache::InodeMetadataRef> moved_ref = source_lookup->attributes();
  if (!moved_ref) co_return as_found([] { return fail(err::FileError(Kind::NoSuchFile)); });
  const InodeIdV1 moved = moved_ref->key();

  DirectoryEntryRef destination_entry_ref = destination_lookup->entry().clone();
  std::optional<cache::InodeMetadataRef> replaced_ref = destination_lookup->attributes();
  // One inode under both names (one name, or two links): nothing to do.
  if (replaced_ref && replaced_ref->key() == moved) co_return as_found([] { return VoidResult(); });

  // A replaced file that loses its last link while it is open moves into the
  // unlinked directory, as an unlinked one does (HiddenPlace).
  std::optional<HiddenPlace> hidden_place;
  if (replaced_ref) {
    bool may_hide = false;
    {
      auto replaced_value = replaced_ref->read();
      may_hide = replaced_value->inode_type == vfs::InodeType::File && replaced_value->attributes.nlink <= 1;
    }
    if (may_hide && file_handles_->has_open_file_handles(replaced_ref->key())) {
      auto prepared = co_await prepare_hidden_place(replaced_ref->key());
      if (!prepared) co_return fail(std::move(prepared).error());
      hidden_place.emplace(std::move(*prepared));
    }
  }

  // A directory moved below itself would cut its subtree off the root. The
  // destination's ancestry is walked all the way up: an ancestry that does
  // not reach the root (an ancestor without a parent, or a loop) cannot
  // show that the move is safe, so it is refused too. Only a directory
  // moved to another parent changes an ancestry, so such moves take turns
  // from before the walk until they are queued: two crossing moves (a into
  // b's subtree, b into a's) cannot both pass their walks.
  std::optional<kelvane_common::async::SemaphorePermit> directory_move_turn;
  if (!same_parent && moved_ref->read()->inode_type == vfs::InodeType::Directory) {
    auto turn = co_await directory_moves_.acquire(1);
    // Never closed: only an abandoned call goes without.
    if (!turn) throw std::system_error(turn.error());
    directory_move_turn.emplace(std::move(*turn));
    std::unordered_set<InodeIdV1> walked;
    for (InodeIdV1 ancestor = destination_parent; ancestor != InodeIdV1::ROOT;) {
      if (!walked.insert(ancestor).second) {
        co_return as_found([] { return fail(invalid("the destination's ancestry loops")); });
      }
      auto ancestor_ref = co_await get_or_load_attributes(ancestor, user);
      if (!ancestor_ref) co_return fail(std::move(ancestor_ref).error());
      std::optional<InodeIdV1> up;
      {
        auto value = ancestor_ref->read();
        if (!value->attributes.backpointers.empty()) up = value->attributes.backpointers.front().parent_inode_id;
      }
      if (!up) co_return as_found([] { return fail(invalid("an ancestor of the destination has no parent")); });
      if (*up == moved) co_return as_found([] { return fail(invalid("cannot move a directory below itself")); });
      ancestor = *up;
    }
  }

  // What the service holds against the marks at the commit: both
  // directories (no name moves into or out of a marked subtree), the moved
  // inode and the replaced one (neither is marked, nor named in a marked
  // subtree by another link); and the unlinked directory a replaced open
  // file moves into, walked with its place.
  auto ancestry = co_await immutable_ancestry(
      {&source_parent_ref, &destination_parent_ref, &*moved_ref, replaced_ref ? &*replaced_ref : nullptr});
  if (!ancestry) co_return fail(std::move(ancestry).error());

  // Every reference the transaction keeps is taken before the locks.
  std::optional<cache::InodeMetadataRef> source_parent_for_transaction = source_parent_ref.clone();
  std::optional<cache::InodeMetadataRef> destination_parent_for_transaction;
  if (!same_parent) destination_parent_for_transaction = destination_parent_ref.clone();
  std::optional<cache::InodeMetadataRef> moved_for_transaction = moved_ref->clone();
  std::optional<cache::InodeMetadataRef> replaced_for_transaction;
  if (replaced_ref) replaced_for_transaction = replaced_ref->clone();

  std::vector<locker::LockSet::Request> requests = {
      {"parent_attributes", locker::LockId::inode(source_parent)},
      {"maybe_new_parent_attributes",
       same_parent ? locker::LockId::nothing() : locker::LockId::inode(destination_parent)},
      {"source_attributes", locker::LockId::inode(moved)},
      {"maybe_destination_inode_metadata",
       replaced_ref ? locker::LockId::inode(replaced_ref->key()) : locker::LockId::nothing()},
      {"source_inode_entry", locker::LockId::directory_entry(source_parent, source_name)},
      {"destination_inode_entry", locker::LockId::directory_entry(destination_parent, destination_name)},
  };
  if (hidden_place) {
    requests.push_back({"hidden_entry", locker::LockId::directory_entry(hidden_place->directory, hidden_place->name)});
  }
  auto locks = locker::LockSet::acquire(
      std::move(requests),
      [&](std::string_view lock_name, const locker::LockId&) {
        if (lock_name == "parent_attributes") return locker::LockValue::from_metadata(source_parent_ref);
        if (lock_name == "maybe_new_parent_attributes") return locker::LockValue::from_metadata(destination_parent_ref);
        if (lock_name == "source_attributes") return locker::LockValue::from_metadata(*moved_ref);
        if (lock_name == "maybe_destination_inode_metadata") return locker::LockValue::from_metadata(*replaced_ref);
        if (lock_name == "source_inode_entry") return locker::LockValue::from_directory_entry(source_entry_ref);
        if (lock_name == "destination_inode_entry") {
          return locker::LockValue::from_directory_entry(destination_entry_ref);
        }
        if (lock_name == "hidden_entry") return locker::LockValue::from_directory_entry(hidden_place->entry);
        locker::unknown_lock_name();
      });
  auto& source_parent_metadata = *locks.inode_metadata("parent_attributes");
  auto* destination_parent_guard = locks.optional_inode_metadata("maybe_new_parent_attributes");
  auto& moved_metadata = *locks.inode_metadata("source_attributes");
  auto* replaced_guard = locks.optional_inode_metadata("maybe_destination_inode_metadata");
  auto& source_entry = *locks.directory_entry("source_inode_entry");
  auto& destination_entry = *locks.directory_entry("destination_inode_entry");

  const auto* source_positive = source_entry.as_positive();
  if (source_positive == nullptr) co_return fail(err::FileError(Kind::NoSuchFile));
  if (source_positive->inode_id != moved) co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  // A destination that appeared, changed hands or went since the lookup:
  // its attributes are not the ones locked, and the inode it named was
  // walked for the marks as the one replaced.
  const auto* destination_positive = destination_entry.as_positive();
  const bool destination_as_found =
      destination_positive == nullptr
          ? replaced_guard == nullptr
          : replaced_guard != nullptr && destination_positive->inode_id == replaced_ref->key();
  if (!destination_as_found) co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  if (destination_positive != nullptr) {
    if (auto conflict = type_conflict(moved_metadata.inode_type, (**replaced_guard).inode_type)) {
      co_return fail(*conflict);
    }
  }
  // A name entered in the replaced directory since it was found empty.
  if (emptiness && emptiness->entry_added()) co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  // A destination directory removed since it was loaded takes no new names;
  // anything but a directory takes none at all.
  if (const cache::InodeMetadata& destination_directory =
          destination_parent_guard != nullptr ? **destination_parent_guard : source_parent_metadata;
      destination_directory.inode_type != vfs::InodeType::Directory) {
    co_return fail(err::FileError(Kind::NotDirectory));
  } else if (destination_directory.attributes.nlink == 0 || destination_directory.is_deleted) {
    co_return fail(err::FileError(Kind::NoSuchFile));
  }

  // Held until the change is queued (immutable.h).
  std::optional<ImmutableSubtrees::Hold> marks(std::in_place, immutable_subtrees_->hold());
  if (auto decided = ImmutableSubtrees::decide(*marks, *ancestry); !decided) co_return decided;
  // Held until the change is queued (delegation_manager.h): a directory
  // moved since its walk may lie under another delegation now, and the
  // attempt walks again. What changes place here is noted in a move's turn.
  const bool moves = !same_parent || replaced_ref.has_value();
  std::optional<delegation::DelegationManager::PlaceTurn> places(
      std::in_place, moves ? delegation_manager_->begin_moves() : delegation_manager_->hold_places());
  if (!places->covers(source_guard) || (destination_guard && !places->covers(*destination_guard))) {
    co_return fail(err::FileError(Kind::ReadInconsistencyTryAgain));
  }

  const vfs::Timestamp now = vfs::Timestamp::now();

  std::optional<vfs::InodeAttributes> replaced_changed;
  bool replaced_is_final = false;
  if (destination_positive != nullptr) {
    replaced_changed = (**replaced_guard).attributes;
    auto unlinked = replaced_changed->remove_link(destination_parent, destination_name, now);
    if (!unlinked) co_return fail(std::move(unlinked).error());
    replaced_is_final = *unlinked;
  }
  vfs::InodeAttributes moved_changed = moved_metadata.attributes;
  if (auto unlinked = moved_changed.remove_link(source_parent, source_name, now); !unlinked) {
    co_return fail(std::move(unlinked).error());
  }
  if (auto linked = moved_changed.add_link(destination_parent, destination_name, now); !linked) {
    co_return fail(std::move(linked).error());
  }

  // A replaced file losing its last link while open moves to its hidden name
  // first, in a transaction of its own ordered before the rename (on the
  // destination's entry and directory); the rename then replaces nothing.
  bool hide = false;
  if (replaced_is_final && (**replaced_guard).inode_type == vfs::InodeType::File) {
    // The last step that decides, as in unlink: once released, the file is
    // replaced outright.
    auto hidden_here = hide_if_open(*marks, replaced_ref->key(), hidden_place, *replaced_changed, now);
    if (!hidden_here) co_return fail(std::move(hidden_here).error());
    hide = *hidden_here;
    if (hide) replaced_is_final = false;
  }

  // Nothing below refuses.
  std::optional<vfs::RequestNonce> hide_nonce;
  if (hide) hide_nonce = get_next_request_nonce();
  // Drawn after the hidden move's: the destination entry's mark from that
  // commit must not clean the rename's newer change.
  const vfs::RequestNonce nonce = get_next_request_nonce();
  FileSystemTransaction transaction = FileSystemTransaction::empty(nonce);
  if (hide) {
    auto& replaced = **replaced_guard;
    const InodeIdV1 replaced_id = replaced_ref->key();
    replaced.mark_dirty(*hide_nonce);
    replaced.attributes = std::move(*replaced_changed);
    *locks.directory_entry("hidden_entry") =
        DirectoryEntryValue::positive({hidden_place->name, replaced_id, cache::CacheValidity::dirty(*hide_nonce)});
    // Without a guard of its own: the rename after it holds the directory's
    // delegation until it is committed, and with it this move.
    FileSystemTransaction hidden_move(*hide_nonce, FileSystemCommand(rename::RenameEntry{
                                                       .child_inode_id = replaced_id,
                                                       .child_inode_type = replaced.inode_type,
                                                       .old_parent_id = destination_parent,
                                                       .old_name = destination_name,
                                                       .new_parent_id = hidden_place->directory,
                                                       .new_name = hidden_place->name,
                                                       .clobbered = std::nullopt,
                                                   }));
    hidden_move.add_attributes(std::move(*replaced_for_transaction), replaced.attributes);
    auto queued = transaction_scheduler_->queue_transaction(std::move(hidden_move), std::nullopt);
    if (!queued) co_return fail(std::move(queued).error());
    replaced_changed.reset();
  }

  std::optional<rename::ClobberedInodeDetails> clobbered;
  if (replaced_changed) {
    auto& replaced = **replaced_guard;
    replaced.mark_dirty(nonce);
    replaced.attributes = std::move(*replaced_changed);
    if (replaced_is_final) {
      replaced.is_deleted = true;
    } else {
      transaction.add_attributes(std::move(*replaced_for_transaction), replaced.attributes);
    }
    clobbered = rename::ClobberedInodeDetails{
        .inode_id = destination_positive->inode_id,
        .inode_type = replaced.inode_type,
        .is_final_link = replaced_is_final,
    };
  }

  moved_metadata.mark_dirty(nonce);
  moved_metadata.attributes = std::move(moved_changed);
  const vfs::InodeType moved_type = moved_metadata.inode_type;
  source_entry = DirectoryEntryValue::negative(cache::CacheValidity::dirty(nonce));
  destination_entry =
      DirectoryEntryValue::positive({destination_name, moved, cache::CacheValidity::dirty(nonce)});
  emptiness_watches_.note_entry_added(destination_parent);

  source_parent_metadata.mark_dirty(nonce);
  source_parent_metadata.attributes.ctime = now;
  source_parent_metadata.attributes.mtime = now;
  transaction.add_attributes(std::move(*source_parent_for_transaction), source_parent_metadata.attributes);
  if (destination_parent_guard != nullptr) {
    auto& destination_parent_metadata = **destination_parent_guard;
    destination_parent_metadata.mark_dirty(nonce);
    destination_parent_metadata.attributes.ctime = now;
    destination_parent_metadata.attributes.mtime = now;
    transaction.add_attributes(std::move(*destination_parent_for_transaction),
                               destination_parent_metadata.attributes);
  }
  transaction.add_attributes(std::move(*moved_for_transaction), moved_metadata.attributes);

  transaction.set_command(FileSystemCommand(rename::RenameEntry{
      .child_inode_id = moved,
      .child_inode_type = moved_type,
      .old_parent_id = source_parent,
      .old_name = source_name,
      .new_parent_id = destination_parent,
      .new_name = destination_name,
      .clobbered = clobbered,
  }));
  transaction.add_sync_guard(std::move(source_guard));
  if (destination_guard) transaction.add_sync_guard(std::move(*destination_guard));

  // A replaced inode whose last link went is removed as an unlinked one is:
  // any delegation held on it, and the cached path that tied it to the
  // directory's delegation, go now, so that nothing more is accepted for it
  // under a delegation that no longer covers it.
  if (clobbered && clobbered->is_final_link) delegation_manager_->force_remove_delegation(clobbered->inode_id);
  // What hangs elsewhere now (the moved inode in another directory, with its
  // subtree when it is a directory; a replaced inode that keeps another link
  // or went to its hidden name) looks for its delegation again from its new
  // place. Dropped before the locks go, so that a change deciding after
  // them walks the new ancestry.
  if (!same_parent) {
    delegation_manager_->forget_moved_path(*places, moved, moved_type == vfs::InodeType::Directory);
  }
  if (replaced_ref && !(clobbered && clobbered->is_final_link)) {
    delegation_manager_->forget_moved_path(*places, replaced_ref->key(), false);
  }
  auto queued = transaction_scheduler_->queue_transaction(std::move(transaction), std::nullopt);
  places.reset();
  marks.reset();
  locks.release();
  if (!queued) co_return fail(std::move(queued).error());
  co_return VoidResult();
}

}  // namespace tamsel_client::operations
