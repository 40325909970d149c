// TestTransaction: a transaction for tests of the keyed transaction engine.
//
// It carries the ids of the logical changes it stands for (one, plus every
// change merged into it) and its key relationships. Merging accepts unless
// either side refuses, so tests choose whether a same-key change combines.
// It may hold a shared resource, as a client transaction holds guards: the
// resource's use count tells how many transactions are still alive (merged
// ones keep the resources of both).
//
// Thread safety: a value type.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"
#include "common/tx/transaction.h"

namespace kelvane_common::tx::testing {

using transaction::KeyRelationship;
using transaction::TransactionKey;

// (inode n, no name)
[[nodiscard]] inline TransactionKey key(std::uint64_t inode) { return TransactionKey{types::InodeIdV1(inode), {}}; }
[[nodiscard]] inline KeyRelationship<TransactionKey> strong(std::uint64_t inode) {
  return KeyRelationship<TransactionKey>::strong(key(inode));
}
[[nodiscard]] inline KeyRelationship<TransactionKey> weak(std::uint64_t inode) {
  return KeyRelationship<TransactionKey>::weak(key(inode));
}

struct TestTransaction {
  using Key = TransactionKey;

  TestTransaction(int id, std::vector<KeyRelationship<Key>> relationships, bool refuse_combine = false,
                  std::shared_ptr<const void> resource = nullptr)
      : ids{id}, relationships(std::move(relationships)), refuse_combine(refuse_combine) {
    if (resource) held.push_back(std::move(resource));
  }

  [[nodiscard]] std::vector<KeyRelationship<Key>> get_key_relationships() const { return relationships; }

  Result<void, TestTransaction> try_combine(TestTransaction other) {
    if (refuse_combine || other.refuse_combine) return fail(std::move(other));
    ids.insert(ids.end(), other.ids.begin(), other.ids.end());
    held.insert(held.end(), std::make_move_iterator(other.held.begin()), std::make_move_iterator(other.held.end()));
    return {};
  }

  // "TestTransaction([1, 2])"
  [[nodiscard]] std::string debug_text() const { return fmt::format("TestTransaction([{}])", fmt::join(ids, ", ")); }

  std::vector<int> ids;
  std::vector<KeyRelationship<Key>> relationships;
  bool refuse_combine = false;
  std::vector<std::shared_ptr<const void>> held;
};

}  // namespace kelvane_common::tx::testing
