// Cache: the one handle through which the client reaches its four caches:
// inode attributes, extended attributes, directory entries and file data.
//
// A struct of shared handles, copied by value: every copy shares the same
// caches, which live until the last copy (or a reference into them) is gone.
// `CacheBuilder::build` makes the caches and seeds the root directory with
// NeverExpires attributes until the server publishes the real ones.
//
// Server attributes (`publish_server_inode_attributes`) follow their own
// rule: they replace a seeded (NeverExpires) value and a Clean value whose
// journal nonce is missing or lower, never a Dirty one; like every server
// answer, they are refused when asked before a grant (below). Server file data
// (`try_insert_file_data`) fills only holes, so bytes the user wrote and has
// not flushed are never overwritten.
//
// Answers the server gave to a question asked at a ticket
// (`begin_server_read`) go in through the `insert_server_*` members, which
// refuse an answer asked before a delegation was granted to this client
// (server_read_order.h): changes made by others before they gave the
// delegation back may postdate it. Attributes and file data are refused as
// well when asked before a commit of this client changed their inode
// (`note_inodes_committed`): the commit's entries turn clean and may be
// evicted, and the answer would then bring back an older size or older
// bytes, which later changes would build on and send again; so, after a
// removal's commit (`remove_inode`), would an answer about the removed inode.
// `note_delegation_granted` notes the grant and stops trusting the clean
// state it covers, so that nothing learned before the grant answers under
// the delegation: attributes, directory entries (fully-cached marks and
// prefetch instants too) and file pages that are clean expire or leave the
// cache, clean extended attributes leave it, and recorded file sizes without
// an unsent change are forgotten. A delegation of an inode the attribute
// cache knows as no directory covers that inode alone: its own state goes,
// at the cost of what the caches hold of it, and the rest keeps answering.
// One of a directory (or of an inode of unknown type) covers a subtree the
// caches cannot trace from its top: the clean state of all four caches goes,
// but that of the inodes that the attribute entries the cache still answers
// with place under another delegation this client holds (grant_scope.h).
// Dirty and never-expiring entries stay: they are this client's own.
//
// `notified_eviction_fsync` completes when any cache is full of entries that
// only a sync can free; its wait handles are made under each engine's lock at
// the call, so a signal given after the call is never missed.
//
// Lock order: the ServerReadOrder lock (held by an install from its check to
// its insert) comes before every lock of the caches: an engine lock, a
// file's operation lock, a value's lock. The facade holds no lock of its
// own: each other step takes the engine lock of the cache it touches, then
// a value's lock.
//
// Thread safety: every member is safe from any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/cache/commits_in_flight.h"
#include "client/cache/directory/directory_entry_cache.h"
#include "client/cache/engine/engine.h"
#include "client/cache/file/file_data_cache.h"
#include "client/cache/inode_partition.h"
#include "client/cache/server_read_order.h"
#include "client/cache/values.h"
#include "client/err/file_error.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/inode_type.h"
#include "client/vfs/nonce.h"
#include "common/bytes/chain.h"
#include "common/result.h"
#include "common/time/clock.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"

namespace tamsel_client::cache {

using AttributeCache = engine::CacheEngine<kelvane_common::types::InodeIdV1, InodeMetadata>;
using ExtendedAttributeCache = engine::CacheEngine<InodePartition<ExtendedAttributeName>, ExtendedAttributeEntry>;
using InodeMetadataRef = AttributeCache::Ref;
using InodeMetadataReservation = AttributeCache::Reservation;
using ExtendedAttributeKey = InodePartition<ExtendedAttributeName>;

// What `Cache::invalidate` drained.
struct CacheInvalidationReport {
  std::vector<kelvane_common::types::InodeIdV1> evicted_inodes;  // distinct, in order of first occurrence
  std::vector<std::pair<kelvane_common::types::InodeIdV1, kelvane_common::types::DirectoryEntryName>> dentries;
  std::uint64_t attribute_count = 0;
  std::uint64_t extended_attribute_count = 0;
  std::uint64_t dirent_count = 0;
  std::uint64_t file_data_count = 0;
};

struct Cache {
  filesystem_status::FileSystemStatus status;
  AttributeCache attribute_cache;
  ExtendedAttributeCache extended_attribute_cache;
  kelvane_common::time::Duration expiry;
  directory::DirectoryEntryCache dirent_cache;
  std::shared_ptr<const file::FileDataCache> file_data_cache;
  // What the commits on their way carry; the discards leave it alone.
  std::shared_ptr<const CommitsInFlight> commits_in_flight = std::make_shared<const CommitsInFlight>();

  [[nodiscard]] Cache clone() const { return *this; }

  // Nothing when the engine refused the value (a newer one is cached, or no
  // space).
  [[nodiscard]] std::optional<InodeMetadataRef> insert_inode(kelvane_common::types::InodeIdV1 inode,
                                                             vfs::InodeAttributes attributes, CacheValidity validity,
                                                             bool known_to_server, vfs::InodeType inode_type,
                                                             std::optional<InodeMetadataReservation> reservation) const;
  // Waits for space; a refused overwrite gives the cached, newer value.
  [[nodiscard]] asio::awaitable<InodeMetadataRef> upsert_inode(kelvane_common::types::InodeIdV1 inode,
                                                               vfs::InodeAttributes attributes, CacheValidity validity,
                                                               bool known_to_server, vfs::InodeType inode_type) const;
  // Metadata that is valid now: Dirty and NeverExpires always, Clean until
  // its expiration.
  [[nodiscard]] std::optional<InodeMetadataRef> get_inode_ref(kelvane_common::types::InodeIdV1 inode) const;
  // An inode the cache does not hold counts as known.
  [[nodiscard]] bool is_inode_known_to_server(kelvane_common::types::InodeIdV1 inode) const;
  // Nothing when the engine refused it, or when asked at a `ticket` before
  // a delegation was granted or a commit changed or removed `inode`.
  [[nodiscard]] std::optional<InodeMetadataRef> publish_server_inode_attributes(kelvane_common::types::InodeIdV1 inode,
                                                                                vfs::InodeAttributes attributes,
                                                                                vfs::JournalNonce journal_nonce,
                                                                                const ServerReadTicket& ticket) const;
  // After a commit removed `inode`: answers about it (or its entries) asked
  // before are no longer installed; then its attributes, its
  // extended-attribute partition, its file-data partition and its own
  // directory entries go.
  void remove_inode(kelvane_common::types::InodeIdV1 inode) const;
  void set_directory_cache_expiry(kelvane_common::types::InodeIdV1 directory,
                                  kelvane_common::time::Duration expiry) const;

  [[nodiscard]] std::pair<kelvane_common::bytes::chain::ChainBuffer, std::optional<std::uint64_t>> read(
      const file::DataRef& metadata, std::uint64_t start, std::uint64_t length) const {
    return file_data_cache->read(metadata, start, length);
  }
  // True when nothing could be inserted (the inode's shard is full).
  bool try_insert_file_data(kelvane_common::types::InodeIdV1 inode, std::span<const std::byte> data,
                            std::uint64_t offset, std::optional<std::uint64_t> new_file_size, CacheStatus status,
                            file::PopulationSource source,
                            std::optional<std::vector<file::DataReservation>> reservations) const;

  // Server answers (see the header comment).
  //
  // Taken before the question is sent.
  [[nodiscard]] ServerReadTicket begin_server_read() const { return dirent_cache.begin_server_read(); }
  // Whether a delegation of a directory was granted to this client, or a
  // commit of it failed, since `ticket`: both outdate every earlier answer.
  // A change takes a ticket before it loads what it decides on (attributes
  // held across waits, above all) and asks this once it holds the guard of
  // its delegation: such an event in between expired that state in place,
  // and the change loads it again. From the guard on no grant can matter:
  // the delegation covering the change stays active, and no other client
  // changes what it covers.
  [[nodiscard]] bool outdated_since(const ServerReadTicket& ticket) const {
    return dirent_cache.server_reads().lock()->outdated_since(ticket);
  }
  // The same for a change that decides on what it loaded of `inode`, which
  // a grant of `inode` itself outdates too.
  [[nodiscard]] bool outdated_since(const ServerReadTicket& ticket, kelvane_common::types::InodeIdV1 inode) const {
    return dirent_cache.server_reads().lock()->granted_since(inode, ticket);
  }
  // The server's attributes of `inode` at `journal_nonce`, asked at
  // `ticket`: Clean for `expiry`, known to the server, inserted as
  // `try_insert` does under `reservation`. A cached Clean value at the same
  // journal nonce is kept and takes the answer's expiration: the server just
  // confirmed it. Nothing (the reservation given back) when a delegation was
  // granted since the ticket, or a commit changed or removed `inode`: the
  // caller asks again.
  [[nodiscard]] std::optional<AttributeCache::InsertResult> insert_server_attributes(
      kelvane_common::types::InodeIdV1 inode, vfs::InodeAttributes attributes,
      std::optional<vfs::JournalNonce> journal_nonce, const ServerReadTicket& ticket,
      std::optional<InodeMetadataReservation> reservation) const;
  // Bytes the server read from `offset` of the file behind `metadata`,
  // asked at `ticket`, taken in as Clean data; false, and nothing taken in,
  // when a delegation was granted since the ticket or a commit changed or
  // removed the file.
  bool insert_server_file_data(const file::DataRef& metadata, std::uint64_t offset, std::span<const std::byte> data,
                               file::PopulationSource source, const ServerReadTicket& ticket) const;
  // The server's value of an extended attribute (nothing: it does not
  // exist), asked at `ticket`: the cached entry when there is one, else the
  // answer inserted Clean under `reservation`. Nothing when a delegation was
  // granted or a commit changed or removed the inode since the ticket: the
  // caller asks again.
  [[nodiscard]] std::optional<ExtendedAttributeCache::InsertResult> insert_server_extended_attribute(
      const ExtendedAttributeKey& key, std::optional<std::string> value, const ServerReadTicket& ticket,
      std::optional<ExtendedAttributeCache::Reservation> reservation) const;
  // Called when the service acknowledged a commit that changed `inodes`
  // (attributes, sizes, bytes), before anything of it is marked clean:
  // from then on an answer about one of them asked before is not
  // installed.
  void note_inodes_committed(std::span<const kelvane_common::types::InodeIdV1> inodes) const;
  // Called when the service has granted this client a delegation of
  // `granted`, before anything acts under it, with the delegated inodes of
  // the other delegations it holds Active (`held`): answers asked before
  // about what it covers are no longer installed, and the clean state it
  // covers is no longer trusted (see the header comment). Entries in use are
  // covered too: they expire in place (or, for a file's size, are forgotten
  // under its operation lock).
  void note_delegation_granted(kelvane_common::types::InodeIdV1 granted,
                               std::span<const kelvane_common::types::InodeIdV1> held = {}) const;
  // Called once every part of a commit that failed has ended: parts of it
  // may have gone through without marking any cached value (the later data
  // of a file whose attributes travelled in a refused part), so, as at a
  // grant, answers asked before are no longer installed and the clean state
  // of every cache is no longer trusted: what was learned while the commit
  // ran may predate a part that went through.
  void note_commit_failed() const;

  // For changes that will never be committed (refused, or left behind by a
  // failed commit): the inode's attributes, extended attributes, directory
  // entries (of a directory) and file data that hold an unsent change (or
  // that the server does not know) leave the cache, so later reads answer
  // from the server and nothing unsent stays pinned; a directory that loses
  // an entry is no longer fully cached. Clean entries stay, and so do values
  // dirty at a nonce a commit on its way carries (`commits_in_flight`): that
  // commit's end marks or discards them.
  void discard_unsent_changes(const std::vector<kelvane_common::types::InodeIdV1>& inodes) const;
  // The same for every inode; what was discarded, counted.
  CacheInvalidationReport discard_all_unsent_changes() const;

  // Completes when any cache needs a sync to free space.
  [[nodiscard]] asio::awaitable<void> notified_eviction_fsync() const;
  // Drains every evictable entry.
  [[nodiscard]] CacheInvalidationReport invalidate() const;

  // About how many bytes the entries held now take: a full page for each
  // file-data entry, a typical size for the others. For an owner that
  // tells a collector what the caches keep; each engine's lock is taken
  // once, briefly.
  [[nodiscard]] std::uint64_t held_bytes_estimate() const;

 private:
  // Clean state expires or leaves each cache (see note_delegation_granted),
  // but that of the inodes in `spared`; the number of attribute entries in
  // use expired and of extended attributes dropped.
  std::pair<std::size_t, std::size_t> stop_trusting_clean_state(const engine::InodeSet& spared = {}) const;
  // The same for the state of one inode that is no directory.
  std::pair<std::size_t, std::size_t> stop_trusting_clean_state_of(kelvane_common::types::InodeIdV1 inode) const;
  // The inodes a grant of the directory `granted` leaves trusted, with the
  // other delegations `held` (grant_scope.h).
  [[nodiscard]] engine::InodeSet inodes_left_trusted_by_grant(
      kelvane_common::types::InodeIdV1 granted, std::span<const kelvane_common::types::InodeIdV1> held) const;
  // Whether the attribute cache holds `inode` with a type other than
  // Directory (a type never changes).
  [[nodiscard]] bool is_cached_non_directory(kelvane_common::types::InodeIdV1 inode) const;
};

struct CacheBuilder {
  std::size_t file_data_capacity = 12800;  // 32 KiB pages
  std::size_t directory_entry_capacity = 100000;
  std::size_t attribute_capacity = 100000;
  std::size_t extended_attribute_capacity = 100000;
  kelvane_common::time::Duration expiry = std::chrono::seconds(30);

  // The caches with the root directory seeded. A zero capacity is refused
  // with InvalidArguments.
  [[nodiscard]] kelvane_common::Result<Cache, err::FileError> build(kelvane_common::types::InodeIdV1 root,
                                                                    filesystem_status::FileSystemStatus status) const;
};

}  // namespace tamsel_client::cache
