// TamselFileSystem: the one object through which every file-system operation
// of a connection runs.
//
// The connection builds exactly one, after the caches, the delegation
// manager, the network and the transaction scheduler, and holds it through a
// shared pointer; every operation task holds it too, and it is freed when
// the last of them lets go. It owns nothing that needs a background task:
//   - owned: its inode-id manager (on a second service handle, cloned at
//     construction), its service handle and its cache handle;
//   - shared with the rest of the client: the delegation manager, the
//     transaction scheduler, the table of open handles, the request-nonce
//     counter, the leaderless-reads flag and the client-directory cell (which
//     the connection handshake fills).
// Nothing in it changes after construction except through the interior locks
// of the shared objects.
//
// Request nonces order a change's transaction and its dirty cache entries:
// each changing operation draws one, the first of a connection is 1, and
// values strictly increase and never repeat.
//
// The building blocks of the operations (attribute loading, the permission
// checks and the delegation walk) live in attributes.h and access.h; the
// facade's methods run them over its own caches, service and delegation
// manager.
//
// Threading: every member is safe from any worker thread, many operations at
// once. The nonce counter and the client-directory cell are blocking locks,
// held only to copy or bump a value, never across a co_await. A coroutine
// method borrows the facade: its caller keeps it alive until the call ends.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/err/file_error.h"
#include "client/handles/file_handles.h"
#include "client/leaderless/leaderless.h"
#include "client/operations/access.h"
#include "client/operations/create.h"
#include "client/operations/directory.h"
#include "client/operations/emptiness_watch.h"
#include "client/operations/immutable.h"
#include "client/operations/inode_id.h"
#include "client/operations/lookup.h"
#include "client/operations/time_change.h"
#include "client/operations/write_gate.h"
#include "client/service/network/network_delegate.h"
#include "client/service/tamsel_service.h"
#include "client/transaction/scheduler.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/nonce.h"
#include "common/async/semaphore.h"
#include "common/async/sleep.h"
#include "common/error/broken_invariant.h"
#include "common/result.h"
#include "common/retry/retry_strategy.h"
#include "common/sync/blocking.h"
#include "common/types/inode_id.h"
#include "common/types/unix_user.h"

namespace tamsel_client::operations {

// The waits of lookup, create, rename, unlink and setattr between whole
// attempts that failed with ReadInconsistencyTryAgain: 1 ms each, without a
// limit (the inconsistencies waited out are races with another installer or
// an entry about to expire).
[[nodiscard]] const kelvane_common::retry::ExponentialBackoffStrategy& read_inconsistency_retry_policy();

// Runs `attempt` (a callable returning the awaitable of one attempt) until it
// ends other than with ReadInconsistencyTryAgain, waiting the policy's delay
// between attempts; `on_retry(n)` logs before the n-th retry (from 1). A
// cancelled wait throws its error. `attempt` may refer to the caller's
// locals: await the call at once.
template <typename Attempt, typename OnRetry>
auto retry_on_read_inconsistency(Attempt attempt, OnRetry on_retry) -> decltype(attempt()) {
  for (std::uint64_t n = 0;; ++n) {
    auto result = co_await attempt();
    if (result || result.error().kind() != err::FileError::Kind::ReadInconsistencyTryAgain) co_return result;
    const auto delay = read_inconsistency_retry_policy().next_delay(n, std::nullopt);
    KELVANE_ENSURE(delay.has_value(), "the read-inconsistency retry policy has no attempt limit");
    on_retry(n + 1);
    auto slept = co_await kelvane_common::async::sleep_for(*delay);
    if (!slept) throw std::system_error(slept.error());
  }
}

// Nothing when `name` can name a directory entry
// (DirectoryEntryName::is_valid_entry_name), else InvalidArguments. Every
// operation that takes a name from its caller asks this first, before
// anything is cached, queued or sent: the server refuses such a name, and a
// refused commit would end the connection.
[[nodiscard]] kelvane_common::Result<void, err::FileError> check_entry_name(
    const kelvane_common::types::DirectoryEntryName& name);

// The longest extended-attribute name asked for, in bytes.
inline constexpr std::size_t MAX_EXTENDED_ATTRIBUTE_NAME = 256;

// What open_file gives: the handle, and whether the open checked the inode
// out (its last write release checks it back in).
struct OpenFileResult {
  handles::FileHandle file_handle;
  bool needs_checkin = false;
  friend bool operator==(const OpenFileResult&, const OpenFileResult&) = default;
};

using RequestNonceCounter = kelvane_common::sync::blocking::Mutex<std::uint64_t>;
using ClientDirectory = service::network::ClientDirectory;

class TamselFileSystem : public std::enable_shared_from_this<TamselFileSystem> {
 public:
  using InodeIdV1 = kelvane_common::types::InodeIdV1;
  using OptionalUser = std::optional<kelvane_common::types::UnixUserV1>;

  // The facade over the given pieces, with an empty handle table, a nonce
  // counter at 0, an inode-id manager that has asked for nothing yet, and a
  // walk limit of MAX_PATH_DEPTH. `immutable_subtrees`: the registry the
  // network's handshakes learn into too.
  TamselFileSystem(cache::Cache cache, service::OwnedTamselServiceClient service,
                   std::shared_ptr<transaction::TransactionScheduler> transaction_scheduler,
                   std::shared_ptr<delegation::DelegationManager> delegation_manager,
                   leaderless::LeaderlessSender leaderless_reads, std::shared_ptr<ClientDirectory> client_directory,
                   std::shared_ptr<ImmutableSubtrees> immutable_subtrees = std::make_shared<ImmutableSubtrees>());
  TamselFileSystem(const TamselFileSystem&) = delete;
  TamselFileSystem& operator=(const TamselFileSystem&) = delete;

  // The same, shared.
  [[nodiscard]] static std::shared_ptr<TamselFileSystem> create(
      cache::Cache cache, service::OwnedTamselServiceClient service,
      std::shared_ptr<transaction::TransactionScheduler> transaction_scheduler,
      std::shared_ptr<delegation::DelegationManager> delegation_manager,
      leaderless::LeaderlessSender leaderless_reads, std::shared_ptr<ClientDirectory> client_directory,
      std::shared_ptr<ImmutableSubtrees> immutable_subtrees = std::make_shared<ImmutableSubtrees>());

  // The next request nonce: 1 first, then strictly increasing.
  [[nodiscard]] vfs::RequestNonce get_next_request_nonce() const;

  // Attribute loading and the permission checks (attributes.h, access.h).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>>
  get_or_load_attributes(InodeIdV1 inode, OptionalUser user) const;
  [[nodiscard]] kelvane_common::Result<void, err::FileError> evaluate_permissions_without_delegations(
      std::uint16_t mask, const vfs::InodeAttributes& attributes, const OptionalUser& user) const;
  [[nodiscard]] asio::awaitable<DelegationCheck> evaluate_permissions_on_snapshot(const cache::InodeMetadataRef& inode,
                                                                                  std::uint16_t mask, OptionalUser user,
                                                                                  bool skip_delegation_check) const;
  [[nodiscard]] asio::awaitable<DelegationCheck> check_for_delegation_on_inode_path(
      const cache::InodeMetadataRef& inode, bool block_new_delegations) const;
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> check_access(InodeIdV1 inode,
                                                                                          std::uint32_t mask,
                                                                                          OptionalUser user) const;

  // Commits every queued change, then has the service take back every
  // delegation this client holds (`checkin_all`); the count it reports. A
  // failed sync is returned and nothing is checked in.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::uint32_t, err::FileError>> close_session() const;

  // Prefetch (prefetch.cc).
  //
  // Warms the caches for `paths`, each resolved from the root without a
  // user (see prefetch.h); ends once every path has been dealt with, and
  // never fails: failures are logged and counted.
  [[nodiscard]] asio::awaitable<void> prefetch_paths(std::vector<std::string> paths) const;

  // Lookup and symbolic links (lookup.cc).
  //
  // The inode `name` denotes in `parent`, once the user may search `parent`
  // (mode bits only). Unknown names are EntryNotFound, not an error; a name
  // no directory can hold is InvalidArguments (check_entry_name); a parent
  // that is no directory is NotDirectory, on every path (the server's
  // answer, also for a parent only this client knows yet).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<lookup::LookupResult, err::FileError>> lookup_inode(
      InodeIdV1 parent, kelvane_common::types::DirectoryEntryName name, OptionalUser user) const;
  // The same without a permission check, in the directory whose cached
  // attributes `parent` holds; the caller keeps `parent` until it returns.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<lookup::LookupResult, err::FileError>>
  lookup_inode_skip_permissions(const cache::InodeMetadataRef& parent, kelvane_common::types::DirectoryEntryName name,
                                OptionalUser user) const;
  // The target of a symbolic link the user may read; anything else, or a
  // link without a target, is InvalidArguments.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::string, err::FileError>> readlink(InodeIdV1 inode,
                                                                                           OptionalUser user) const;
  // The inode `path` names from `start`, links followed, every lookup and
  // link read made for the user (resolve.cc).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<InodeIdV1, err::FileError>> resolve_path(InodeIdV1 start,
                                                                                              std::string path,
                                                                                              OptionalUser user) const;

  // Reading file data (read.cc).
  // [offset, offset + requested_len) of a regular file: cached bytes (dirty
  // ones included) win, the rest comes from the service and is cached as
  // clean data with `source`; see read.h for the length rules.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<kelvane_common::bytes::chain::ChainBuffer, err::FileError>> read(
      InodeIdV1 inode, kelvane_common::types::FileOffset offset, std::uint64_t requested_len,
      cache::file::PopulationSource source, OptionalUser user) const;

  // Writing file data (write_data.cc).
  // Stores `data` at `offset` of a regular file under the delegation that
  // covers it: dirty pages, dirty attributes and one queued Write per piece
  // (write_data.h), nothing sent. `data` is borrowed: await the call at once.
  // The call holds the inode's write gate throughout, so the inode's other
  // writes and attribute changes land before or after all of it
  // (write_gate.h). No mode bits are checked (opening decided that). Errors:
  // the attribute load's and the walk's; ReadOnly without a delegation;
  // InvalidArguments when offset + length does not fit in 64 bits;
  // StaleFileHandle for a file whose last name went; ServerError for an
  // inode that is not a file; ImmutableSubtreeConflict inside a subtree
  // this client knows to be immutable. They come before any piece is
  // queued, except a refusal of a scheduler that has stopped committing,
  // and a removal or a mark that comes between two pieces.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> write(
      InodeIdV1 inode, kelvane_common::types::FileOffset offset, std::span<const std::byte> data,
      OptionalUser user) const;
  // The pieces of a write under `guard`, which the last piece's transaction
  // keeps until its commit. The caller holds the inode's write gate.
  // ReadInconsistencyTryAgain when the file, or a directory above it, moved
  // since the guard was found above it: the caller walks again.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> write_skip_permissions(
      const cache::InodeMetadataRef& inode, kelvane_common::types::FileOffset offset, std::span<const std::byte> data,
      delegation::DelegationGuard guard) const;
  // One piece (at most `max_write_pages` pages, `reservations` its pages) as
  // one locked step that nothing interrupts: type check, metadata update,
  // dirty insert and its queued transaction, carrying `guard` if given (it
  // is taken only when the piece is queued). `guard_found_at_moves`: the
  // write's guard's (DelegationGuard::found_at_moves), and `ancestry`: where
  // the file lay for the immutability check (ReadInconsistencyTryAgain when
  // either changed since: walk again).
  [[nodiscard]] kelvane_common::Result<void, err::FileError> queue_write_piece(
      const cache::InodeMetadataRef& inode, const cache::file::DataRef& data_ref, std::uint64_t start,
      std::span<const std::byte> data, std::vector<cache::file::DataReservation> reservations,
      std::optional<delegation::DelegationGuard>& guard, std::optional<std::uint64_t> guard_found_at_moves,
      const ImmutableSubtrees::Ancestry& ancestry) const;
  // Size, gap whiteout, times and the set-id bits of a write of [start, end)
  // at `nonce`; the caller holds `metadata`'s write lock and the file's
  // data under `data_change`.
  void update_metadata_on_write(const cache::file::FileDataCache::ChangeHold& data_change,
                                cache::InodeMetadata& metadata, std::uint64_t start, std::uint64_t end,
                                vfs::Timestamp now, vfs::RequestNonce nonce) const;

  // Changing attributes (setattr.cc).
  //
  // Changes the inode's mode, owner, group, size and times for `caller`
  // under a delegation on the inode or a directory above it (else
  // ReadOnly): the cached attributes become the new ones, dirty at a fresh
  // nonce, a size change reaches the cached file data, and one transaction
  // is queued for the next sync. The reference to the attribute entry, read
  // under its read lock for the new attributes. An attempt that meets a read
  // inconsistency is repeated every 1 ms. Absent values are unchanged, except
  // ctime, which becomes the time of the attempt. A size above
  // setattr::MAX_FILE_SIZE is InvalidArguments before anything is loaded.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>> setattr(
      InodeIdV1 inode, std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid,
      std::optional<std::uint32_t> gid, std::optional<std::uint64_t> size, std::optional<TimeChange> atime,
      std::optional<TimeChange> mtime, std::optional<vfs::Timestamp> ctime,
      kelvane_common::types::UnixUserV1 caller) const;
  // One attempt of `setattr`.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>> setattr_inner(
      InodeIdV1 inode, std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid,
      std::optional<std::uint32_t> gid, std::optional<std::uint64_t> size, std::optional<TimeChange> atime,
      std::optional<TimeChange> mtime, std::optional<vfs::Timestamp> ctime,
      kelvane_common::types::UnixUserV1 caller) const;
  // Applies the change to a working copy of the attributes at `now` and
  // checks it against the caller (setattr.h); the truncate-up amount.
  [[nodiscard]] static kelvane_common::Result<std::optional<std::uint64_t>, err::FileError> try_update_attributes(
      vfs::InodeAttributes& attributes, std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid,
      std::optional<std::uint32_t> gid, std::optional<std::uint64_t> size, std::optional<TimeChange> atime,
      std::optional<TimeChange> mtime, std::optional<vfs::Timestamp> ctime, vfs::Timestamp now,
      const kelvane_common::types::UnixUserV1& caller);

  // Checkout and checkin (checkout.cc).
  // Takes a delegation on `inode` from the service unless this client holds
  // one already; `force` takes it from another client. The service's
  // immutable subtrees are asked for beside the service's checkout and
  // learned before the delegation turns Active (a failed list is logged and
  // leaves the marks as they were).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> checkout(InodeIdV1 inode, bool force,
                                                                                      OptionalUser user) const;
  // Commits the changes queued for `inode`, waits for the operations holding
  // its delegation, then returns the delegation to the service.
  // InvalidArguments, with nothing changed, for the client directory: its
  // delegation came with the mount and stays (see checkout.cc).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> checkin(InodeIdV1 inode,
                                                                                     OptionalUser user) const;
  // Commits every queued change, has the service take back every delegation
  // this client holds, and forgets them (see checkout.h); the count the
  // service reports.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::uint32_t, err::FileError>> checkin_all() const;

  // Extended attributes (xattr.cc).
  //
  // The entry of attribute `name` of `inode` (its value absent when the
  // attribute does not exist), from the cache when it holds one, whatever
  // its age; else from the service (nothing is asked for an inode the
  // service does not know yet), cached as Clean. AttributeTooLong for a name
  // longer than MAX_EXTENDED_ATTRIBUTE_NAME bytes, before anything else.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<cache::ExtendedAttributeCache::Ref, err::FileError>>
  get_extended_attribute(InodeIdV1 inode, std::string name, OptionalUser user) const;
  // The names of the inode's attributes: the service's list (not asked for
  // an inode it does not know yet) with the cached entries laid over it, a
  // cached existing attribute added, a cached absent one taken out. Caches
  // nothing.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::set<std::string>, err::FileError>>
  list_extended_attributes(InodeIdV1 inode, OptionalUser user) const;

  // Immutable subtrees (immutable.cc).
  //
  // Has the service mark `inode`'s subtree immutable, then switches this
  // connection to leaderless reads (once; later calls leave the flag be).
  // No local check: the service decides. This client's changes inside the
  // subtree are refused from the call on (immutable.h), and those queued
  // before are committed first (a sync); a failed sync or mark leaves the
  // subtree as it was and is returned.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> set_immutable(InodeIdV1 inode) const;
  // Has the service clear the mark; leaderless reads stay as they are.
  // Changes inside the subtree are taken again once it succeeds.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> set_mutable(InodeIdV1 inode) const;
  // The service's immutable subtrees, in its order; this client learns them
  // (a mark it held that the list leaves out stops refusing).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::vector<InodeIdV1>, err::FileError>>
  list_immutable_subtrees() const;
  // Where a change of the inodes `touched` lies, for the decision under its
  // locks (immutable.h): each of them and every inode above it, along each
  // of its links, when this client holds a mark, else none; the error of
  // loading an ancestor's attributes. `touched` are the inodes the service
  // checks against the marks at the commit (a null one stands for none; a
  // rename touches four at most); the references must outlive the call
  // (await it at once). Held by value, so a change pays no allocation for
  // them when no mark is held.
  using TouchedInodes = std::array<const cache::InodeMetadataRef*, 4>;
  [[nodiscard]] asio::awaitable<kelvane_common::Result<ImmutableSubtrees::Ancestry, err::FileError>>
  immutable_ancestry(TouchedInodes touched) const;
  [[nodiscard]] asio::awaitable<kelvane_common::Result<ImmutableSubtrees::Ancestry, err::FileError>>
  immutable_ancestry(const cache::InodeMetadataRef& inode) const {
    return immutable_ancestry(TouchedInodes{&inode});
  }

  // Opening and releasing files (open.cc).
  //
  // A new file handle for `flags` (their low 16 bits are the access mask:
  // read 4, write 2, execute 1) once the user may use the inode so. A write
  // open that no delegation covers checks the inode out for the user
  // (the service decides; the mode bits are not looked at again), and the
  // result says so: its last write release checks the inode back in.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<OpenFileResult, err::FileError>> open_file(
      InodeIdV1 inode, std::uint32_t flags, OptionalUser user) const;
  // Gives a file handle back and does what its last close asks for: deletes
  // a file unlinked while open, returns a delegation its open checked out
  // (unless that deletion took the delegation with the file).
  // BadFileHandle for an inode without handles; an unknown handle number of
  // an open inode is no error.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> release_file(InodeIdV1 inode,
                                                                                          handles::FileHandle handle,
                                                                                          OptionalUser user) const;

  // Directory listing (directory.cc).
  //
  // A new directory handle for the inode, after a read check on its
  // attributes (no delegation needed; the inode's type is not checked).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<handles::FileHandle, err::FileError>> open_directory(
      InodeIdV1 inode, OptionalUser user) const;
  // One page of the handle's listing. Without a cursor: a fresh snapshot of
  // the directory (entry attributes loaded, entries whose inode is gone left
  // out) replaces the handle's one and the page starts at 0. With a cursor
  // text: the page is cut from the stored snapshot (InvalidArguments for a
  // text that does not decode or a handle that holds no snapshot).
  // BadFileHandle for an unknown inode or handle.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<readdir::DirectoryPage, err::FileError>> list_directory(
      InodeIdV1 inode, handles::FileHandle handle, std::uint64_t limit, std::optional<std::string> cursor,
      OptionalUser user) const;
  // Gives the handle back with its snapshot; BadFileHandle when unknown.
  [[nodiscard]] kelvane_common::Result<void, err::FileError> close_directory(InodeIdV1 inode,
                                                                             handles::FileHandle handle) const;
  // Whether the child a rename or unlink is about to replace or remove may
  // go: nothing when no entry was found (`child` empty), for a child that is
  // not a directory, and for an empty directory; DirectoryNotEmpty as soon
  // as the directory is known to hold one entry; or the synchronisation's
  // error.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> validate_directory_empty(
      std::optional<cache::InodeMetadataRef> child, OptionalUser user) const;

  // Create (create.cc).
  //
  // A new inode under `name` in `parent`: locally under a covering
  // delegation, else at the server (create.h). Refused before anything is
  // cached or sent: a bad name or a symbolic-link target over
  // MAX_SYMLINK_TARGET_LENGTH bytes (InvalidArguments), a parent that is no
  // directory (NotDirectory); a parent removed meanwhile is NoSuchFile.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<CreatedInode, err::FileError>> create(
      InodeIdV1 parent, kelvane_common::types::DirectoryEntryName name, vfs::CreateInodeParams params,
      OptionalUser user) const;
  // The server-checked create with new delegations' recording; one attempt.
  // `attributes` are complete; their inode id is replaced by a fresh one.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<CreatedInode, err::FileError>> conditional_create(
      InodeIdV1 parent, kelvane_common::types::DirectoryEntryName name, vfs::InodeAttributes attributes,
      OptionalUser user) const;

  // The unlinked directory (unlinked_directory.cc).
  //
  // The directory "unlinked" inside the client directory the last
  // connection handshake named, looked up and, when missing, created at the
  // server (0755, owned by uid 0 and gid 0). GenericFailure when no
  // handshake has named a client directory yet; nothing is changed then.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<InodeIdV1, err::FileError>> get_dangling_unlinks_directory()
      const;
  // The directory `name` in `parent`: looked up for `user`, else created at
  // the server (0755, 4096 bytes, 2 links, owned by the user's low 16 bits
  // of uid and gid, or 0 and 0). A create that finds the name taken looks
  // it up once more, past any cached absence: NoSuchFile when it is still
  // not found; no second create is made.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<InodeIdV1, err::FileError>> create_or_lookup_directory(
      InodeIdV1 parent, std::string name, OptionalUser user) const;
  // Where an open file losing its last name may go: a fresh hidden name in
  // the unlinked directory, cached as the clean absence it is (the cache
  // engines are not entered under a change's locks, so under them it is
  // only turned into the link), with where the directory lies for the
  // marks (the service checks it as the move's new parent).
  struct HiddenPlace {
    InodeIdV1 directory;
    kelvane_common::types::DirectoryEntryName name;
    cache::directory::DirectoryEntryCache::Ref entry;
    ImmutableSubtrees::Ancestry ancestry;
  };
  // Made only for a file found open: an unlink or rename that hides nothing
  // does not depend on the unlinked directory (nor on making it).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<HiddenPlace, err::FileError>> prepare_hidden_place(
      InodeIdV1 inode) const;
  // Under the change's locks and the marks' hold, the last step that may
  // refuse: whether `inode`, a regular file losing its last name (its new
  // `attributes`), moves to `place` (true: it is still open, the handle
  // table records the place, so that its last release removes the hidden
  // name, and `attributes` gain the hidden link, made at `now`) or is
  // removed outright (false: not open). While it is open, a move the marks
  // refuse is refused: ImmutableSubtreeConflict, or ReadInconsistencyTryAgain
  // for a walk a new mark made stale. Opened since `place` was prepared for
  // (none was): ReadInconsistencyTryAgain, and the attempt prepares one.
  [[nodiscard]] kelvane_common::Result<bool, err::FileError> hide_if_open(const ImmutableSubtrees::Hold& marks,
                                                                          InodeIdV1 inode,
                                                                          const std::optional<HiddenPlace>& place,
                                                                          vfs::InodeAttributes& attributes,
                                                                          vfs::Timestamp now) const;

  // Unlink (unlink.cc).
  //
  // Removes `name` from `parent` (a file, link, special node or empty
  // directory) in the caches at once and queues the change for the next
  // sync. A regular file whose last link goes while it has open handles is
  // moved instead under a hidden name into the unlinked directory, so its
  // handles keep working. A name that resolves to `parent` itself is
  // InvalidArguments. A directory found empty stays so until the change is
  // made (EmptinessWatches). Repeated every 1 ms after a read inconsistency.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> unlink(
      InodeIdV1 parent, kelvane_common::types::DirectoryEntryName name, OptionalUser user) const;
  // The deferred unlink of a file released after it was unlinked while
  // open: removes its hidden `name` from the unlinked directory `parent`
  // only while that name still names `released` (decided on the locked
  // entry). A name since taken over by another inode (a rename onto it), or
  // gone, is left alone: the released file left with it. No user.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> unlink_released(
      InodeIdV1 parent, kelvane_common::types::DirectoryEntryName name, InodeIdV1 released) const;
  // One attempt: write permission and the covering delegation on `parent`.
  // `expected`: remove the name only while it names that inode.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> unlink_inner(
      InodeIdV1 parent, kelvane_common::types::DirectoryEntryName name, OptionalUser user,
      std::optional<InodeIdV1> expected = std::nullopt) const;
  // The attempt's work under the delegation `guard` covers (taken over).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> unlink_skip_permissions(
      cache::InodeMetadataRef parent, kelvane_common::types::DirectoryEntryName name,
      delegation::DelegationGuard guard, OptionalUser user, std::optional<InodeIdV1> expected = std::nullopt) const;
  // "{inode}_{wall-clock nanoseconds since the epoch}_{random 64 bits}",
  // fresh on every call.
  [[nodiscard]] kelvane_common::types::DirectoryEntryName make_silly_rename_name_raw(InodeIdV1 inode) const;
  // Replaces the random source of hidden names; empty: a generator per thread.
  void set_silly_rename_random_source(std::function<std::uint64_t()> source);

  // Rename (rename.cc).
  //
  // Moves `source_name` of `source_parent` to `destination_name` of
  // `destination_parent`, replacing what that name pointed to (an empty
  // directory included), in the caches at once, and queues the change for
  // the next sync. Moving a name onto the same inode changes nothing.
  // As rename(2), a non-directory onto a directory is IsADirectory and a
  // directory onto anything else NotDirectory (before DirectoryNotEmpty); a
  // destination parent that is no directory is NotDirectory.
  // InvalidArguments for a name that resolves to one of the two
  // directories, for a directory moved below itself, and for a destination
  // whose ancestry does not lead to the root; NoSuchFile for a destination
  // directory removed meanwhile. A replaced directory found empty stays so
  // until the change is made. Repeated every 1 ms after a read inconsistency.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> rename(
      InodeIdV1 source_parent, kelvane_common::types::DirectoryEntryName source_name, InodeIdV1 destination_parent,
      kelvane_common::types::DirectoryEntryName destination_name, OptionalUser user) const;
  // One attempt: write permission and the covering delegations on both
  // directories (the source's first).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> rename_inner(
      InodeIdV1 source_parent, kelvane_common::types::DirectoryEntryName source_name, InodeIdV1 destination_parent,
      kelvane_common::types::DirectoryEntryName destination_name, OptionalUser user) const;
  // The attempt's work under the delegations the guards cover (taken over;
  // no second guard when both directories are one).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> rename_skip_permissions(
      cache::InodeMetadataRef source_parent, kelvane_common::types::DirectoryEntryName source_name,
      cache::InodeMetadataRef destination_parent, kelvane_common::types::DirectoryEntryName destination_name,
      OptionalUser user, delegation::DelegationGuard source_guard,
      std::optional<delegation::DelegationGuard> destination_guard) const;

  // The client directory the last connection handshake named, if any.
  [[nodiscard]] std::optional<InodeIdV1> client_directory() const { return *client_directory_->lock(); }

  [[nodiscard]] const cache::Cache& cache() const { return cache_; }
  [[nodiscard]] const service::TamselService& service() const { return service_.get(); }
  [[nodiscard]] const inode_id::InodeIdManager& inode_id_manager() const { return inode_id_manager_; }
  [[nodiscard]] const std::shared_ptr<delegation::DelegationManager>& delegation_manager() const {
    return delegation_manager_;
  }
  [[nodiscard]] const std::shared_ptr<transaction::TransactionScheduler>& transaction_scheduler() const {
    return transaction_scheduler_;
  }
  [[nodiscard]] const std::shared_ptr<handles::FileHandles>& file_handles() const { return file_handles_; }
  [[nodiscard]] const EmptinessWatches& emptiness_watches() const { return emptiness_watches_; }
  [[nodiscard]] const ImmutableSubtrees& immutable_subtrees() const { return *immutable_subtrees_; }
  [[nodiscard]] leaderless::LeaderlessSender& leaderless_reads() { return leaderless_reads_; }
  [[nodiscard]] std::size_t max_path_depth() const { return max_path_depth_; }

 private:
  [[nodiscard]] AccessContext access_context() const {
    return AccessContext{cache_, service_.get(), *delegation_manager_, max_path_depth_};
  }

  // One whole write, with its gate and its guard (write_data.cc).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> write_attempt(
      InodeIdV1 inode, kelvane_common::types::FileOffset offset, std::span<const std::byte> data,
      OptionalUser user) const;

  // Immutable subtrees (immutable.cc).
  //
  // After a change was refused ImmutableSubtreeConflict: learns the
  // service's list, and gives whether a mark stopped refusing since
  // `withdrawn_before` (ImmutableSubtrees::withdrawn), by that list or
  // another call's: the change may go ahead now.
  [[nodiscard]] asio::awaitable<bool> immutable_refusal_withdrawn(std::uint64_t withdrawn_before) const;
  // Learns the service's list beside a checkout; a failure is logged.
  [[nodiscard]] asio::awaitable<void> learn_immutable_subtrees_beside_checkout() const;
  // Runs `change` (a callable returning the awaitable of a whole change;
  // await the call at once); a refusal ImmutableSubtreeConflict is checked
  // with the service's list, and the change runs once more when the list
  // withdrew a mark (or another call's did meanwhile). So a refusal stands
  // on a mark the service listed during the call, or one learned during it.
  template <typename Change>
  auto confirming_immutable_refusal(Change change) const -> decltype(change()) {
    const std::uint64_t withdrawn = immutable_subtrees_->withdrawn();
    auto result = co_await change();
    if (result || result.error().kind() != err::FileError::Kind::ImmutableSubtreeConflict) co_return result;
    if (!co_await immutable_refusal_withdrawn(withdrawn)) co_return result;
    co_return co_await change();
  }

  // Fixed after construction.
  inode_id::InodeIdManager inode_id_manager_;
  service::OwnedTamselServiceClient service_;
  std::size_t max_path_depth_ = MAX_PATH_DEPTH;
  std::shared_ptr<delegation::DelegationManager> delegation_manager_;
  std::shared_ptr<transaction::TransactionScheduler> transaction_scheduler_;
  std::shared_ptr<handles::FileHandles> file_handles_;
  std::shared_ptr<RequestNonceCounter> request_nonce_;  // the last nonce handed out
  leaderless::LeaderlessSender leaderless_reads_;
  std::shared_ptr<ClientDirectory> client_directory_;
  cache::Cache cache_;
  // Held by a write for its whole call, passed by setattr (write_gate.h).
  WriteGates write_gates_;
  // The random part of hidden names (unlink.cc).
  kelvane_common::sync::blocking::Mutex<std::function<std::uint64_t()>> silly_rename_random_;
  // Keeps the emptiness of a directory that unlink or rename removes true
  // under their locks; create and rename note the names they enter.
  EmptinessWatches emptiness_watches_;
  // The immutable subtrees this client knows of (immutable.h), shared with
  // the network, whose handshakes learn them.
  std::shared_ptr<ImmutableSubtrees> immutable_subtrees_;
  // One permit: the turn of a rename that moves a directory to another
  // parent, from its ancestry walk until its change is queued (rename.cc).
  mutable kelvane_common::async::Semaphore directory_moves_{1};
  // One permit: listings of the service's marks take turns, from asking
  // to learning the answer (immutable.cc), so that their answers are
  // learned in the order the service gave them; a call that waited takes
  // the answer of a listing asked after it arrived, when one came meanwhile.
  mutable kelvane_common::async::Semaphore listing_turn_{1};
  struct ListingRounds {
    // Listings asked so far.
    std::uint64_t asked = 0;
    // The number of the last one answered, and its answer.
    std::uint64_t answered = 0;
    std::vector<InodeIdV1> roots;
  };
  kelvane_common::sync::blocking::Mutex<ListingRounds> listing_rounds_;
  // One permit: the turn of this client's own set_immutable and
  // set_mutable requests, from sending one to recording its answer
  // (immutable.cc), so that they are recorded in the order the service
  // applied them.
  mutable kelvane_common::async::Semaphore own_mark_requests_{1};
};

}  // namespace tamsel_client::operations
