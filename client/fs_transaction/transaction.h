// FileSystemTransaction: one change the client made under its own
// delegations, applied to the caches already and queued for the server.
//
// It carries at most one command, the complete new attributes of every inode
// it changes (each beside a counted reference to the inode's cache entry, so
// the entry stays cached until the server has the change), the inodes whose
// size in those attributes is authoritative, and the delegation guards that
// must stay held until the commit. Dropping the transaction gives the
// references and guards back.
//
// After the server acknowledged the transaction, `mark_cache_clean` makes
// the attributes clean unless a newer local change made them dirty again;
// the change goes through the entry's CacheRef, so the entry returns to the
// eviction list when the transaction drops it.
//
// `into_wire` sends the live cached size of every non-authoritative inode:
// a write that landed after the transaction was built must not be undone by
// the stale size the transaction carries.
//
// Thread safety: owned by one task at a time (operation, scheduler, commit).
// mark_cache_clean and into_wire take one cache lock at a time.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/cache/engine/engine.h"
#include "client/cache/values.h"
#include "client/delegation/guard.h"
#include "client/err/file_error.h"
#include "client/fs_transaction/commands.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/nonce.h"
#include "common/proto/file_protocol.pb.h"
#include "common/result.h"

namespace tamsel_client::operations {

// A counted reference to one inode's entry in the attribute cache.
using InodeMetadataRef = cache::engine::CacheRef<InodeIdV1, cache::InodeMetadata>;

class FileSystemTransaction {
 public:
  struct AttributeChange {
    InodeMetadataRef ref;
    vfs::InodeAttributes attributes;
  };

  FileSystemTransaction(vfs::RequestNonce nonce, FileSystemCommand command)
      : nonce_(nonce), command_(std::move(command)) {}
  [[nodiscard]] static FileSystemTransaction empty(vfs::RequestNonce nonce) { return FileSystemTransaction(nonce); }

  FileSystemTransaction(FileSystemTransaction&&) noexcept = default;
  FileSystemTransaction& operator=(FileSystemTransaction&&) noexcept = default;
  FileSystemTransaction(const FileSystemTransaction&) = delete;
  FileSystemTransaction& operator=(const FileSystemTransaction&) = delete;
  ~FileSystemTransaction() = default;

  [[nodiscard]] FileSystemTransaction with_guard(delegation::DelegationGuard guard) && {
    sync_guards_.push_back(std::move(guard));
    return std::move(*this);
  }
  void add_sync_guard(delegation::DelegationGuard guard) { sync_guards_.push_back(std::move(guard)); }
  // A second command is a broken invariant.
  void set_command(FileSystemCommand command);
  // Replaces (and gives back) a pair already stored for the inode; the
  // authoritative set is left as it is.
  void add_attributes(InodeMetadataRef ref, vfs::InodeAttributes attributes);
  void add_attributes_with_authoritative_size(InodeMetadataRef ref, vfs::InodeAttributes attributes);

  [[nodiscard]] vfs::RequestNonce nonce() const { return nonce_; }
  [[nodiscard]] const std::optional<FileSystemCommand>& command() const { return command_; }
  [[nodiscard]] const std::map<InodeIdV1, AttributeChange>& set_attributes() const { return set_attributes_; }
  [[nodiscard]] std::map<InodeIdV1, AttributeChange>& set_attributes() { return set_attributes_; }
  [[nodiscard]] const std::set<InodeIdV1>& authoritative_size_inodes() const { return authoritative_size_inodes_; }
  [[nodiscard]] const std::vector<delegation::DelegationGuard>& sync_guards() const { return sync_guards_; }

  // Moves the parts out, for the scheduler's merging of queued changes.
  [[nodiscard]] std::map<InodeIdV1, AttributeChange> take_set_attributes() { return std::move(set_attributes_); }
  [[nodiscard]] std::set<InodeIdV1> take_authoritative_size_inodes() {
    return std::move(authoritative_size_inodes_);
  }
  [[nodiscard]] std::vector<delegation::DelegationGuard> take_sync_guards() { return std::move(sync_guards_); }

  // After the server acknowledged the transaction under `journal`.
  // `Cache` offers `expiry` (the clean-entry lifetime) and what the
  // command's marking needs (commands.h).
  template <typename Cache>
  void mark_cache_clean(const Cache& cache, vfs::JournalNonce journal) const {
    for (const auto& [inode, change] : set_attributes_) {
      {
        auto metadata = change.ref.write();
        if (auto dirty = metadata->validity.dirty_nonce(); dirty && nonce_ >= *dirty) {
          metadata->validity = cache::CacheValidity::clean(cache.expiry, journal);
        }
        metadata->known_to_server = true;
      }
      // A failed commit's discard may have dropped the value this commit
      // carries while it was on its way; a server answer that took its
      // place may predate the commit, and leaves.
      if (auto cached = cache.attribute_cache.get(inode); cached && cached->value() != change.ref.value()) {
        cached.reset();
        (void)cache.attribute_cache.remove_if(inode, [](const cache::InodeMetadata& value) {
          return value.is_evictable();
        });
      }
    }
    if (command_) command_->mark_cache_clean(cache, nonce_, journal);
  }

  // The one UnconditionalCommand of a commit. Nothing fails today; the error
  // side is the commit's.
  [[nodiscard]] kelvane_common::Result<wire::UnconditionalCommand, err::FileError> into_wire() const;

  // The one-line description of the transaction logs.
  [[nodiscard]] std::string format() const;

 private:
  explicit FileSystemTransaction(vfs::RequestNonce nonce) : nonce_(nonce) {}

  vfs::RequestNonce nonce_;
  std::optional<FileSystemCommand> command_;
  std::map<InodeIdV1, AttributeChange> set_attributes_;
  std::set<InodeIdV1> authoritative_size_inodes_;
  std::vector<delegation::DelegationGuard> sync_guards_;
};

}  // namespace tamsel_client::operations
