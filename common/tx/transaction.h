// The vocabulary of the keyed transaction engine: keys, the Strong and Weak
// relationships a transaction has with them, the contract a transaction type
// fulfils, and the small values that travel between the dependency list, the
// manager and the processors.
//
// A transaction names, per key, whether it needs the key exclusively
// (Strong) or may share it with neighbouring sharers (Weak). The engine is
// generic over the transaction type and its key; in this system the key is a
// `TransactionKey` (an inode and, for a directory entry, its name).
//
// Thread safety: value types.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"
#include "common/tx/slot_list.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "common/types/value_text.h"

namespace kelvane_common::tx::transaction {

// The key of the client's transactions: an inode, or one entry of a
// directory (the directory's inode and the entry's name).
struct TransactionKey {
  types::InodeIdV1 inode;
  std::optional<types::DirectoryEntryName> name;

  friend auto operator<=>(const TransactionKey&, const TransactionKey&) = default;
  friend bool operator==(const TransactionKey&, const TransactionKey&) = default;

  // "(InodeId(0x2), None)" or "(InodeId(0x2), Some(DirectoryEntryName(\"a\")))"
  [[nodiscard]] std::string debug_text() const;
};

// What the engine needs of a key: a value that is ordered, hashed and
// printed.
template <typename K>
concept TransactionKeyType = std::copyable<K> && std::totally_ordered<K> && types::HasDebugText<K> &&
                             requires(const K& key) {
                               { std::hash<K>{}(key) } -> std::convertible_to<std::size_t>;
                             };

// Strong(key) or Weak(key). The variant takes part in equality, ordering and
// hashing: Strong(k) and Weak(k) are different relationships.
template <TransactionKeyType K>
class KeyRelationship {
 public:
  enum class Kind : std::uint8_t { Strong, Weak };

  [[nodiscard]] static KeyRelationship strong(K key) { return KeyRelationship(Kind::Strong, std::move(key)); }
  [[nodiscard]] static KeyRelationship weak(K key) { return KeyRelationship(Kind::Weak, std::move(key)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_strong() const { return kind_ == Kind::Strong; }
  [[nodiscard]] bool is_weak() const { return kind_ == Kind::Weak; }
  [[nodiscard]] const K& key() const { return key_; }

  friend auto operator<=>(const KeyRelationship&, const KeyRelationship&) = default;
  friend bool operator==(const KeyRelationship&, const KeyRelationship&) = default;

  // "Strong((InodeId(0x2), None))"
  [[nodiscard]] std::string debug_text() const {
    return fmt::format("{}({})", is_strong() ? "Strong" : "Weak", types::debug_text_of(key_));
  }

 private:
  KeyRelationship(Kind kind, K key) : kind_(kind), key_(std::move(key)) {}

  Kind kind_;
  K key_;
};

// The contract of a transaction type.
//   - `Key`: its key type.
//   - `get_key_relationships()`: the transaction's relationships; duplicates
//     collapse, and a transaction never names one key both Strong and Weak.
//   - `try_combine(other)`: called on an older transaction with a newer one;
//     merges `other` into the older transaction, which changes in place, and
//     returns success, or returns `other` unchanged as the error when it
//     cannot merge.
//   - `debug_text()`: its text in log lines.
// Transactions move between the runtime's threads.
template <typename T>
concept CombineableTransaction =
    std::movable<T> && TransactionKeyType<typename T::Key> && types::HasDebugText<T> &&
    requires(T& older, const T& transaction, T other) {
      { transaction.get_key_relationships() } -> std::same_as<std::vector<KeyRelationship<typename T::Key>>>;
      { older.try_combine(std::move(other)) } -> std::same_as<Result<void, T>>;
    };

// The states of a pending transaction, in order.
enum class PendingTransactionState : std::uint8_t {
  WaitingForDependencies = 0,
  ReadyToQueue = 1,
  Queued = 2,
  Running = 3,
};

// The variant name, e.g. "ReadyToQueue".
[[nodiscard]] std::string_view to_string(PendingTransactionState state);
[[nodiscard]] inline std::string debug_text(PendingTransactionState state) { return std::string(to_string(state)); }

// The submission order of a transaction in its list: given out from 0, never
// reused; lower is earlier.
struct TransactionSubmissionIndex {
  std::uint64_t inner = 0;

  friend constexpr auto operator<=>(const TransactionSubmissionIndex&, const TransactionSubmissionIndex&) = default;

  // "TransactionSubmissionIndex { inner: 7 }"
  [[nodiscard]] std::string debug_text() const;
};

// The index of a transaction in its dependency list.
struct TransactionSlotTag;
using TransactionIndex = slot_list::SlotIndex<TransactionSlotTag>;

// One entry of a processor's queue. Ordered so that the lowest submission
// index is taken first from a max-heap (std::priority_queue).
struct QueuedExecutable {
  TransactionIndex index;
  TransactionSubmissionIndex submission_index;

  struct LaterFirst {
    bool operator()(const QueuedExecutable& a, const QueuedExecutable& b) const {
      return a.submission_index > b.submission_index;
    }
  };
};

// A small set kept as a sorted vector: the key sets of transactions and
// relationships hold a handful of elements, and equality of two sets is then
// a plain comparison.
template <typename V>
class SortedSet {
 public:
  SortedSet() = default;
  explicit SortedSet(std::vector<V> values) : values_(std::move(values)) {
    std::sort(values_.begin(), values_.end());
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
  }

  // True when `value` was not there yet.
  bool insert(V value) {
    auto it = std::lower_bound(values_.begin(), values_.end(), value);
    if (it != values_.end() && *it == value) return false;
    values_.insert(it, std::move(value));
    return true;
  }
  [[nodiscard]] bool contains(const V& value) const {
    return std::binary_search(values_.begin(), values_.end(), value);
  }
  [[nodiscard]] std::size_t size() const { return values_.size(); }
  [[nodiscard]] bool empty() const { return values_.empty(); }
  [[nodiscard]] auto begin() const { return values_.begin(); }
  [[nodiscard]] auto end() const { return values_.end(); }

  friend bool operator==(const SortedSet&, const SortedSet&) = default;

  // "{a, b}", in order.
  [[nodiscard]] std::string debug_text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (i > 0) out += ", ";
      out += types::debug_text_of(values_[i]);
    }
    return out + "}";
  }

 private:
  std::vector<V> values_;
};

}  // namespace kelvane_common::tx::transaction

template <>
struct std::hash<kelvane_common::tx::transaction::TransactionKey> {
  std::size_t operator()(const kelvane_common::tx::transaction::TransactionKey& key) const noexcept {
    std::size_t h = std::hash<kelvane_common::types::InodeIdV1>{}(key.inode);
    if (key.name) h ^= std::hash<kelvane_common::types::DirectoryEntryName>{}(*key.name) * 0x9e3779b97f4a7c15ULL + 1;
    return h;
  }
};
