// The storages of a cache engine: where its entries live.
//
// Every storage offers the contract the engine uses under its lock:
//   - `find(key)`: the key's node (key and entry), or null; `get_mut(key)`:
//     the entry alone;
//   - `insert_node(key, entry, spare)`: adds an entry for a key that has
//     none (a partitioned storage creates the inode's partition when
//     missing), in the spare node when one is given;
//   - `remove(key)`: takes the key's entry out;
//   - `expire(key)`: takes the key's node out because it is evicted or
//     invalidated;
//   - `len()` and `for_each(f)` over all entries.
// Entries live in NodeTables, so a node's address is stable while it stays
// in storage: handles and the eviction list point at nodes.
//
// HashMapStorage is a flat map (the attribute cache). PartitionedCacheStorage
// groups the keys of one inode in an InternalCachePartition that also holds
// the inode's fully-cached mark, a change generation and the instant of the
// last prefetch attempt. A partition is made by the first insert of one of
// its keys and dropped when its last entry goes by `expire`, or by `remove`
// when it carries no fully-cached mark. `expire` ends the fully-cached period
// and raises the generation even when the key is absent, so a token taken
// before an eviction never marks the partition complete. `forget_marks` does
// so for every partition at once, absent ones included: it starts a new
// epoch, and a token of an earlier epoch matches nothing.
//
// Thread safety: none; the engine's lock guards every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/cache/engine/entry.h"
#include "client/cache/engine/node_table.h"
#include "client/cache/inode_partition.h"
#include "common/log/log.h"
#include "common/time/clock.h"
#include "common/types/inode_id.h"

namespace tamsel_client::cache::engine::storage {

inline constexpr const char* LOG_TARGET = "tamsel_client::cache::engine::storage";

template <typename K, typename V>
class HashMapStorage {
 public:
  using Key = K;
  using Entry = CacheEngineEntry<V>;
  using Map = NodeTable<K, Entry>;
  using Node = typename Map::Node;
  using NodeHandle = typename Map::NodeHandle;

  Node* find(const K& key) { return entries_.find(key); }
  Entry* get_mut(const K& key) {
    Node* node = find(key);
    return node == nullptr ? nullptr : &node->second;
  }
  // Adds an entry for a key that has none, in `spare`'s node when one is
  // given (a node that left storage, so that no allocation is needed).
  Node& insert_node(const K& key, Entry entry, NodeHandle spare = {}) {
    return entries_.insert_new(key, std::move(entry), std::move(spare));
  }
  Entry& insert(const K& key, Entry entry) { return insert_node(key, std::move(entry)).second; }
  std::optional<Entry> remove(const K& key) {
    auto node = entries_.extract(key);
    if (node.empty()) return std::nullopt;
    return std::optional<Entry>(std::move(node.mapped()));
  }
  // The key's node, taken out of storage; empty when the key has none.
  NodeHandle expire(const K& key) { return entries_.extract(key); }
  // `node`, which is in storage, taken out as `expire` takes its key's.
  NodeHandle expire_node(Node& node) { return entries_.extract(node); }
  [[nodiscard]] std::size_t len() const { return entries_.size(); }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& node : entries_) f(node.first, node.second);
  }

 private:
  Map entries_;
};

// Identifies one partition at one generation, to tell whether it changed
// while a caller gathered its keys: a token matches while its partition lives
// and nothing of it expired. The token of an absent partition (no id,
// generation 0) records how many partitions the storage had made by then; it
// matches a partition made since only while no partition made since has been
// dropped, for the inode may have had one made and dropped in between, keys
// and all, which a new partition at generation 0 does not show.
struct PartitionToken {
  std::optional<std::uint64_t> partition_id;
  std::uint64_t generation = 0;
  std::uint64_t partitions_made = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const PartitionToken&, const PartitionToken&) = default;
};

template <typename IK, typename V>
struct InternalCachePartition {
  using Map = NodeTable<InodePartition<IK>, CacheEngineEntry<V>>;
  Map entries;
  std::uint64_t partition_id = 0;
  std::uint64_t generation = 0;
  std::optional<kelvane_common::time::Instant> fully_cached;
  std::optional<kelvane_common::time::Instant> last_prefetch_attempt;

  [[nodiscard]] PartitionToken token(std::uint64_t epoch) const { return {partition_id, generation, 0, epoch}; }
};

template <typename IK, typename V>
class PartitionedCacheStorage {
 public:
  using Key = InodePartition<IK>;
  using Entry = CacheEngineEntry<V>;
  using Partition = InternalCachePartition<IK, V>;
  using Node = typename Partition::Map::Node;
  using NodeHandle = typename Partition::Map::NodeHandle;

  Node* find(const Key& key) {
    auto* partition = partitions_.find(key.inode_id);
    return partition == nullptr ? nullptr : partition->second.entries.find(key);
  }
  Entry* get_mut(const Key& key) {
    Node* node = find(key);
    return node == nullptr ? nullptr : &node->second;
  }

  // The inode's partition, made when missing (`next_partition_id` plus 1).
  Partition& partition_entry(kelvane_common::types::InodeIdV1 inode_id) {
    auto [node, inserted] = partitions_.try_emplace(inode_id);
    if (inserted) node->second.partition_id = ++next_partition_id_;
    return node->second;
  }

  // Adds an entry for a key that has none, in `spare`'s node when one is
  // given (a node that left storage, so that no allocation is needed).
  Node& insert_node(const Key& key, Entry entry, NodeHandle spare = {}) {
    auto& partition = partition_entry(key.inode_id);
    Node& placed = partition.entries.insert_new(key, std::move(entry), std::move(spare));
    ++len_;
    return placed;
  }
  Entry& insert(const Key& key, Entry entry) { return insert_node(key, std::move(entry)).second; }

  // Neither mark nor generation changes; an empty partition carrying a
  // fully-cached mark stays.
  std::optional<Entry> remove(const Key& key) {
    auto* partition = partitions_.find(key.inode_id);
    if (partition == nullptr) return std::nullopt;
    auto removed = take(partition->second, key);
    if (partition->second.entries.empty() && !partition->second.fully_cached) drop(*partition);
    return removed;
  }

  // The key's node, taken out of storage; empty when the key has none.
  NodeHandle expire(const Key& key) {
    auto* partition = partitions_.find(key.inode_id);
    if (partition == nullptr) return {};
    end_fully_cached(*partition);
    auto removed = partition->second.entries.extract(key);
    if (!removed.empty()) --len_;
    if (partition->second.entries.empty()) drop(*partition);
    return removed;
  }
  // `node`, which is in storage, taken out as `expire` takes its key's;
  // empty when its inode has no partition.
  NodeHandle expire_node(Node& node) {
    auto* partition = partitions_.find(node.first.inode_id);
    if (partition == nullptr) return {};
    end_fully_cached(*partition);
    auto removed = partition->second.entries.extract(node);
    --len_;
    if (partition->second.entries.empty()) drop(*partition);
    return removed;
  }

  [[nodiscard]] std::size_t len() const { return len_; }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& partition : partitions_) {
      for (const auto& node : partition.second.entries) f(node.first, node.second);
    }
  }

  Partition* partition(kelvane_common::types::InodeIdV1 inode_id) {
    auto* node = partitions_.find(inode_id);
    return node == nullptr ? nullptr : &node->second;
  }
  void drop_partition(kelvane_common::types::InodeIdV1 inode_id) {
    if (auto* partition = partitions_.find(inode_id)) drop(*partition);
  }
  // The token of a partition, or of the inode's absent one.
  [[nodiscard]] PartitionToken token_of(const Partition* partition) const {
    if (partition == nullptr) return {std::nullopt, 0, next_partition_id_, epoch_};
    return partition->token(epoch_);
  }
  // Whether `partition` is still the one `token` was taken of (or, for an
  // absent one, the inode's first since), nothing of it expired since, and
  // no `forget_marks` came in between.
  [[nodiscard]] bool matches(const Partition& partition, const PartitionToken& token) const {
    if (token.epoch != epoch_ || token.generation != partition.generation) return false;
    if (token.partition_id) return *token.partition_id == partition.partition_id;
    return newest_dropped_id_ <= token.partitions_made;
  }
  // Every partition's fully-cached mark and last prefetch attempt go, but
  // those of the inodes in `spared`, and every token taken so far stops
  // matching.
  void forget_marks(const std::unordered_set<kelvane_common::types::InodeIdV1>& spared) {
    ++epoch_;
    for (auto& partition : partitions_) {
      if (spared.contains(partition.first)) continue;
      partition.second.fully_cached.reset();
      partition.second.last_prefetch_attempt.reset();
    }
  }
  // Accounts for entries the engine erased from a partition itself.
  void forget_entries(std::size_t count) { len_ -= count; }
  [[nodiscard]] std::size_t partition_count() const { return partitions_.size(); }

 private:
  std::optional<Entry> take(Partition& partition, const Key& key) {
    auto node = partition.entries.extract(key);
    if (node.empty()) return std::nullopt;
    --len_;
    return std::optional<Entry>(std::move(node.mapped()));
  }

  using Partitions = NodeTable<kelvane_common::types::InodeIdV1, Partition>;

  // What expiring any key of the partition does to its marks.
  static void end_fully_cached(typename Partitions::Node& partition) {
    if (partition.second.fully_cached) {
      KELVANE_LOG_TRACE(LOG_TARGET, "[cache] expire: partition {:?} is fully cached, unsetting fully cached",
                        partition.first);
    }
    partition.second.fully_cached.reset();
    ++partition.second.generation;
  }

  void drop(typename Partitions::Node& partition) {
    newest_dropped_id_ = std::max(newest_dropped_id_, partition.second.partition_id);
    const kelvane_common::types::InodeIdV1 inode_id = partition.first;
    (void)partitions_.extract(inode_id);
  }

  Partitions partitions_;
  std::uint64_t next_partition_id_ = 0;
  // The largest id of a dropped partition (0: none dropped).
  std::uint64_t newest_dropped_id_ = 0;
  // Raised by `forget_marks`.
  std::uint64_t epoch_ = 0;
  std::size_t len_ = 0;
};

template <typename S>
inline constexpr bool IS_PARTITIONED = false;
template <typename IK, typename V>
inline constexpr bool IS_PARTITIONED<PartitionedCacheStorage<IK, V>> = true;

}  // namespace tamsel_client::cache::engine::storage
