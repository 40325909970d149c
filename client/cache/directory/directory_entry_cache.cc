#include "client/cache/directory/directory_entry_cache.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::cache::directory {

namespace time = kelvane_common::time;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;

std::string CachedDirectoryEntry::debug_text() const {
  return kelvane_common::debug::Record("CachedDirectoryEntry")
      .field("name", name.debug_text())
      .field("inode_id", inode_id.debug_text())
      .field("validity", validity.debug_text())
      .finish();
}

const CacheValidity& DirectoryEntryValue::validity() const {
  if (const auto* positive = std::get_if<CachedDirectoryEntry>(&value_)) return positive->validity;
  return std::get<Negative>(value_).validity;
}

CacheValidity& DirectoryEntryValue::validity() {
  if (auto* positive = std::get_if<CachedDirectoryEntry>(&value_)) return positive->validity;
  return std::get<Negative>(value_).validity;
}

bool DirectoryEntryValue::valid_at(time::Instant at) const { return validity().valid_at(at); }

void DirectoryEntryValue::expire_if_clean() {
  CacheValidity& current = validity();
  if (const auto* clean = current.as_clean()) current = CacheValidity::clean_until(time::now(), clean->journal_nonce);
}

std::string DirectoryEntryValue::debug_text() const {
  if (const auto* positive = as_positive()) return "Positive(" + positive->debug_text() + ")";
  return kelvane_common::debug::Record("Negative").field("validity", validity().debug_text()).finish();
}

kelvane_common::Result<DirectoryEntryCache, err::FileError> DirectoryEntryCache::create(std::size_t capacity,
                                                                                      time::Duration default_expiry) {
  auto engine = engine::CacheEngineBuilder::build_partitioned<DirectoryEntryName, DirectoryEntryValue>(capacity);
  if (!engine) return kelvane_common::fail(engine.error());
  return DirectoryEntryCache(std::move(*engine), default_expiry);
}

asio::awaitable<DirectoryEntryCache::Reservation> DirectoryEntryCache::reserve_entry(InodeIdV1 directory,
                                                                                     DirectoryEntryName name) const {
  return engine_.reserve_one(Key{directory, std::move(name)});
}

std::optional<DirectoryEntryCache::Ref> DirectoryEntryCache::lookup(InodeIdV1 directory,
                                                                    const DirectoryEntryName& name) const {
  auto ref = engine_.get(Key{directory, name});
  if (!ref) return std::nullopt;
  return valid_now_or_withdraw_mark(directory, *std::move(ref));
}

std::optional<DirectoryEntryCache::Ref> DirectoryEntryCache::valid_now_or_withdraw_mark(InodeIdV1 directory,
                                                                                       Ref ref) const {
  bool valid;
  {
    auto value = ref.read();
    valid = value->valid_at(time::now());
  }
  if (valid) return ref;
  ref = Ref();  // given back before the engine is locked again
  engine_.mark_partition_incomplete(directory);
  return std::nullopt;
}

std::optional<DirectoryEntryCache::Ref> DirectoryEntryCache::answer_from_full_listing(
    InodeIdV1 directory, const DirectoryEntryName& name, std::optional<Reservation>& reservation) const {
  auto answered = engine_.get_or_insert_while_fully_cached(Key{directory, name}, reservation, [this] {
    return DirectoryEntryValue::negative(validity_of(CacheStatus::clean()));
  });
  if (!answered) return std::nullopt;
  const bool found = answered->is<InsertResult::Found>();
  auto ref = std::move(*answered).take_ref();
  if (!ref || !found) return ref;
  return valid_now_or_withdraw_mark(directory, *std::move(ref));
}

CacheValidity DirectoryEntryCache::validity_of(const CacheStatus& status) const {
  if (status.is_dirty()) return CacheValidity::dirty(status.get_dirty_nonce());
  return CacheValidity::clean(default_expiry_, std::nullopt);
}

DirectoryEntryCache::InsertResult DirectoryEntryCache::insert(InodeIdV1 directory, DirectoryEntryName name,
                                                              InodeIdV1 inode_id, const CacheStatus& status,
                                                              std::optional<Reservation> reservation) const {
  Key key{directory, name};
  auto value = DirectoryEntryValue::positive(CachedDirectoryEntry{std::move(name), inode_id, validity_of(status)});
  return engine_.try_insert(key, std::move(value), std::move(reservation));
}

DirectoryEntryCache::InsertResult DirectoryEntryCache::insert_no_entry(InodeIdV1 directory, DirectoryEntryName name,
                                                                       const CacheStatus& status,
                                                                       std::optional<Reservation> reservation) const {
  return engine_.try_insert(Key{directory, std::move(name)}, DirectoryEntryValue::negative(validity_of(status)),
                            std::move(reservation));
}

std::optional<DirectoryEntryCache::InsertResult> DirectoryEntryCache::insert_server_answer(
    InodeIdV1 directory, DirectoryEntryName name, std::optional<InodeIdV1> inode_id, const ServerReadTicket& ticket,
    std::optional<Reservation> reservation) const {
  // Held across the insert, so that no commit mark falls between the check
  // and the insert.
  auto order = server_reads_->lock();
  if (order->directory_changed_since(directory, ticket)) {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "a server answer for {:?} in {:?} was asked before a commit that changed the directory, or "
                      "before a grant",
                      name, directory);
    return std::nullopt;
  }
  if (inode_id) return insert(directory, std::move(name), *inode_id, CacheStatus::clean(), std::move(reservation));
  return insert_no_entry(directory, std::move(name), CacheStatus::clean(), std::move(reservation));
}

std::optional<DirectoryEntryCache::Ref> DirectoryEntryCache::get_or_insert(
    InodeIdV1 directory, const DirectoryEntryName& name, DirectoryEntryValue value,
    std::optional<Reservation> reservation) const {
  const auto now = time::now();
  if (!value.valid_at(now)) {
    kelvane_common::error::broken_invariant("Attempted to insert an invalid entry ({:?} --> {:?}) into the directory {:?}",
                                            name, value, directory);
  }
  auto result = engine_.get_if_valid_or_insert(
      Key{directory, name}, std::move(reservation), [&value] { return value; },
      [now](const DirectoryEntryValue& cached) { return cached.valid_at(now); });
  if (auto* rejected = std::get_if<InsertResult::OverwriteRejected>(&result.outcome())) {
    // The cached entry expired and the version rule keeps it (both clean,
    // the cached journal nonce higher). An ordinary cache state, not a
    // fault: answer the cached entry if it became valid meanwhile, else
    // nothing, so the caller treats the name as not cached.
    bool valid;
    {
      auto cached = rejected->ref.read();
      valid = cached->valid_at(time::now());
    }
    if (valid) return std::move(rejected->ref);
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "get_or_insert: cached entry for {:?} in {:?} is expired and kept by the version rule", name,
                      directory);
    return std::nullopt;
  }
  return std::move(result).take_ref();
}

void DirectoryEntryCache::mark_clean(vfs::RequestNonce nonce, InodeIdV1 directory,
                                     const DirectoryEntryName& name) const {
  // Counted before the entry turns clean (and so may be evicted), under the
  // lock that `insert_server_answer` checks the count under.
  auto order = server_reads_->lock();
  order->note_commit(directory);
  auto ref = engine_.get(Key{directory, name});
  if (!ref) {
    // A dirty entry is never evicted; it leaves only when a failed commit's
    // discard drops what will never be sent. Nothing is left to mark, but
    // what a listing of the directory left cached may predate this commit:
    // the directory is no longer fully cached, so a later read asks the
    // server, which has the change.
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "mark_clean: the entry {:?} of {:?} was discarded after a failed commit; nothing to mark", name,
                      directory);
    engine_.mark_partition_incomplete(directory);
    return;
  }
  bool outdated = false;
  {
    // The value lock is released before the reference goes: its drop
    // re-lists the entry, now evictable.
    auto value = ref->write();
    KELVANE_LOG_TRACE(LOG_TARGET, "[MARK CLEAN DEBUG] Marking entry as clean: {:?}", *value);
    const auto dirty = value->validity().dirty_nonce();
    if (dirty) {
      if (nonce >= *dirty) value->validity() = CacheValidity::clean(default_expiry_, std::nullopt);
    } else {
      // A commit that touched this key twice (a rename onto the identical
      // entry) gets here a second time, the entry already clean. Otherwise
      // a discard dropped this commit's dirty entry and a server answer
      // asked before the commit landed put this one in its place: it, and
      // the listing that brought it, may predate the commit. Either way it
      // expires, and the directory is no longer fully cached.
      KELVANE_LOG_DEBUG(LOG_TARGET, "mark_clean: {} entry is already clean, expired: {:?}",
                        value->is_positive() ? "positive" : "negative", *value);
      value->expire_if_clean();
      outdated = true;
    }
  }
  if (outdated) engine_.mark_partition_incomplete(directory);
}

void DirectoryEntryCache::expire_entry(InodeIdV1 directory, const DirectoryEntryName& name) const {
  auto ref = engine_.get(Key{directory, name});
  if (!ref) return;
  auto value = ref->write();
  value->expire_if_clean();
}

void DirectoryEntryCache::stop_trusting_clean_entries(const engine::InodeSet& spared) const {
  engine_.forget_partition_marks(spared);
  const std::vector<Ref> in_use = engine_.remove_idle_or_refer_where(
      [](const DirectoryEntryValue& value) { return value.validity().is_clean(); }, spared);
  for (const Ref& ref : in_use) ref.write()->expire_if_clean();
  KELVANE_LOG_DEBUG(LOG_TARGET, "Stopped trusting clean directory entries: {} in use expired", in_use.size());
}

void DirectoryEntryCache::remove_inode(InodeIdV1 directory) const { (void)engine_.remove_partition(directory); }

std::vector<std::pair<InodeIdV1, DirectoryEntryName>> DirectoryEntryCache::invalidate_evictable() const {
  std::vector<std::pair<InodeIdV1, DirectoryEntryName>> drained;
  for (auto& key : engine_.invalidate_evictable()) drained.emplace_back(key.inode_id, std::move(key.key));
  return drained;
}

bool DirectoryEntryCache::is_fully_cached(InodeIdV1 directory) const {
  return engine_.is_partition_fully_cached(directory);
}

void DirectoryEntryCache::mark_directory_incomplete(InodeIdV1 directory) const {
  engine_.mark_partition_incomplete(directory);
}

std::optional<time::Instant> DirectoryEntryCache::finalize_after_skipped_insert(
    const PendingDirectoryCompletion& completion) const {
  return engine_.try_mark_partition_complete(completion.directory, completion.until, completion.token);
}

void DirectoryEntryCache::set_cache_expiry(InodeIdV1 directory, time::Duration expiry) const {
  KELVANE_LOG_INFO(LOG_TARGET, "Setting custom cache expiry: {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(expiry).count());
  (*custom_expiry_->lock())[directory] = expiry;
}

time::Duration DirectoryEntryCache::directory_expiry(InodeIdV1 directory) const {
  auto expiries = custom_expiry_->lock();
  auto it = expiries->find(directory);
  return it == expiries->end() ? DEFAULT_DIRECTORY_EXPIRY : it->second;
}

bool DirectoryEntryCache::has_recent_prefetch(InodeIdV1 directory) const {
  const auto expiry = directory_expiry(directory);  // its mutex is released before the engine's is taken
  auto attempt = engine_.get_last_prefetch_attempt(directory);
  if (!attempt) return false;
  return time::now() - *attempt < expiry;
}

}  // namespace tamsel_client::cache::directory
