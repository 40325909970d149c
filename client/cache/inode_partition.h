// InodePartition: the key of the caches partitioned by inode.
//
// All keys of one inode (its directory entry names, its extended attribute
// names, its file-data pages) share the inode's partition in a
// PartitionedCacheStorage; `key` tells them apart inside it. Equality and
// hashing cover both fields.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "common/debug/debug_text.h"
#include "common/types/inode_id.h"
#include "common/types/value_text.h"

namespace tamsel_client::cache {

template <typename K>
struct InodePartition {
  kelvane_common::types::InodeIdV1 inode_id;
  K key;

  // `InodePartition { inode_id: InodeId(0x2), key: <key's debug text> }`
  [[nodiscard]] std::string debug_text() const {
    return kelvane_common::debug::Record("InodePartition")
        .field("inode_id", inode_id.debug_text())
        .field("key", kelvane_common::types::debug_text_of(key))
        .finish();
  }

  friend bool operator==(const InodePartition&, const InodePartition&) = default;
};

}  // namespace tamsel_client::cache

template <typename K>
struct std::hash<tamsel_client::cache::InodePartition<K>> {
  std::size_t operator()(const tamsel_client::cache::InodePartition<K>& partition) const noexcept {
    std::size_t seed = std::hash<kelvane_common::types::InodeIdV1>{}(partition.inode_id);
    // boost::hash_combine's mixing, so keys of one inode spread over buckets.
    seed ^= std::hash<K>{}(partition.key) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};
