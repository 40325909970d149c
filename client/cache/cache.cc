#include "client/cache/cache.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "client/cache/grant_scope.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/sync/blocking.h"

namespace tamsel_client::cache {

namespace {

constexpr const char* LOG_TARGET = "tamsel_client::cache";

using kelvane_common::types::InodeIdV1;

std::optional<InodeMetadataRef> ref_of_insert(AttributeCache::InsertResult result) {
  using R = AttributeCache::InsertResult;
  if (result.is<R::Found>()) kelvane_common::error::broken_invariant("try_insert cannot return Found");
  if (result.is<R::Inserted>() || result.is<R::Replaced>()) return std::move(result).take_ref();
  return std::nullopt;
}

// Server attributes replace a seeded value and a clean one that reflects an
// older (or unknown) server state; never a local change.
bool server_attributes_replace(const CacheValidity& cached, vfs::JournalNonce incoming) {
  if (cached.is_never_expires()) return true;
  const auto* clean = cached.as_clean();
  if (clean == nullptr) return false;
  return !clean->journal_nonce || *clean->journal_nonce < incoming;
}

asio::awaitable<void> wait_notified(std::shared_ptr<engine::Notified> notified) { co_await notified->wait(); }

// The version rule keeps a Clean entry against an answer at the same journal
// nonce. The server has then confirmed the cached state, so the entry's
// expiration moves to the answer's; otherwise an expired entry of an inode
// that does not change would stay expired and send every later load to the
// server.
void extend_confirmed_validity(const InodeMetadataRef& cached, const CacheValidity& fetched) {
  const auto* answer = fetched.as_clean();
  if (answer == nullptr) return;
  auto value = cached.write();
  const auto* kept = value->validity.as_clean();
  if (kept == nullptr || !kept->journal_nonce || kept->journal_nonce != answer->journal_nonce) return;
  if (kept->expiration < answer->expiration) {
    value->validity = CacheValidity::clean_until(answer->expiration, answer->journal_nonce);
  }
}

}  // namespace

kelvane_common::Result<Cache, err::FileError> CacheBuilder::build(InodeIdV1 root,
                                                                  filesystem_status::FileSystemStatus status) const {
  auto attributes = engine::CacheEngineBuilder::build_hash_map<InodeIdV1, InodeMetadata>(attribute_capacity);
  if (!attributes) return kelvane_common::fail(std::move(attributes).error());

  const vfs::Timestamp now = vfs::Timestamp::now();
  InodeMetadata root_metadata;
  root_metadata.inode_type = vfs::InodeType::Directory;
  root_metadata.attributes.inode_id = root;
  root_metadata.attributes.inode_type = vfs::InodeType::Directory;
  root_metadata.attributes.size = 4096;
  root_metadata.attributes.nlink = 2;
  root_metadata.attributes.uid = 0;
  root_metadata.attributes.gid = 0;
  root_metadata.attributes.mode = 0755;
  root_metadata.attributes.owner_mode = vfs::OwnerMode::Normal;
  root_metadata.attributes.subdirectory_delegations = vfs::SubdirectoryDelegations::Prohibited;
  root_metadata.attributes.ctime = now;
  root_metadata.attributes.atime = now;
  root_metadata.attributes.mtime = now;
  root_metadata.attributes.btime = now;
  root_metadata.validity = CacheValidity::never_expires();
  root_metadata.is_deleted = false;
  root_metadata.known_to_server = true;
  {
    // The reference is dropped at once: the root is evictable like any entry.
    auto inserted = attributes->try_insert(root, std::move(root_metadata));
    KELVANE_ENSURE(inserted.is<AttributeCache::InsertResult::Inserted>(), "Failed to insert root inode attributes: {}",
                   inserted.debug_text());
  }

  auto extended =
      engine::CacheEngineBuilder::build_partitioned<ExtendedAttributeName, ExtendedAttributeEntry>(
          extended_attribute_capacity);
  if (!extended) return kelvane_common::fail(std::move(extended).error());
  auto dirents = directory::DirectoryEntryCache::create(directory_entry_capacity, expiry);
  if (!dirents) return kelvane_common::fail(std::move(dirents).error());
  if (file_data_capacity == 0) return kelvane_common::fail(err::FileError(err::FileError::Kind::InvalidArguments));
  auto file_data = std::make_shared<const file::FileDataCache>(file_data_capacity, expiry);

  return Cache{std::move(status), std::move(*attributes), std::move(*extended), expiry, std::move(*dirents),
               std::move(file_data)};
}

std::optional<InodeMetadataRef> Cache::insert_inode(InodeIdV1 inode, vfs::InodeAttributes attributes,
                                                    CacheValidity validity, bool known_to_server,
                                                    vfs::InodeType inode_type,
                                                    std::optional<InodeMetadataReservation> reservation) const {
  InodeMetadata metadata{.inode_type = inode_type,
                         .attributes = std::move(attributes),
                         .validity = std::move(validity),
                         .is_deleted = false,
                         .known_to_server = known_to_server};
  return ref_of_insert(attribute_cache.try_insert(inode, std::move(metadata), std::move(reservation)));
}

asio::awaitable<InodeMetadataRef> Cache::upsert_inode(InodeIdV1 inode, vfs::InodeAttributes attributes,
                                                      CacheValidity validity, bool known_to_server,
                                                      vfs::InodeType inode_type) const {
  InodeMetadata metadata{.inode_type = inode_type,
                         .attributes = std::move(attributes),
                         .validity = std::move(validity),
                         .is_deleted = false,
                         .known_to_server = known_to_server};
  // The task starts when awaited and may outlive this handle: it holds its
  // own copy of the engine.
  return [](AttributeCache engine, InodeIdV1 inode, InodeMetadata metadata) -> asio::awaitable<InodeMetadataRef> {
    InodeMetadataReservation reservation = co_await engine.reserve_one(inode);
    auto result = engine.try_insert(inode, std::move(metadata), std::move(reservation));
    using R = AttributeCache::InsertResult;
    if (result.is<R::Found>()) {
      kelvane_common::error::broken_invariant("internal error: entered unreachable code: try_insert cannot return Found");
    }
    if (result.is<R::NoSpace>()) {
      kelvane_common::error::broken_invariant(
          "internal error: entered unreachable code: try_insert with reservation cannot return NoSpace");
    }
    co_return *std::move(result).take_ref();
  }(attribute_cache, inode, std::move(metadata));
}

std::optional<InodeMetadataRef> Cache::get_inode_ref(InodeIdV1 inode) const {
  auto ref = attribute_cache.get(inode);
  if (!ref) return std::nullopt;
  if (!ref->read()->validity.valid_at(kelvane_common::time::now())) return std::nullopt;
  return ref;
}

bool Cache::is_inode_known_to_server(InodeIdV1 inode) const {
  auto ref = attribute_cache.get(inode);
  if (!ref) return true;
  return ref->read()->known_to_server;
}

std::optional<InodeMetadataRef> Cache::publish_server_inode_attributes(InodeIdV1 inode, vfs::InodeAttributes attributes,
                                                                       vfs::JournalNonce journal_nonce,
                                                                       const ServerReadTicket& ticket) const {
  CacheValidity validity = CacheValidity::clean(expiry, journal_nonce);
  // Held from the check through the insert or the replacement.
  auto order = dirent_cache.server_reads().lock();
  if (order->inode_changed_since(inode, ticket)) {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "Attributes of {:?} published before a delegation was granted or a commit changed or removed "
                      "it are not taken",
                      inode);
    return std::nullopt;
  }
  auto ref = attribute_cache.get(inode);
  if (!ref) {
    const vfs::InodeType type = attributes.inode_type;
    return insert_inode(inode, std::move(attributes), std::move(validity), true, type, std::nullopt);
  }
  {
    auto metadata = ref->write();
    if (server_attributes_replace(metadata->validity, journal_nonce)) {
      metadata->inode_type = attributes.inode_type;
      metadata->attributes = std::move(attributes);
      metadata->validity = std::move(validity);
      metadata->is_deleted = false;
      metadata->known_to_server = true;
    }
  }
  return ref;
}

std::optional<AttributeCache::InsertResult> Cache::insert_server_attributes(
    InodeIdV1 inode, vfs::InodeAttributes attributes, std::optional<vfs::JournalNonce> journal_nonce,
    const ServerReadTicket& ticket, std::optional<InodeMetadataReservation> reservation) const {
  InodeMetadata metadata{.inode_type = attributes.inode_type,
                         .attributes = std::move(attributes),
                         .validity = CacheValidity::clean(expiry, journal_nonce),
                         .is_deleted = false,
                         .known_to_server = true};
  const CacheValidity fetched = metadata.validity;
  // Held from the check through the insert and the confirmation, so that no
  // grant falls between them.
  auto order = dirent_cache.server_reads().lock();
  if (order->inode_changed_since(inode, ticket)) {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "The attributes of {:?} were asked before a delegation was granted or a commit changed or "
                      "removed them",
                      inode);
    return std::nullopt;
  }
  auto inserted = attribute_cache.try_insert(inode, std::move(metadata), std::move(reservation));
  if (const auto* rejected = std::get_if<AttributeCache::InsertResult::OverwriteRejected>(&inserted.outcome())) {
    extend_confirmed_validity(rejected->ref, fetched);
  }
  return inserted;
}

bool Cache::insert_server_file_data(const file::DataRef& metadata, std::uint64_t offset,
                                    std::span<const std::byte> data, file::PopulationSource source,
                                    const ServerReadTicket& ticket) const {
  auto order = dirent_cache.server_reads().lock();
  if (order->inode_changed_since(metadata.key().inode_id, ticket)) {
    KELVANE_LOG_DEBUG(LOG_TARGET, "Data of {:?} at {} was read before a delegation was granted or a commit changed "
                      "or removed it",
                      metadata.key().inode_id, offset);
    return false;
  }
  file_data_cache->insert(metadata, std::nullopt, offset, data, std::nullopt, CacheStatus::clean(), source);
  return true;
}

std::optional<ExtendedAttributeCache::InsertResult> Cache::insert_server_extended_attribute(
    const ExtendedAttributeKey& key, std::optional<std::string> value, const ServerReadTicket& ticket,
    std::optional<ExtendedAttributeCache::Reservation> reservation) const {
  auto order = dirent_cache.server_reads().lock();
  if (order->inode_changed_since(key.inode_id, ticket)) {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "An extended attribute of {:?} was asked before a delegation was granted or a commit changed "
                      "or removed the inode",
                      key.inode_id);
    return std::nullopt;
  }
  return extended_attribute_cache.get_or_try_insert_with(key, std::move(reservation), [&] {
    return ExtendedAttributeEntry{std::string(key.key.bytes()), std::move(value), CacheStatus::clean()};
  });
}

void Cache::note_inodes_committed(std::span<const InodeIdV1> inodes) const {
  if (inodes.empty()) return;
  auto order = dirent_cache.server_reads().lock();
  for (const InodeIdV1 inode : inodes) order->note_inode_commit(inode);
}

bool Cache::is_cached_non_directory(InodeIdV1 inode) const {
  auto ref = attribute_cache.get(inode);
  return ref && ref->read()->inode_type != vfs::InodeType::Directory;
}

engine::InodeSet Cache::inodes_left_trusted_by_grant(InodeIdV1 granted, std::span<const InodeIdV1> held) const {
  if (held.empty()) return {};
  // An expired clean entry, or one marked deleted, gives no place
  // (grant_scope.h): its inode stays out, unplaced.
  const auto now = kelvane_common::time::now();
  CachedParents parents;
  parents.reserve(attribute_cache.len());
  attribute_cache.for_each_value([&](InodeIdV1 inode, const InodeMetadata& value) {
    if (value.is_deleted || !value.validity.valid_at(now)) return;
    std::vector<InodeIdV1>& places = parents[inode];
    places.reserve(value.attributes.backpointers.size());
    for (const vfs::InodeBackpointer& backpointer : value.attributes.backpointers) {
      places.push_back(backpointer.parent_inode_id);
    }
  });
  return cache::inodes_under_held_delegations(parents, granted, held);
}

void Cache::note_delegation_granted(InodeIdV1 granted, std::span<const InodeIdV1> held) const {
  // Noted first: an answer checked after this is refused, and one inserted
  // before it is among the clean state dropped below.
  if (is_cached_non_directory(granted)) {
    dirent_cache.server_reads().lock()->note_inode_grant(granted);
    const auto [attributes, extended] = stop_trusting_clean_state_of(granted);
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "A delegation of {:?} was granted: its clean state is no longer trusted ({} attributes in use "
                      "expired, {} extended attributes dropped)",
                      granted, attributes, extended);
    return;
  }
  dirent_cache.server_reads().lock()->note_grant();
  // Read after the grant is noted: an answer installed since was asked after
  // it, and a place learned since is no older than the grant.
  const engine::InodeSet spared = inodes_left_trusted_by_grant(granted, held);
  const auto [attributes, extended] = stop_trusting_clean_state(spared);
  KELVANE_LOG_DEBUG(LOG_TARGET,
                    "A delegation of {:?} was granted: clean state is no longer trusted but that of {} inodes under "
                    "other delegations held ({} attributes in use expired, {} extended attributes dropped)",
                    granted, spared.size(), attributes, extended);
}

void Cache::note_commit_failed() const {
  // Noted first, as at a grant.
  dirent_cache.server_reads().lock()->note_failed_commit();
  const auto [attributes, extended] = stop_trusting_clean_state();
  KELVANE_LOG_DEBUG(LOG_TARGET,
                    "A commit failed: clean state is no longer trusted ({} attributes in use expired, {} extended "
                    "attributes dropped)",
                    attributes, extended);
}

namespace {

bool trusted_only_by_the_service(const InodeMetadata& value) {
  return value.validity.is_clean() && value.is_evictable();
}

// Attributes in use that the service alone vouched for expire in place.
void expire_in_place(const std::vector<InodeMetadataRef>& attributes) {
  const auto now = kelvane_common::time::now();
  for (const InodeMetadataRef& ref : attributes) {
    auto value = ref.write();
    const auto* clean = value->validity.as_clean();
    if (clean == nullptr || value->is_deleted) continue;
    value->validity = CacheValidity::clean_until(std::min(clean->expiration, now), clean->journal_nonce);
  }
}

// Extended attributes have no expiry: the clean ones go, in use or not. A
// holder of one only reads it.
bool extended_attribute_is_clean(const ExtendedAttributeEntry& value) { return value.is_evictable(); }

}  // namespace

std::pair<std::size_t, std::size_t> Cache::stop_trusting_clean_state(const engine::InodeSet& spared) const {
  const std::vector<InodeMetadataRef> attributes =
      attribute_cache.remove_idle_or_refer_where(trusted_only_by_the_service, spared);
  expire_in_place(attributes);
  const auto extended = extended_attribute_cache.remove_all_if(extended_attribute_is_clean, spared);
  dirent_cache.stop_trusting_clean_entries(spared);
  file_data_cache->stop_trusting_clean_data(spared);
  return {attributes.size(), extended.size()};
}

std::pair<std::size_t, std::size_t> Cache::stop_trusting_clean_state_of(InodeIdV1 inode) const {
  const std::vector<InodeMetadataRef> attributes =
      attribute_cache.remove_idle_or_refer_of(inode, trusted_only_by_the_service);
  expire_in_place(attributes);
  const auto extended = extended_attribute_cache.remove_partition_if(inode, extended_attribute_is_clean);
  file_data_cache->stop_trusting_clean_data_of(inode);
  return {attributes.size(), extended.size()};
}

void Cache::remove_inode(InodeIdV1 inode) const {
  // Noted first: an answer about the inode, or a listing of it, asked
  // before its removal committed and installed after would bring it back
  // as existing. One installed before this is among what goes below.
  {
    auto order = dirent_cache.server_reads().lock();
    order->note_inode_commit(inode);
    order->note_commit(inode);
  }
  (void)attribute_cache.remove(inode);
  (void)extended_attribute_cache.remove_partition(inode);
  (void)file_data_cache->shard_for(inode).remove_partition(inode);
  dirent_cache.remove_inode(inode);
}

void Cache::set_directory_cache_expiry(InodeIdV1 directory, kelvane_common::time::Duration directory_expiry) const {
  KELVANE_LOG_TRACE(LOG_TARGET, "Setting directory cache expiry for inode={} to {}", directory.debug_text(),
                    kelvane_common::sync::duration_debug_text(directory_expiry));
  dirent_cache.set_cache_expiry(directory, directory_expiry);
}

bool Cache::try_insert_file_data(InodeIdV1 inode, std::span<const std::byte> data, std::uint64_t offset,
                                 std::optional<std::uint64_t> new_file_size, CacheStatus status,
                                 file::PopulationSource source,
                                 std::optional<std::vector<file::DataReservation>> reservations) const {
  auto metadata = file_data_cache->get_or_create_ref(inode);
  if (!metadata) return true;
  file_data_cache->insert(*metadata, std::move(reservations), offset, data, new_file_size, status, source);
  return false;
}

namespace {

// The nonce a value is dirty at, if it is: a value dirty at a nonce that a
// commit on its way carries is left to that commit's end.
std::optional<vfs::RequestNonce> dirty_nonce(const InodeMetadata& value) { return value.validity.dirty_nonce(); }
std::optional<vfs::RequestNonce> dirty_nonce(const ExtendedAttributeEntry& value) {
  if (!value.status.is_dirty()) return std::nullopt;
  return value.status.get_dirty_nonce();
}
std::optional<vfs::RequestNonce> dirty_nonce(const directory::DirectoryEntryValue& value) {
  return value.validity().dirty_nonce();
}

// An entry that holds what the server may not have: a change it never took,
// an inode it does not know, or an inode marked deleted. A deleted mark
// lasts only until its removal commits (the commit drops the inode from the
// caches), so once nothing more can commit every mark left is one the server
// refused or never received; and were its removal committed meanwhile, the
// server's answer shows the inode gone anyway. One dirty at a nonce a
// commit on its way carries is not counted: that commit's end marks or
// discards it.
struct Unsent {
  const CommitsInFlight& in_flight;

  template <typename V>
  bool operator()(const V& value) const {
    return !value.is_evictable() && !in_flight.carries(dirty_nonce(value));
  }
};

}  // namespace

void Cache::discard_unsent_changes(const std::vector<InodeIdV1>& inodes) const {
  const Unsent unsent{*commits_in_flight};
  for (const InodeIdV1 inode : inodes) {
    (void)attribute_cache.remove_if(inode, unsent);
    (void)extended_attribute_cache.remove_partition_if(inode, unsent);
    (void)dirent_cache.engine().remove_partition_if(inode, unsent);
    (void)file_data_cache->discard_unsent_data(inode);
  }
}

CacheInvalidationReport Cache::discard_all_unsent_changes() const {
  CacheInvalidationReport report;
  std::unordered_set<InodeIdV1> seen;
  auto note = [&](InodeIdV1 inode) {
    if (seen.insert(inode).second) report.evicted_inodes.push_back(inode);
  };
  const Unsent unsent{*commits_in_flight};
  const std::vector<InodeIdV1> attributes = attribute_cache.remove_all_if(unsent);
  for (const InodeIdV1 inode : attributes) note(inode);
  const auto extended = extended_attribute_cache.remove_all_if(unsent);
  for (const auto& key : extended) note(key.inode_id);
  const auto dentries = dirent_cache.engine().remove_all_if(unsent);
  for (const auto& key : dentries) {
    note(key.inode_id);
    report.dentries.emplace_back(key.inode_id, key.key);
  }
  // A size change leaves its mark on the attributes only: the block map
  // takes the new size with nothing dirty and may be evictable, so the file
  // of every discarded attribute entry is discarded too, as it is for the
  // inodes of a refused change.
  std::vector<InodeIdV1> files = file_data_cache->discard_all_unsent_data();
  std::unordered_set<InodeIdV1> discarded_files(files.begin(), files.end());
  for (const InodeIdV1 inode : attributes) {
    if (!discarded_files.contains(inode) && file_data_cache->discard_unsent_data(inode)) {
      discarded_files.insert(inode);
      files.push_back(inode);
    }
  }
  for (const InodeIdV1 inode : files) note(inode);
  report.attribute_count = attributes.size();
  report.extended_attribute_count = extended.size();
  report.dirent_count = dentries.size();
  report.file_data_count = files.size();
  KELVANE_LOG_DEBUG(LOG_TARGET,
                    "Discarded unsent changes: {} attributes, {} extended attributes, {} directory entries, the data "
                    "of {} files",
                    report.attribute_count, report.extended_attribute_count, report.dirent_count,
                    report.file_data_count);
  return report;
}

asio::awaitable<void> Cache::notified_eviction_fsync() const {
  using namespace asio::experimental::awaitable_operators;
  // Every handle is made now, under its engine's lock, so a signal between
  // this call and the first await is not lost.
  auto attributes = std::make_shared<engine::Notified>(attribute_cache.request_sync_notified());
  auto extended = std::make_shared<engine::Notified>(extended_attribute_cache.request_sync_notified());
  auto dirents = std::make_shared<engine::Notified>(dirent_cache.request_sync_notified());
  auto file_data = file_data_cache->request_sync_notified();
  return [](std::shared_ptr<engine::Notified> a, std::shared_ptr<engine::Notified> x,
            std::shared_ptr<engine::Notified> d, asio::awaitable<void> f) -> asio::awaitable<void> {
    (void)co_await (wait_notified(std::move(a)) || wait_notified(std::move(x)) || wait_notified(std::move(d)) ||
                    std::move(f));
  }(std::move(attributes), std::move(extended), std::move(dirents), std::move(file_data));
}

CacheInvalidationReport Cache::invalidate() const {
  KELVANE_LOG_TRACE(LOG_TARGET, "Cache invalidate: draining 4 sub-caches");
  const std::vector<InodeIdV1> attribute_keys = attribute_cache.invalidate_evictable();
  KELVANE_LOG_TRACE(LOG_TARGET, "Cache invalidate: attribute_cache drained {} entries", attribute_keys.size());
  const auto extended_keys = extended_attribute_cache.invalidate_evictable();
  KELVANE_LOG_TRACE(LOG_TARGET, "Cache invalidate: extended_attribute_cache drained {} entries (pre-dedup)",
                    extended_keys.size());
  auto dentries = dirent_cache.invalidate_evictable();
  KELVANE_LOG_TRACE(LOG_TARGET, "Cache invalidate: dirent_cache drained {} entries", dentries.size());
  const auto [file_data_count, file_data_inodes] = file_data_cache->invalidate_evictable();
  KELVANE_LOG_TRACE(LOG_TARGET, "Cache invalidate: file_data_cache drained {} entries across {} inodes",
                    file_data_count, file_data_inodes.size());

  CacheInvalidationReport report;
  std::unordered_set<InodeIdV1> seen;
  auto note = [&](InodeIdV1 inode) {
    if (seen.insert(inode).second) report.evicted_inodes.push_back(inode);
  };
  for (InodeIdV1 inode : attribute_keys) note(inode);
  for (const auto& key : extended_keys) note(key.inode_id);
  for (const auto& [directory, name] : dentries) note(directory);
  for (InodeIdV1 inode : file_data_inodes) note(inode);
  KELVANE_LOG_TRACE(LOG_TARGET,
                    "Cache invalidate: deduped union has {} distinct evicted inodes, {} dentries to invalidate",
                    report.evicted_inodes.size(), dentries.size());
  report.attribute_count = attribute_keys.size();
  report.extended_attribute_count = extended_keys.size();
  report.dirent_count = dentries.size();
  report.dentries = std::move(dentries);
  report.file_data_count = file_data_count;
  return report;
}

std::uint64_t Cache::held_bytes_estimate() const {
  // An entry's typical size with its engine node, hash slot and place on the
  // eviction list (measured by the resident growth of filling each cache);
  // a file-data entry is taken as a whole page, the block maps beside them
  // being few.
  constexpr std::uint64_t ATTRIBUTE_ENTRY_BYTES = 896;
  constexpr std::uint64_t DIRECTORY_ENTRY_BYTES = 448;
  constexpr std::uint64_t EXTENDED_ATTRIBUTE_ENTRY_BYTES = 448;
  constexpr std::uint64_t FILE_DATA_ENTRY_BYTES = file::CACHE_PAGE_SIZE + 256;
  return attribute_cache.len() * ATTRIBUTE_ENTRY_BYTES + dirent_cache.engine().len() * DIRECTORY_ENTRY_BYTES +
         extended_attribute_cache.len() * EXTENDED_ATTRIBUTE_ENTRY_BYTES +
         file_data_cache->len() * FILE_DATA_ENTRY_BYTES;
}

}  // namespace tamsel_client::cache
