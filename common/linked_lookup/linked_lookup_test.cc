/*
 * Exercises LinkedLookup through its public calls, covering order, replacement, removal, handles
 * across slot reuse, clear, move-only values and the broken invariant. The entries helper flattens
 * the list oldest first, so that order is compared in one assertion. A friend struct reaches the
 * private slab to empty a slot that the map still names.
 */
#include "common/linked_lookup/linked_lookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error/broken_invariant.h"

namespace kelvane_common::linked_lookup {

// Reaches the slab to break the map-to-list invariant on purpose.
struct LinkedLookupTestAccess {
  template <typename L, typename K>
  static void empty_slot_of(L& lookup, const K& key) {
    // Resetting the optional keeps both the map entry and the list links, which is exactly the
    // state check_linked rejects.
    lookup.slots_[lookup.index_.at(key)].entry.reset();
  }
};

namespace {

using Lookup = LinkedLookup<int, std::string>;

std::vector<std::pair<int, std::string>> entries(const Lookup& lookup) {
  std::vector<std::pair<int, std::string>> out;
  lookup.for_each([&](int key, const std::string& value) { out.emplace_back(key, value); });
  return out;
}

using Entries = std::vector<std::pair<int, std::string>>;

TEST(LinkedLookupTest, InsertAppendsAndReplacesAsMostRecent) {
  Lookup lookup;
  EXPECT_FALSE(lookup.insert(1, "a"));
  EXPECT_FALSE(lookup.insert(2, "b"));
  EXPECT_FALSE(lookup.insert(3, "c"));
  // Replacing key 1 returns "a" and moves 1 behind 3, giving order 2, 3, 1 with the size
  // unchanged.
  auto replaced = lookup.insert(1, "A");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, "a");
  EXPECT_EQ(lookup.size(), 3u);
  EXPECT_EQ(entries(lookup), (Entries{{2, "b"}, {3, "c"}, {1, "A"}}));
  ASSERT_NE(lookup.get(1), nullptr);
  EXPECT_EQ(*lookup.get(1), "A");
  EXPECT_EQ(lookup.get(4), nullptr);
}

TEST(LinkedLookupTest, MoveRemoveAndPopKeepTheListInOrder) {
  Lookup lookup;
  for (int key = 1; key <= 5; ++key) (void)lookup.insert(key, std::to_string(key));
  EXPECT_TRUE(lookup.move_to_back(2));
  EXPECT_TRUE(lookup.move_to_back(2));  // already the most recent
  EXPECT_FALSE(lookup.move_to_back(9));
  // After moving 2, the order is 1, 3, 4, 5, 2; removing 4 leaves 1, 3, 5, 2, and a second remove
  // finds nothing.
  EXPECT_EQ(lookup.remove(4), "4");
  EXPECT_FALSE(lookup.remove(4));
  EXPECT_EQ(entries(lookup), (Entries{{1, "1"}, {3, "3"}, {5, "5"}, {2, "2"}}));
  ASSERT_NE(lookup.front_key(), nullptr);
  EXPECT_EQ(*lookup.front_key(), 1);

  std::vector<int> popped;
  while (auto entry = lookup.pop_front()) popped.push_back(entry->first);
  EXPECT_EQ(popped, (std::vector<int>{1, 3, 5, 2}));
  EXPECT_TRUE(lookup.empty());
  EXPECT_FALSE(lookup.pop_front());
  EXPECT_EQ(lookup.front_key(), nullptr);
}

TEST(LinkedLookupTest, HandlesStayValidWhileTheSlabGrowsAndSlotsAreReused) {
  Lookup lookup;
  (void)lookup.insert(7, "seven");
  auto handle = lookup.find(7);
  ASSERT_TRUE(handle);
  // The handle holds a slot index, not a pointer, so vector growth during these inserts still
  // leaves it naming key 7.
  for (int key = 100; key < 1100; ++key) (void)lookup.insert(key, "x");
  for (int key = 100; key < 1100; key += 2) (void)lookup.remove(key);
  // Removing the 500 even keys freed 500 slots, so these 500 inserts take them from the free list:
  // 1 + 1000 - 500 + 500 gives 1001 entries.
  for (int key = 2000; key < 2500; ++key) (void)lookup.insert(key, "y");  // reuses freed slots
  EXPECT_EQ(lookup.key(*handle), 7);
  EXPECT_EQ(lookup.value(*handle), "seven");
  lookup.value(*handle) = "SEVEN";
  lookup.move_to_back(*handle);
  EXPECT_EQ(lookup.size(), 1001u);
  EXPECT_EQ(*lookup.get(7), "SEVEN");
  EXPECT_EQ(lookup.remove(*handle), "SEVEN");
  EXPECT_EQ(lookup.get(7), nullptr);

  int previous = -1;
  std::size_t count = 0;
  lookup.for_each([&](int key, const std::string&) {
    // Keys ascend because list order follows insertion time, not slot position, even where the
    // 2000s sit in reused slots.
    EXPECT_GT(key, previous);  // insertion order survived the reuse of slots
    previous = key;
    ++count;
  });
  EXPECT_EQ(count, lookup.size());
}

TEST(LinkedLookupTest, ClearDropsEverythingAndStartsAfresh) {
  Lookup lookup;
  for (int key = 0; key < 10; ++key) (void)lookup.insert(key, "v");
  lookup.clear();
  EXPECT_EQ(lookup.size(), 0u);
  EXPECT_EQ(entries(lookup), Entries{});
  (void)lookup.insert(3, "c");
  (void)lookup.insert(1, "a");
  EXPECT_EQ(entries(lookup), (Entries{{3, "c"}, {1, "a"}}));
}

TEST(LinkedLookupTest, MoveOnlyValues) {
  LinkedLookup<int, std::unique_ptr<int>> lookup;
  (void)lookup.insert(1, std::make_unique<int>(10));
  auto old = lookup.insert(1, std::make_unique<int>(11));
  ASSERT_TRUE(old);
  EXPECT_EQ(**old, 10);
  auto popped = lookup.pop_front();
  ASSERT_TRUE(popped);
  EXPECT_EQ(*popped->second, 11);
}

TEST(LinkedLookupTest, KeyInMapButNotInListIsABrokenInvariant) {
  Lookup lookup;
  (void)lookup.insert(1, "a");
  // From here on, get, move_to_back and remove each reach check_linked for key 1 and throw.
  LinkedLookupTestAccess::empty_slot_of(lookup, 1);
  try {
    (void)lookup.get(1);
    FAIL() << "expected a broken invariant";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Index present in map, but not in list.");
  }
  EXPECT_THROW((void)lookup.move_to_back(1), error::BrokenInvariant);
  EXPECT_THROW((void)lookup.remove(1), error::BrokenInvariant);
}

}  // namespace
}  // namespace kelvane_common::linked_lookup
