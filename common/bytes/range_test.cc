/*
 * Tests Range arithmetic and RangeSet add, remove and covers, mostly through tables of named cases
 * whose name is printed on failure. A randomized test replays adds and removes on a 64-entry
 * bitmap. After each step it checks that the set's ranges stay sorted, non-touching and non-empty,
 * that add reports exactly the newly set bits, and that covers agrees with the bitmap.
 */
#include "common/bytes/range.h"

#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

#include <random>

namespace kelvane_common::bytes::range {
namespace {

using Ranges = std::vector<Range>;

// Builds the set through add, so touching inputs merge as they would in use; {0,10} and {10,20}
// become one range.
RangeSet set_of(const Ranges& ranges) {
  RangeSet set;
  for (const Range& r : ranges) set.add_and_get_differences(r);
  return set;
}

TEST(RangeSet, AddReturnsOnlyNewlyCoveredParts) {
  struct Case {
    const char* name;
    Ranges stored;
    Range added;
    Ranges differences;
    Ranges after;
  } cases[] = {
      {"empty set", {}, {0, 10}, {{0, 10}}, {{0, 10}}},
      {"touching on the right merges", {{0, 10}}, {10, 20}, {{10, 20}}, {{0, 20}}},
      {"touching on the left merges", {{10, 20}}, {0, 10}, {{0, 10}}, {{0, 20}}},
      {"overlap extends", {{0, 20}}, {5, 25}, {{20, 25}}, {{0, 25}}},
      {"bridges a hole", {{0, 10}, {20, 30}}, {5, 25}, {{10, 20}}, {{0, 30}}},
      {"inside a hole", {{0, 10}, {20, 30}}, {12, 15}, {{12, 15}}, {{0, 10}, {12, 15}, {20, 30}}},
      {"fills a hole exactly", {{0, 10}, {20, 30}}, {10, 20}, {{10, 20}}, {{0, 30}}},
      {"already covered", {{0, 30}}, {5, 25}, {}, {{0, 30}}},
      {"swallows several", {{2, 4}, {6, 8}, {10, 12}}, {0, 20}, {{0, 2}, {4, 6}, {8, 10}, {12, 20}}, {{0, 20}}},
      {"before everything", {{20, 30}}, {0, 5}, {{0, 5}}, {{0, 5}, {20, 30}}},
      {"after everything", {{0, 5}}, {20, 30}, {{20, 30}}, {{0, 5}, {20, 30}}},
      {"touches both neighbours", {{0, 10}, {20, 30}, {40, 50}}, {10, 20}, {{10, 20}}, {{0, 30}, {40, 50}}},
      {"empty range changes nothing", {{0, 10}}, {20, 20}, {}, {{0, 10}}},
  };
  // Each case starts from a fresh set, so cases do not affect one another.
  for (const auto& c : cases) {
    RangeSet set = set_of(c.stored);
    EXPECT_EQ(set.add_and_get_differences(c.added), c.differences) << c.name;
    EXPECT_EQ(Ranges(set.ranges().begin(), set.ranges().end()), c.after) << c.name;
  }
}

TEST(RangeSet, SequenceOfAdds) {
  RangeSet set;
  EXPECT_EQ(set.add_and_get_differences({0, 10}), Ranges({{0, 10}}));
  EXPECT_EQ(set.add_and_get_differences({10, 20}), Ranges({{10, 20}}));
  EXPECT_EQ(set.add_and_get_differences({5, 25}), Ranges({{20, 25}}));
  EXPECT_EQ(set.debug_text(), "RangeSet { ranges: [Range(0, 25)] }");
}

TEST(RangeSet, Remove) {
  struct Case {
    const char* name;
    Ranges stored;
    Range removed;
    Ranges after;
  } cases[] = {
      {"punches a hole", {{0, 30}}, {10, 20}, {{0, 10}, {20, 30}}},
      {"touching at the end changes nothing", {{0, 30}}, {30, 40}, {{0, 30}}},
      {"touching at the start changes nothing", {{10, 30}}, {0, 10}, {{10, 30}}},
      {"exact removal empties", {{0, 30}}, {0, 30}, {}},
      {"across several", {{0, 10}, {20, 30}, {40, 50}}, {5, 45}, {{0, 5}, {45, 50}}},
      {"covering several", {{0, 10}, {20, 30}}, {0, 100}, {}},
      {"in a hole", {{0, 10}, {20, 30}}, {12, 18}, {{0, 10}, {20, 30}}},
      {"empty range", {{0, 30}}, {10, 10}, {{0, 30}}},
  };
  for (const auto& c : cases) {
    RangeSet set = set_of(c.stored);
    set.remove(c.removed);
    EXPECT_EQ(Ranges(set.ranges().begin(), set.ranges().end()), c.after) << c.name;
  }
}

// Random adds and removes against a bitmap: the set stays sorted, disjoint,
// non-touching and non-empty, and add reports exactly the new bytes.
TEST(RangeSet, MatchesBitmapModel) {
  // A fixed seed makes every run draw the same operations.
  std::mt19937 rng(7);
  constexpr std::uint64_t kSize = 64;
  // Positions run from 0 to kSize inclusive, so a range may end at the bitmap's end and is empty
  // when both draws match.
  std::uniform_int_distribution<std::uint64_t> pos(0, kSize);
  for (int round = 0; round < 200; ++round) {
    RangeSet set;
    std::vector<bool> bits(kSize, false);
    for (int op = 0; op < 20; ++op) {
      std::uint64_t a = pos(rng), b = pos(rng);
      const Range r(std::min(a, b), std::max(a, b));
      // About one operation in three removes; the rest add.
      if (rng() % 3 == 0) {
        set.remove(r);
        for (auto i = r.start(); i < r.end(); ++i) bits[i] = false;
      } else {
        std::vector<bool> expected_new(kSize, false);
        for (auto i = r.start(); i < r.end(); ++i) expected_new[i] = !bits[i];
        std::vector<bool> reported(kSize, false);
        std::uint64_t previous_end = 0;
        for (const Range& d : set.add_and_get_differences(r)) {
          ASSERT_FALSE(d.is_empty());
          // Differences must come back in ascending order without overlapping.
          ASSERT_GE(d.start(), previous_end);
          previous_end = d.end();
          for (auto i = d.start(); i < d.end(); ++i) reported[i] = true;
        }
        ASSERT_EQ(reported, expected_new);
        for (auto i = r.start(); i < r.end(); ++i) bits[i] = true;
      }
      std::vector<bool> from_set(kSize, false);
      const auto ranges = set.ranges();
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        ASSERT_FALSE(ranges[i].is_empty());
        if (i > 0) {
          // Strictly greater: a range starting at the previous end would mean two touching ranges
          // failed to merge.
          ASSERT_GT(ranges[i].start(), ranges[i - 1].end()) << set.debug_text();
        }
        for (auto j = ranges[i].start(); j < ranges[i].end(); ++j) from_set[j] = true;
      }
      ASSERT_EQ(from_set, bits) << set.debug_text();
      // Probes the range just changed, so covers is checked right after both adds and removes.
      const Range probe(std::min(a, b), std::max(a, b));
      bool all = true;
      for (auto i = probe.start(); i < probe.end(); ++i) all = all && bits[i];
      ASSERT_EQ(set.covers(probe), all) << set.debug_text() << " " << probe.debug_text();
    }
  }
}

TEST(Range, SubtractAndShift) {
  EXPECT_EQ(Range(0, 10).subtract({10, 20}), Ranges({{0, 10}}));  // touching is not overlap
  EXPECT_EQ(Range(0, 10).subtract({2, 5}), Ranges({{0, 2}, {5, 10}}));
  EXPECT_EQ(Range(0, 10).subtract({0, 10}), Ranges{});
  EXPECT_EQ(Range(5, 10).subtract({0, 7}), Ranges({{7, 10}}));

  EXPECT_EQ(Range(4096, 8192).shift_backward(4096), Range(0, 4096));
  EXPECT_EQ(Range(4096, 8192).shift_backward(5000).error().message,
            "Range is too small (Range(4096, 8192)) to shift backward by 5000");
}

TEST(Range, ConstructionErrors) {
  EXPECT_EQ(Range::create(5, 4).error().message, "start must be less than end: 5 > 4");
  EXPECT_EQ(Range::create(4, 4).value(), Range(4, 4));
  // UINT64_MAX + 2 wraps to 1, so the end reads as below the start and create fails.
  EXPECT_EQ(Range::from_start_len(UINT64_MAX, 2).error().message,
            "start must be less than end: 18446744073709551615 > 1");
  // The throwing constructor must carry the same message that create returns.
  try {
    (void)Range(7, 3);
    FAIL() << "expected a broken invariant";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "start must be less than end: 7 > 3");
  }
  EXPECT_EQ(Range(0, 4096).debug_text(), "Range(0, 4096)");
}

}  // namespace
}  // namespace kelvane_common::bytes::range
