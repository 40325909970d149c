/*
 * Renders the file-data cache's keys, flush states and block maps as debug text, and implements
 * the two VersionedValue checks of DataEntry. Both checks dispatch on whether the entry holds a
 * page or block-map metadata.
 */
#include "client/cache/file/entry.h"

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::cache::file {

namespace {

// Writes a page map as {offset: nonce, ...} in the map's ascending offset order.
std::string nonce_map_text(const std::map<FileOffset, vfs::RequestNonce>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [offset, nonce] : map) {
    if (!first) out += ", ";
    first = false;
    out += offset.debug_text() + ": " + nonce.debug_text();
  }
  return out + "}";
}

}  // namespace

std::string DataKey::debug_text() const {
  if (!page_) return "Metadata";
  return "Page(" + page_->debug_text() + ")";
}

std::string FileDataFlushSnapshot::debug_text() const {
  return kelvane_common::debug::Record("FileDataFlushSnapshot")
      .field("dirty_pages", nonce_map_text(dirty_pages))
      .field("file_size", file_size)
      .field("whiteouts", whiteout::WhiteoutCache::map_debug_text(whiteouts))
      .finish();
}

std::string FileDataFlushState::debug_text() const {
  switch (kind_) {
    case Kind::Idle:
      return "Idle";
    case Kind::FlushingPendingWhiteouts:
      // The factories are the only way to reach a flushing kind, and each stores a snapshot, so
      // snapshot_ is set here.
      return "FlushingPendingWhiteouts(" + snapshot_->debug_text() + ")";
    case Kind::FlushingPendingPages:
      return "FlushingPendingPages(" + snapshot_->debug_text() + ")";
  }
  // Reached only for a stored value outside the three enumerators.
  return "Unknown";
}

bool BlockmapMetadata::has_dirty_whiteouts() const {
  for (const auto& [start, entry] : whiteout_cache.whiteouts()) {
    // The second element of each whiteout entry is its status; a single dirty one is enough.
    if (entry.second.is_dirty()) return true;
  }
  return false;
}

std::string BlockmapMetadata::debug_text() const {
  return kelvane_common::debug::Record("BlockmapMetadata")
      .field("inode_id", inode_id.debug_text())
      .field("data_dirty", nonce_map_text(data_dirty))
      .field("current_file_size",
             kelvane_common::debug::optional(current_file_size, [](std::uint64_t size) { return std::to_string(size); }))
      .field("whiteout_cache", whiteout_cache.debug_text())
      .field("flush_state", flush_state.debug_text())
      .finish();
}

bool DataEntry::is_evictable() const {
  if (const CachedDataPage* p = page()) return p->is_evictable();
  // A value that is not a page is metadata, since the variant holds one of exactly the two.
  return metadata()->is_evictable();
}

bool DataEntry::can_overwrite(const DataEntry& cached) const {
  // The kinds are compared by variant index, so a page meeting metadata fails before either value
  // is inspected.
  KELVANE_ENSURE(value_.index() == cached.value_.index(),
                 "assertion failed: both values are pages or both are metadata");
  // A block map is never replaced: holders of the entry serialize on the
  // operation lock it carries, and a second lock for the same file would
  // let their operations interleave.
  if (cached.metadata() != nullptr) return false;
  // For pages, the incoming page replaces the cached one only when the cached page would itself be
  // evictable.
  return cached.is_evictable();
}

std::string DataEntry::debug_text() const {
  if (const CachedDataPage* p = page()) return "Page(" + p->debug_text() + ")";
  return "Metadata(" + metadata()->debug_text() + ")";
}

}  // namespace tamsel_client::cache::file
