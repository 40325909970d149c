/*
 * Checks split_path against a table of inputs, and resolve_path against directories, files and
 * links built in the fixture's model. The cases cover the component walk, relative, absolute and
 * empty link targets, the error kinds for bad paths, and the link limit shared across restarts.
 */
#include "client/operations/resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"

namespace tamsel_client::operations {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::types::InodeIdV1;
using Kind = err::FileError::Kind;
using resolve::split_path;

TEST(SplitPath, DropsEmptyPiecesAndDotButKeepsDotDot) {
  const struct {
    const char* path;
    std::vector<std::string> components;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"././/.", {}},
      {"a/b/c", {"a", "b", "c"}},
      {"/a//b/./c/", {"a", "b", "c"}},
      {"a/../b", {"a", "..", "b"}},
      {"..a/.b./ c", {"..a", ".b.", " c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path(c.path), c.components) << c.path;
}

class ResolvePathTest : public testing::FileSystemFixture {
 protected:
  // Runs the resolution coroutine to completion from the given inode number with no user.
  kelvane_common::Result<InodeIdV1, err::FileError> resolve(std::uint64_t start, const std::string& path) {
    return run(file_system().resolve_path(InodeIdV1(start), path, std::nullopt));
  }
  // Number of lookup requests the fixture has recorded, used to show when a resolution needs none.
  std::size_t lookups() { return requests(fp::RequestOperation::kLookupInode); }
};

TEST_F(ResolvePathTest, WalksComponentsAndFollowsLinks) {
  const auto d = model().make_directory(1, "d");
  const auto m = model().make_directory(d, "m");
  const auto n = model().make_directory(m, "n");
  const auto x = model().make_file(n, "x");
  const auto top = model().make_file(1, "top");
  model().make_symlink(d, "l", "m/n");
  model().make_symlink(d, "up", "/top");
  model().make_symlink(d, "e", "");
  model().make_symlink(1, "lx", "d/l/x");

  // The empty path and "/" name the start without a lookup.
  EXPECT_EQ(resolve(d, ""), InodeIdV1(d));
  EXPECT_EQ(resolve(d, "/"), InodeIdV1(d));
  // Both paths split to no components, so the walk loop never runs and the start inode comes back
  // unchanged.
  EXPECT_EQ(lookups(), 0u);

  const struct {
    std::uint64_t start;
    const char* path;
    kelvane_common::Result<InodeIdV1, err::FileError> expected;
  } cases[] = {
      {1, "d/m/n/x", InodeIdV1(x)},
      {1, "/d//m/./n/x/", InodeIdV1(x)},
      {1, "d/l/x", InodeIdV1(x)},     // relative target, from the link's directory
      {1, "lx", InodeIdV1(x)},        // a link at the end yields its final target
      // ".." is only a name, and one no directory holds: the lookup refuses it.
      {m, "../top", kelvane_common::fail(err::FileError(Kind::InvalidArguments))},
      {d, "up", InodeIdV1(top)},      // an absolute target restarts at the root
      {1, "d/e/m", InodeIdV1(m)},     // an empty target continues from the link's directory
      {1, "d/e", InodeIdV1(d)},
      {1, "d/m/n/x/y", kelvane_common::fail(err::FileError(Kind::NotDirectory))},
      {1, "d/nope/x", kelvane_common::fail(err::FileError(Kind::NoSuchFile))},
  };
  for (const auto& c : cases) {
    auto result = resolve(c.start, c.path);
    // Successful cases compare the inode; failing ones compare only the error kind.
    if (c.expected) {
      ASSERT_TRUE(result) << c.path << ": " << result.error().debug_text();
      EXPECT_EQ(*result, *c.expected) << c.path;
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().kind(), c.expected.error().kind()) << c.path;
    }
  }
}

TEST_F(ResolvePathTest, FollowsFortyLinksInOneResolutionAndRefusesTheFortyFirst) {
  const auto d = model().make_directory(1, "d");
  // chain<k>: k links, the last one pointing at d.
  for (int k : {40, 41}) {
    const std::string prefix = "c" + std::to_string(k) + "_";
    for (int i = 0; i < k; ++i) {
      // The last link of each chain points at d and each earlier one at the next, so resolving
      // c40_0 follows c40_0 through c40_39, forty links.
      model().make_symlink(1, prefix + std::to_string(i), i + 1 == k ? "d" : prefix + std::to_string(i + 1));
    }
  }
  // A link to itself restarts the walk on the same name until the counter passes the limit.
  model().make_symlink(1, "self", "self");
  // Links met mid-path count toward the same limit: 39 + 1.
  model().make_symlink(d, "back", "/c40_1");

  EXPECT_EQ(resolve(1, "c40_0"), InodeIdV1(d));
  const struct {
    const char* path;
  } refused[] = {{"c41_0"}, {"self"}, {"d/back/back"}};
  for (const auto& c : refused) {
    auto result = resolve(1, c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind(), Kind::TooManySymlinks) << c.path;
  }
  // One back plus the thirty-nine links from c40_1 reaches exactly the limit, which is still
  // allowed.
  EXPECT_EQ(resolve(1, "d/back"), InodeIdV1(d)) << "1 + 39 links";
}

}  // namespace
}  // namespace tamsel_client::operations
