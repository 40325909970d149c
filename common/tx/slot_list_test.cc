/*
 * Exercises SlotList over strings in one scenario: removing entries frees their slots, new entries
 * reuse those slots with a bumped generation while keeping append order, stale or out-of-range
 * indices are refused, and references survive growth.
 */
#include "common/tx/slot_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error/broken_invariant.h"

namespace kelvane_common::tx::slot_list {
namespace {

struct Tag;
using List = SlotList<std::string, Tag>;

// Collects the values through for_each, so the vector shows the list's order from front to back.
std::vector<std::string> contents(const List& list) {
  std::vector<std::string> out;
  list.for_each([&](SlotIndex<Tag>, const std::string& value) { out.push_back(value); });
  return out;
}

TEST(SlotListTest, ReusedSlotsGetANewGenerationAndKeepAppendOrder) {
  List list;
  auto a = list.push_back("a");
  auto b = list.push_back("b");
  auto c = list.push_back("c");
  EXPECT_EQ(list.remove(b), "b");
  EXPECT_EQ(list.remove(a), "a");
  // The freed slots come back, newest free first, each with a new generation.
  auto d = list.push_back("d");
  auto e = list.push_back("e");
  // a, b and c take slots 0, 1 and 2 at generation 0. Removing b and then a leaves the free list
  // as 0 then 1, so d gets slot 0 at generation 1 and e gets slot 1.
  EXPECT_EQ(d.slot, a.slot);
  EXPECT_EQ(d.generation, a.generation + 1);
  EXPECT_EQ(e.slot, b.slot);
  EXPECT_EQ(contents(list), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(list.front(), c);
  EXPECT_EQ(list.size(), 3u);

  // Old indices never reach the new entries.
  EXPECT_FALSE(list.contains(a));
  EXPECT_EQ(list.find(b), nullptr);
  EXPECT_THROW((void)list.get(a), error::BrokenInvariant);
  EXPECT_THROW((void)list.remove(b), error::BrokenInvariant);
  // Slot 99 is past the three slots ever allocated, so contains fails on the size check before any
  // generation is compared.
  EXPECT_THROW((void)list.get(SlotIndex<Tag>{99, 0}), error::BrokenInvariant);
  EXPECT_EQ(list.get(d), "d");

  // References stay valid while the list grows.
  const std::string* kept = &list.get(c);
  // Growing appends slots to a deque, which never moves the existing ones, so the address taken
  // from c's entry stays the same.
  for (int i = 0; i < 1000; ++i) (void)list.push_back(std::to_string(i));
  EXPECT_EQ(kept, &list.get(c));
  EXPECT_EQ(d.debug_text(), "0v1");
}

}  // namespace
}  // namespace kelvane_common::tx::slot_list
