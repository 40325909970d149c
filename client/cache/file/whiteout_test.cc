/*
 * Tests the whiteout cache: how truncation, growth and writes cut its stored zero ranges, how
 * those ranges are laid over read output as zeros relative to an origin, how they become flush
 * commands, and how they print. Each test builds its cache with cache_of, which puts each range
 * straight into the map under its start offset, with a dirty status carrying the given nonce.
 */
#include "client/cache/file/whiteout.h"

#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

namespace tamsel_client::cache::file::whiteout {
namespace {

using kelvane_common::bytes::chain::ChainBuffer;
using kelvane_common::bytes::chain::ChainBufferItemKind;
using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;

// Turns a plain number into the request nonce of a dirty status, so the case tables can write
// nonces as integers.
CacheStatus dirty(std::uint64_t nonce) { return CacheStatus::dirty(vfs::RequestNonce{nonce}); }

// One whiteout as the tables spell it: zeroes from start up to, but not including, end, plus the
// nonce of its dirty status.
struct Whiteout {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t nonce;
};

WhiteoutCache cache_of(const std::vector<Whiteout>& whiteouts) {
  WhiteoutCache cache;
  for (const Whiteout& w : whiteouts) {
    // Fills the map directly, keyed by the whiteout's start offset, as the cache's own entries are
    // keyed.
    cache.whiteouts().emplace(FileOffset(w.start), std::pair{Range(w.start, w.end), dirty(w.nonce)});
  }
  return cache;
}

// In the last two cases a write leaves two pieces starting at offset 50, and only the longer one
// is expected to stay, whatever its nonce: {50,100,1} outlasts {50,80,2}, and {50,100,2} outlasts
// {50,60,1}.
TEST(WhiteoutCache, SizeChangesAndWritesCutWhiteouts) {
  struct Case {
    const char* name;
    std::vector<Whiteout> before;
    std::optional<std::uint64_t> new_size;
    std::optional<Range> written;
    std::vector<Whiteout> after;
  } cases[] = {
      {"truncation inside trims", {{100, 200, 1}}, 150, {}, {{100, 150, 1}}},
      {"truncation at the start drops", {{100, 200, 1}}, 100, {}, {}},
      {"truncation past the end keeps", {{100, 200, 1}}, 4096, {}, {{100, 200, 1}}},
      {"growth keeps", {{100, 200, 1}}, 1 << 20, {}, {{100, 200, 1}}},
      {"write inside splits, status kept", {{100, 200, 4}}, {}, Range(120, 130), {{100, 120, 4}, {130, 200, 4}}},
      {"write covering removes", {{100, 200, 1}}, {}, Range(100, 200), {}},
      {"write over the head", {{100, 200, 1}}, {}, Range(50, 150), {{150, 200, 1}}},
      {"write over the tail", {{100, 200, 1}}, {}, Range(150, 250), {{100, 150, 1}}},
      {"write elsewhere", {{100, 200, 1}}, {}, Range(300, 400), {{100, 200, 1}}},
      {"longer dirty piece wins a shared start", {{0, 100, 1}, {50, 80, 2}}, {}, Range(0, 50), {{50, 100, 1}}},
      {"longer later piece replaces a shorter one", {{0, 60, 1}, {50, 100, 2}}, {}, Range(0, 50), {{50, 100, 2}}},
  };
  for (const Case& c : cases) {
    WhiteoutCache cache = cache_of(c.before);
    // When a case gives both, the size change runs before the write; no case here gives both.
    if (c.new_size) cache.set_file_size(*c.new_size);
    if (c.written) cache.clear_whiteout_on_write(*c.written);
    // Equality compares the whole cache, statuses and nonces included; on failure the debug text
    // shows what the cache actually holds.
    EXPECT_EQ(cache, cache_of(c.after)) << c.name << ": " << cache.debug_text();
  }
}

// The output starts as 4096 bytes of 7. The whiteout 1000..5000 is clipped to the read range
// 0..4096, so bytes 1000 to 4095 turn to zero, and the whiteout at 8192 lies outside the range and
// adds nothing.
TEST(WhiteoutCache, ZerosLaidOverReadsReplaceWhatTheOutputHeld) {
  ChainBuffer output;
  output.apply_vec_over(0, std::vector<std::byte>(4096, std::byte{7}));
  cache_of({{1000, 5000, 1}, {8192, 9000, 1}}).apply_whiteouts_over(Range(0, 4096), 0, output);

  const std::vector<std::byte> bytes = output.to_vector();
  ASSERT_EQ(bytes.size(), 4096U);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], i < 1000 ? std::byte{7} : std::byte{0}) << i;
  }
  // The zeros form their own static-zero item of 4096 - 1000 = 3096 bytes at offset 1000, after
  // the item that still holds the leading 7s.
  ASSERT_EQ(output.items().size(), 2U);
  EXPECT_EQ(output.items()[1].offset, 1000U);
  EXPECT_EQ(output.items()[1].item.kind(), ChainBufferItemKind::StaticZeroData);
  EXPECT_EQ(output.items()[1].item.len(), 3096U);
}

// With origin 32768, the whiteout at 40000 lands at buffer offset 40000 - 32768 = 7232 and keeps
// its full 1000 bytes.
TEST(WhiteoutCache, ZerosAreRelativeToTheOrigin) {
  ChainBuffer output;
  cache_of({{40000, 41000, 1}}).apply_whiteouts_over(Range(32768, 65536), 32768, output);
  ASSERT_EQ(output.items().size(), 1U);
  EXPECT_EQ(output.items()[0].offset, 40000U - 32768U);
  EXPECT_EQ(output.items()[0].item.len(), 1000U);
}

// The commands come out in offset order even though the whiteout at 0 was given second. Each
// carries inode 7, its offset, the file size 10000, its length and 0, and no data payload.
TEST(WhiteoutCache, FlushCommandsCarryZeroesWithoutData) {
  std::vector<WriteCommand> commands;
  cache_of({{4096, 8192, 3}, {0, 100, 2}}).add_whiteout_commands(InodeIdV1(7), 10000, commands);
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].first, (operations::write::SerializableWriteFileData{InodeIdV1(7), FileOffset(0), 10000, 100, 0}));
  EXPECT_EQ(commands[1].first,
            (operations::write::SerializableWriteFileData{InodeIdV1(7), FileOffset(4096), 10000, 4096, 0}));
  EXPECT_FALSE(commands[0].second.has_value());
  EXPECT_FALSE(commands[1].second.has_value());
}

// A whiteout reaching 8192 in a 4096-byte file throws with both numbers in the message. After
// set_file_size(4096) trims it to 0..4096, the same flush passes.
TEST(WhiteoutCache, FlushOfAWhiteoutPastTheFileSizeIsRefused) {
  std::vector<WriteCommand> commands;
  try {
    cache_of({{0, 8192, 1}}).add_whiteout_commands(InodeIdV1(7), 4096, commands);
    FAIL() << "expected a broken invariant";
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Whiteout cache item Range(0, 8192) exceeds existing file length 4096");
  }
  WhiteoutCache truncated = cache_of({{0, 8192, 1}});
  truncated.set_file_size(4096);
  EXPECT_NO_THROW(truncated.add_whiteout_commands(InodeIdV1(7), 4096, commands));
}

TEST(WhiteoutCache, DebugText) {
  EXPECT_EQ(cache_of({{0, 10, 3}}).debug_text(),
            "WhiteoutCache { whiteouts: {FileOffset(0): (Range(0, 10), Dirty(RequestNonce(3)))} }");
  EXPECT_EQ(WhiteoutCache().debug_text(), "WhiteoutCache { whiteouts: {} }");
}

}  // namespace
}  // namespace tamsel_client::cache::file::whiteout
