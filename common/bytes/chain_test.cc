/*
 * Tests the chain buffer through its item layout. Each Vec item is named by a letter and found
 * again through its shared buffer pointer, so a layout string shows where every piece came from.
 * Table cases check over and under placement. A seeded random run checks bytes, gaps and item
 * rules against a byte model. Other tests cover zero-run slicing, refusing gapped write-outs,
 * length and copy rules, debug text, and chains built on snapshots staying frozen.
 */
#include "common/bytes/chain.h"

#include "common/bytes/cow.h"
#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kelvane_common::bytes::chain {
namespace {

using error::BrokenInvariant;
using Ranges = std::vector<Range>;

// Returns the message of a BrokenInvariant, or a fixed text if `f` returns normally; other
// exceptions pass through.
std::string broken_text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const BrokenInvariant& e) {
    return e.what();
  }
  return "no broken invariant";
}

// Byte k of the item named `name` is name * 7 + k, so misplaced pieces show.
std::uint8_t byte_of(char name, std::uint64_t k) { return static_cast<std::uint8_t>(name * 7 + k); }

class ChainTest : public ::testing::Test {
 protected:
  // A Vec item of n bytes, remembered under `name` for `layout`.
  ChainBufferItem item(char name, std::uint64_t n) {
    std::vector<std::byte> bytes(n);
    for (std::uint64_t k = 0; k < n; ++k) bytes[k] = std::byte{byte_of(name, k)};
    BufferView view = BufferView::of(sparse::VecBuffer(std::move(bytes)), 0, n);
    // Clones share the same buffer, so every piece cut from this item maps back to `name`.
    names_[view.shared_buffer().get()] = name;
    return ChainBufferItem::vec(std::move(view));
  }

  // "X(0, 5) N(5, 10)": each item's source and absolute range.
  std::string layout(const ChainBuffer& chain) {
    std::string out;
    for (const OffsetBuffer& piece : chain.items()) {
      if (!out.empty()) out += " ";
      // Items without a view (zero runs and Bytes) show as 'Z'.
      const char name = piece.item.view() ? names_.at(piece.item.view()->shared_buffer().get()) : 'Z';
      const Range r = piece.get_absolute_range();
      out += fmt::format("{}({}, {})", name, r.start(), r.end());
    }
    return out;
  }

  // X at (0, 10) and Y at (20, 30).
  ChainBuffer x_and_y() {
    ChainBuffer chain;
    chain.apply_over_internal(0, item('X', 10));
    chain.apply_over_internal(20, item('Y', 10));
    return chain;
  }

  // Buffer address to item name, filled by `item` and read by `layout`.
  std::map<const void*, char> names_;
};

TEST_F(ChainTest, ApplyOverSplicesNewerDataOverOlder) {
  struct Case {
    std::uint64_t offset, length;
    const char* expected;
  } cases[] = {
      {5, 10, "X(0, 5) N(5, 10) N(10, 15) Y(20, 30)"},
      {12, 5, "X(0, 10) N(12, 17) Y(20, 30)"},
      {0, 30, "N(0, 10) N(10, 20) N(20, 30)"},
      {25, 10, "X(0, 10) Y(20, 25) N(25, 30) N(30, 35)"},
      {15, 5, "X(0, 10) N(15, 20) Y(20, 30)"},  // ends where Y begins: placed whole, Y untouched
      {10, 10, "X(0, 10) N(10, 20) Y(20, 30)"},
      {3, 2, "X(0, 3) N(3, 5) X(5, 10) Y(20, 30)"},
      {20, 10, "X(0, 10) N(20, 30)"},
      {40, 5, "X(0, 10) Y(20, 30) N(40, 45)"},
  };
  // Each case starts from a fresh X and Y. For example, 25+10 splits Y into Y(20, 25), puts N(25,
  // 30) over Y's tail and appends N(30, 35) past the old end.
  for (const auto& c : cases) {
    ChainBuffer chain = x_and_y();
    chain.apply_over_internal(c.offset, item('N', c.length));
    EXPECT_EQ(layout(chain), c.expected) << c.offset << "+" << c.length;
  }
  ChainBuffer empty;
  // Nothing ends after 7, so the item is appended whole and (0, 7) stays a gap.
  empty.apply_over_internal(7, item('N', 3));
  EXPECT_EQ(layout(empty), "N(7, 10)");
}

TEST_F(ChainTest, ApplyUnderFillsOnlyGaps) {
  struct Case {
    std::uint64_t offset, length;
    const char* expected;
  } cases[] = {
      {0, 30, "N(0, 10) X(10, 20) N(20, 30)"},
      {12, 5, "X(10, 20)"},
      {0, 5, "N(0, 5) X(10, 20)"},
      {0, 10, "N(0, 10) X(10, 20)"},
      {25, 5, "X(10, 20) N(25, 30)"},
  };
  for (const auto& c : cases) {
    ChainBuffer chain;
    chain.apply_over_internal(10, item('X', 10));
    chain.apply_under_internal(c.offset, item('N', c.length));
    EXPECT_EQ(layout(chain), c.expected) << c.offset << "+" << c.length;
    // Even when nothing is inserted, as with 12+5 inside X, the range is still recorded as
    // covered.
    EXPECT_TRUE(chain.covered().covers(Range(c.offset, c.offset + c.length)));
  }
  ChainBuffer empty;
  empty.apply_under_internal(0, item('N', 4));
  EXPECT_EQ(layout(empty), "N(0, 4)");
}

// Random over and under operations against a byte model: the bytes, the
// gaps and the item invariants all agree.
TEST_F(ChainTest, MatchesByteModel) {
  // A fixed seed makes any failure repeat.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    ChainBuffer chain;
    std::vector<int> model;  // -1 is a gap
    for (int op = 0; op < 8; ++op) {
      const std::uint64_t offset = rng() % 40;
      const std::uint64_t length = 1 + rng() % 20;
      const char name = static_cast<char>('a' + op);
      // About one operation in four is a zero run; over and under are equally likely.
      const bool zeros = rng() % 4 == 0;
      const bool over = rng() % 2 == 0;
      ChainBufferItem piece = zeros ? ChainBufferItem::static_zero_data(length) : item(name, length);
      // Growth is marked -1 because new space is a gap until something lands there.
      if (model.size() < offset + length) model.resize(offset + length, -1);
      for (std::uint64_t k = 0; k < length; ++k) {
        int& slot = model[offset + k];
        // Over always overwrites the model; under writes only into gap slots.
        if (over || slot == -1) slot = zeros ? 0 : byte_of(name, k);
      }
      if (over) {
        chain.apply_over_internal(offset, std::move(piece));
      } else {
        chain.apply_under_internal(offset, std::move(piece));
      }

      ASSERT_EQ(chain.len(), model.size());
      const std::vector<std::byte> bytes = chain.to_vector();
      Ranges expected_gaps;
      for (std::size_t i = 0; i < model.size(); ++i) {
        // A gap reads as 0 from `to_vector`, so -1 is compared as 0.
        ASSERT_EQ(static_cast<int>(bytes[i]), std::max(model[i], 0)) << i << " " << layout(chain);
        if (model[i] == -1) {
          // Consecutive gap bytes are merged into one range, the same way `gaps` reports them.
          if (!expected_gaps.empty() && expected_gaps.back().end() == i) {
            expected_gaps.back() = Range(expected_gaps.back().start(), i + 1);
          } else {
            expected_gaps.push_back(Range(i, i + 1));
          }
        }
      }
      ASSERT_EQ(chain.gaps(), expected_gaps) << layout(chain);
      std::uint64_t previous_end = 0;
      // Checks the item rules directly: no empty item, offsets ascending, no overlap.
      for (const OffsetBuffer& piece_at : chain.items()) {
        ASSERT_GT(piece_at.item.len(), 0u);
        ASSERT_GE(piece_at.offset, previous_end);
        previous_end = piece_at.get_absolute_range().end();
      }
    }
  }
}

TEST_F(ChainTest, ZeroRunsAreServedInMebibytePiecesOfTheStaticBlock) {
  ChainBuffer chain;
  // A run of 2L + 512 KiB, where L is ZERO_SLICE_LEN.
  chain.apply_over_internal(0, ChainBufferItem::static_zero_data(2 * ZERO_SLICE_LEN + 512 * 1024));
  chain.apply_over_internal(ZERO_SLICE_LEN / 2, item('A', 4));  // splits the run in two
  std::vector<std::pair<const std::byte*, std::size_t>> spans;
  auto total = chain.visit_spans([&](std::span<const std::byte> s) { spans.emplace_back(s.data(), s.size()); });
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 2 * ZERO_SLICE_LEN + 512 * 1024);
  // The head is L/2. The tail is 2L + 512 KiB - L/2 - 4 bytes, and it comes out as L then L - 4,
  // which holds when 512 KiB is L/2.
  const std::vector<std::size_t> expected_sizes = {ZERO_SLICE_LEN / 2, 4, ZERO_SLICE_LEN, ZERO_SLICE_LEN - 4};
  ASSERT_EQ(spans.size(), expected_sizes.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].second, expected_sizes[i]) << i;
    if (i != 1) {
      // Every zero span starts at the static block; only A's span (index 1) points at its own
      // bytes.
      EXPECT_EQ(spans[i].first, ZERO_SLICE.data()) << i;
    }
  }

  EXPECT_EQ(broken_text_of([] { (void)ChainBufferItem::static_zero_data(4).clone_range(0, 5); }),
            "assertion failed: range.len() <= *len");
}

TEST_F(ChainTest, WritingOutAChainWithGapsIsAnErrorNotAShortWrite) {
  const ChainBuffer gapped = x_and_y();
  // Three marker bytes show that a refused write leaves `destination` alone.
  std::vector<std::byte> destination(3, std::byte{9});
  auto written = gapped.write_into(destination);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "chain buffer of 30 bytes has gaps of 10 bytes in all, at [Range(10, 20)]");
  EXPECT_EQ(destination.size(), 3u);
  bool visited = false;
  EXPECT_FALSE(gapped.visit_spans([&](std::span<const std::byte>) { visited = true; }).has_value());
  EXPECT_FALSE(visited);

  ChainBuffer leading_gap;
  leading_gap.apply_over_internal(5, item('A', 5));
  EXPECT_FALSE(leading_gap.write_into(destination).has_value());

  ChainBuffer whole = x_and_y();
  // Under fills only the gap (10, 20) with zeros, so the chain can now be written.
  whole.apply_under_internal(0, ChainBufferItem::static_zero_data(30));
  ASSERT_EQ(whole.write_into(destination), 30u);
  ASSERT_EQ(destination.size(), 33u);
  EXPECT_EQ(destination[2], std::byte{9});
  EXPECT_EQ(destination[3], std::byte{byte_of('X', 0)});
  // Output starts at index 3, after the marker bytes, so 3 + 15 is the filled gap.
  EXPECT_EQ(destination[3 + 15], std::byte{0});
  EXPECT_EQ(destination[3 + 29], std::byte{byte_of('Y', 9)});
  // An empty chain has no gaps and writes 0 bytes.
  EXPECT_EQ(ChainBuffer().write_into(destination), 0u);
}

TEST_F(ChainTest, LengthConversionAndAppend) {
  ChainBuffer chain;
  // Over an empty chain at 4096 leaves (0, 4096) as a leading gap.
  chain.apply_over_internal(4096, ChainBufferItem::static_zero_data(100));
  EXPECT_EQ(chain.len(), 4196u);
  EXPECT_EQ(chain.gaps(), Ranges({{0, 4096}}));

  ChainBuffer gapped = x_and_y();
  const std::vector<std::byte> bytes = gapped.to_vector();
  ASSERT_EQ(bytes.size(), 30u);
  EXPECT_EQ(bytes[15], std::byte{0});
  // The buffer is longer than `len`, so bytes past 30 must be left untouched as well.
  std::vector<std::byte> destination(40, std::byte{0xEE});
  gapped.write_into_buffer(destination);
  EXPECT_EQ(destination[15], std::byte{0xEE});  // gap bytes are left alone
  EXPECT_EQ(destination[35], std::byte{0xEE});
  std::vector<std::byte> too_small(29);
  EXPECT_EQ(broken_text_of([&] { gapped.write_into_buffer(too_small); }),
            "assertion failed: destination.len() >= self.len() as usize");

  sparse::VecBuffer four(std::vector<std::byte>(4, std::byte{1}));
  ChainBuffer appended = ChainBuffer::with_buffer(BufferView::of(four, 0, 4));
  EXPECT_EQ(appended.covered().ranges()[0], Range(0, 4));
  // `len` is 4, so offset 5 would leave a gap and throws.
  EXPECT_THROW(appended.append(5, BufferView::of(four, 0, 2)), BrokenInvariant);
  appended.append(4, BufferView::of(four, 0, 2));
  EXPECT_EQ(appended.len(), 6u);
}

TEST_F(ChainTest, DebugText) {
  ChainBuffer chain;
  chain.apply_vec_over(0, std::vector<std::byte>(3));
  // Under fills only (3, 8); the Bytes item at 8 is then appended after it.
  chain.apply_under_internal(0, ChainBufferItem::static_zero_data(8));
  chain.apply_over_internal(8, ChainBufferItem::bytes(SharedBytes::copy_from(std::vector<std::byte>(2))));
  EXPECT_EQ(chain.debug_text(),
            "ChainBuffer {Vec(0, offset=0, Vec(len=3)), StaticZeroData(1, offset=3, StaticZeroData(len=5)), "
            "Bytes(2, offset=8, Bytes(len=2))}");
}

// A flush builds its chain from views of a snapshot: writes to the page
// after the snapshot never reach the bytes written out.
TEST_F(ChainTest, FlushChainOfSnapshotViewsIsFrozen) {
  cow::CowBuffer page(32768);
  // The span takes the first 8 characters, leaving out the literal's terminator.
  page.write_over(0, std::as_bytes(std::span("abcdefgh", 8)));
  const cow::SnapshottedCowBuffer snapshot = page.snapshot();
  ChainBuffer chain = ChainBuffer::with_buffer(BufferView::of(snapshot, 0, 4));
  chain.append(4, BufferView::of(snapshot, 4, 8));
  // Written after the snapshot, so only `page`, not `snapshot`, sees these bytes.
  page.write_over(0, std::as_bytes(std::span("ZZZZZZZZ", 8)));

  ChainBuffer live = ChainBuffer::with_buffer(BufferView::of(page, 0, 8));
  live.apply_vec_over(2, std::vector<std::byte>(2, std::byte{'-'}));

  std::vector<std::byte> out;
  ASSERT_EQ(chain.write_into(out), 8u);
  ASSERT_EQ(live.write_into(out), 8u);
  // The first 8 bytes come from the snapshot and are unchanged; the next 8 come from the live page
  // with "--" laid over (2, 4).
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "abcdefghZZ--ZZZZ");
}

}  // namespace
}  // namespace kelvane_common::bytes::chain
