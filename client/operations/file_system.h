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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/err/file_error.h"
#include "client/handles/file_handles.h"
#include "client/leaderless/leaderless.h"
#include "client/operations/access.h"
#include "client/operations/directory.h"
#include "client/operations/inode_id.h"
#include "client/operations/lookup.h"
#include "client/service/network/network_delegate.h"
#include "client/service/tamsel_service.h"
#include "client/transaction/scheduler.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/nonce.h"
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
  // walk limit of MAX_PATH_DEPTH.
  TamselFileSystem(cache::Cache cache, service::OwnedTamselServiceClient service,
                   std::shared_ptr<transaction::TransactionScheduler> transaction_scheduler,
                   std::shared_ptr<delegation::DelegationManager> delegation_manager,
                   leaderless::LeaderlessSender leaderless_reads, std::shared_ptr<ClientDirectory> client_directory);
  TamselFileSystem(const TamselFileSystem&) = delete;
  TamselFileSystem& operator=(const TamselFileSystem&) = delete;

  // The same, shared.
  [[nodiscard]] static std::shared_ptr<TamselFileSystem> create(
      cache::Cache cache, service::OwnedTamselServiceClient service,
      std::shared_ptr<transaction::TransactionScheduler> transaction_scheduler,
      std::shared_ptr<delegation::DelegationManager> delegation_manager,
      leaderless::LeaderlessSender leaderless_reads, std::shared_ptr<ClientDirectory> client_directory);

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
  // delegation this client holds; the count it reports. A failed sync is
  // returned and nothing is checked in.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::uint32_t, err::FileError>> close_session() const;

  // Lookup and symbolic links (lookup.cc).
  //
  // The inode `name` denotes in `parent`, once the user may search `parent`
  // (mode bits only). Unknown names are EntryNotFound, not an error.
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

  // Changing attributes (setattr.cc).

  // Checkout and checkin (checkout.cc).
  // Takes a delegation on `inode` from the service unless this client holds
  // one already; `force` takes it from another client.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> checkout(InodeIdV1 inode, bool force,
                                                                                      OptionalUser user) const;
  // Commits the changes queued for `inode`, waits for the operations holding
  // its delegation, then returns the delegation to the service.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> checkin(InodeIdV1 inode,
                                                                                     OptionalUser user) const;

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
  // No local check: the service decides.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> set_immutable(InodeIdV1 inode) const;
  // Has the service clear the mark; leaderless reads stay as they are.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, err::FileError>> set_mutable(InodeIdV1 inode) const;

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
  // a file unlinked while open, returns a delegation its open checked out.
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
  [[nodiscard]] leaderless::LeaderlessSender& leaderless_reads() { return leaderless_reads_; }
  [[nodiscard]] std::size_t max_path_depth() const { return max_path_depth_; }

 private:
  [[nodiscard]] AccessContext access_context() const {
    return AccessContext{cache_, service_.get(), *delegation_manager_, max_path_depth_};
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
};

}  // namespace tamsel_client::operations
