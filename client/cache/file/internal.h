// Helpers shared by the file-data cache's implementation files.
#pragma once

#include "client/cache/file/file_data_cache.h"
#include "common/error/broken_invariant.h"

#include <memory>
#include <string_view>

namespace tamsel_client::cache::file::internal {

inline constexpr std::string_view LOG_TARGET = "tamsel_client::cache::file";

[[nodiscard]] inline InodePartition<DataKey> metadata_key(InodeIdV1 inode) { return {inode, DataKey::metadata()}; }
[[nodiscard]] inline InodePartition<DataKey> page_key(InodeIdV1 inode, FileOffset start) {
  return {inode, DataKey::page(start)};
}
[[nodiscard]] inline FileOffset page_start_of(std::uint64_t offset) {
  return FileOffset(offset - offset % CACHE_PAGE_SIZE);
}

[[noreturn]] inline void missing_page(InodeIdV1 inode, FileOffset page_start) {
  kelvane_common::error::broken_invariant(
      "consistency issue in cache: inode {:?} has dirty data at offset {} but no data page entry", inode,
      page_start.value());
}

// The file's operation lock.
[[nodiscard]] inline std::shared_ptr<FileOperationLock> operation_lock_of(const DataRef& metadata) {
  auto guard = metadata.read();
  const BlockmapMetadata* block_map = guard->metadata();
  if (block_map == nullptr) {
    kelvane_common::error::broken_invariant("consistency issue in cache: inode {:?} expected DataEntry::Metadata, got {:?}",
                                            metadata.key().inode_id, *guard);
  }
  return block_map->operation_lock;
}

// Runs `f(BlockmapMetadata&)` under the metadata value's write lock. `f`
// must not call the engine nor give a handle back.
template <typename F>
decltype(auto) with_metadata(const DataRef& metadata, F&& f) {
  auto guard = metadata.write();
  BlockmapMetadata* block_map = guard->metadata();
  if (block_map == nullptr) {
    kelvane_common::error::broken_invariant("consistency issue in cache: inode {:?} expected DataEntry::Metadata, got {:?}",
                                            metadata.key().inode_id, *guard);
  }
  return f(*block_map);
}

// Runs `f(CachedDataPage&)` under the write lock of the page at
// `page_start`; a missing page is a broken invariant.
template <typename F>
decltype(auto) with_dirty_page(const DataEngine& shard, InodeIdV1 inode, FileOffset page_start, F&& f) {
  std::optional<DataRef> ref = shard.get(page_key(inode, page_start));
  if (!ref) missing_page(inode, page_start);
  // The guard ends before the reference is given back.
  auto guard = ref->write();
  page::CachedDataPage* page = guard->page();
  if (page == nullptr) missing_page(inode, page_start);
  return f(*page);
}

}  // namespace tamsel_client::cache::file::internal
