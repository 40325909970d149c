#include "client/cache/grant_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tamsel_client::cache {
namespace {

using kelvane_common::types::InodeIdV1;

InodeIdV1 id(std::uint64_t value) { return InodeIdV1(value); }

// The places every case shares: 1 is the root; under it the held directory
// 10 and the granted directory 20; 11 and 12 under 10, 13 under 11; 21
// under 20. 30 sits under 31, which the caches do not place.
CachedParents shared_places() {
  return {
      {id(1), {}},          {id(10), {id(1)}},  {id(11), {id(10)}}, {id(12), {id(10)}},
      {id(13), {id(11)}},   {id(20), {id(1)}},  {id(21), {id(20)}}, {id(30), {id(31)}},
  };
}

TEST(GrantScopeTest, OnlyInodesEveryPlaceOfWhichLiesUnderAHeldDelegationStayTrusted) {
  struct Case {
    std::string label;
    CachedParents extra;  // added to the shared places
    std::vector<std::uint64_t> held;
    std::vector<std::uint64_t> trusted;  // sorted
  };
  const std::vector<Case> cases = {
      {"under a held directory, at any depth", {}, {10}, {10, 11, 12, 13}},
      {"nothing held", {}, {}, {}},
      {"the root never counts as held", {}, {1}, {}},
      {"the granted directory never counts as held", {}, {20}, {}},
      {"a held delegation below others covers what lies under it alone", {}, {11}, {11, 13}},
      {"a held delegation the caches do not place still covers what lies under it", {}, {31}, {30, 31}},
      {"a held delegation nested below the granted directory", {{id(22), {id(21)}}}, {21}, {21, 22}},
      {"the granted directory nested below a held one: met first", {{id(25), {id(20)}}, {id(20), {id(10)}}},
       {10}, {10, 11, 12, 13}},
      {"an unplaced parent proves nothing", {}, {10}, {10, 11, 12, 13}},
      {"a file with a link under the held directory and one elsewhere", {{id(40), {id(12), id(20)}}}, {10},
       {10, 11, 12, 13}},
      {"a file with every link under the held directory", {{id(41), {id(12), id(13)}}}, {10},
       {10, 11, 12, 13, 41}},
      {"an orphan", {{id(42), {}}}, {10}, {10, 11, 12, 13}},
      {"a looping ancestry", {{id(50), {id(51)}}, {id(51), {id(50)}}, {id(52), {id(50)}}}, {10},
       {10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CachedParents parents = shared_places();
    for (const auto& [inode, places] : c.extra) parents[inode] = places;
    std::vector<InodeIdV1> held;
    for (const std::uint64_t inode : c.held) held.push_back(id(inode));
    const auto trusted = inodes_under_held_delegations(parents, id(20), held);
    std::vector<std::uint64_t> got;
    for (const InodeIdV1 inode : trusted) got.push_back(inode.value());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.trusted);
  }
}

// A chain far deeper than the walk goes at once ends without exhausting the
// stack; its top stays trusted, and what lies deeper is decided either way
// (unproven only costs a request).
TEST(GrantScopeTest, AVeryDeepAncestryEnds) {
  constexpr std::uint64_t DEPTH = 100000;
  CachedParents parents{{id(10), {id(1)}}};
  for (std::uint64_t depth = 1; depth <= DEPTH; ++depth) parents[id(100 + depth)] = {id(depth == 1 ? 10 : 99 + depth)};
  const std::vector<InodeIdV1> held = {id(10)};
  const auto trusted = inodes_under_held_delegations(parents, id(20), held);
  EXPECT_TRUE(trusted.contains(id(101)));
  EXPECT_LE(trusted.size(), DEPTH + 1);
}

}  // namespace
}  // namespace tamsel_client::cache
