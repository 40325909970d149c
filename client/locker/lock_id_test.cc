/*
 * Checks LockId's total order by comparing every pair from a list written in ascending order. Also
 * checks that sorting one operation's named keys puts attribute locks first, entry locks next and
 * Nothing keys last, with equal keys kept in request order. Finally checks the debug forms.
 */
#include "client/locker/lock_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tamsel_client::locker {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;

LockId inode(std::uint64_t id) { return LockId::inode(InodeIdV1(id)); }
LockId entry(std::uint64_t parent, std::string_view name) {
  return LockId::directory_entry(InodeIdV1(parent), DirectoryEntryName(name));
}

TEST(LockId, TotalOrder) {
  // Each key is strictly below the next.
  const std::vector<LockId> ascending = {
      inode(0),
      inode(3),
      inode(7),
      inode(0x8000000000000000),  // unsigned: not below the small ids
      entry(1, "b"),
      entry(5, ""),
      entry(5, "ab"),
      entry(5, "abc"),
      entry(5, "b"),
      entry(5, "z"),
      entry(5, "\x7f"),
      entry(5, "\x80"),  // bytes compare unsigned
      entry(5, "\xff"),
      entry(6, "a"),
      entry(0xFFFFFFFFFFFFFFFF, "a"),
      LockId::nothing(),
  };
  // The ascending list holds 16 keys, so these loops make 256 comparisons.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Checking every pair against the order of their indices covers strict ordering, equality of
      // a key with itself and antisymmetry in one pass.
      EXPECT_EQ(ascending[i].cmp(ascending[j]), i <=> j)
          << ascending[i].debug_text() << " against " << ascending[j].debug_text();
    }
  }
  // The Nothing keys compare equal, so any number of them can coexist in one sort.
  EXPECT_EQ(LockId::nothing(), LockId::nothing());
}

TEST(LockId, SortingAnOperationsKeys) {
  std::vector<std::pair<std::string, LockId>> keys = {
      {"lookup_entry", entry(1, "b")},
      {"maybe_destination_inode_metadata", LockId::nothing()},
      {"parent_attributes", inode(7)},
      {"maybe_new_parent_attributes", LockId::nothing()},
      {"child_attributes", inode(3)},
  };
  // Sorting stably keeps the two Nothing names in their request order, because their keys compare
  // equal.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> names;
  for (const auto& key : keys) names.push_back(key.first);
  EXPECT_EQ(names, (std::vector<std::string>{"child_attributes", "parent_attributes", "lookup_entry",
                                             "maybe_destination_inode_metadata", "maybe_new_parent_attributes"}));
}

TEST(LockId, DebugForms) {
  EXPECT_EQ(inode(7).debug_text(), "Inode(InodeId(0x7))");
  // The debug format specifier is expected to produce the same form that debug_text gives.
  EXPECT_EQ(fmt::format("{:?}", entry(1, "b")), R"(DirectoryEntry(InodeId(0x1), DirectoryEntryName("b")))");
  EXPECT_EQ(LockId::nothing().debug_text(), "Nothing");
}

}  // namespace
}  // namespace tamsel_client::locker
