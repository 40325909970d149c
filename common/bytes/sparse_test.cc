/*
 * Tests OwnedSparseBuffer and VecBuffer through their public calls. It covers filling by
 * write_over and write_under, reading back with write_into, growth across far-apart writes,
 * copying, and the exact broken-invariant messages. Helpers build uniform byte vectors and read a
 * full range into a fresh vector.
 */
#include "common/bytes/sparse.h"

#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

namespace kelvane_common::bytes::sparse {
namespace {

using Ranges = std::vector<Range>;
using error::BrokenInvariant;

std::vector<std::byte> filled_with(std::size_t n, std::uint8_t value) {
  return std::vector<std::byte>(n, std::byte{value});
}

// Reads through write_into and checks that the whole range was copied, so a short read fails the
// test.
std::vector<std::byte> read(const SparseBuffer& buffer, Range range) {
  std::vector<std::byte> out(range.len());
  EXPECT_EQ(buffer.write_into(range, out), range.len());
  return out;
}

// Fails when the statement returns normally, and compares the message text exactly; exceptions of
// other types escape the test.
#define EXPECT_BROKEN(statement, text)                          \
  try {                                                         \
    statement;                                                  \
    ADD_FAILURE() << "expected a broken invariant: " << (text); \
  } catch (const BrokenInvariant& e) {                          \
    EXPECT_EQ(std::string(e.what()), (text));                   \
  }

TEST(OwnedSparseBuffer, NewBufferHasNothingFilled) {
  OwnedSparseBuffer buffer(32768);
  EXPECT_EQ(buffer.len(), 0u);
  EXPECT_EQ(buffer.capacity(), 32768u);
  EXPECT_TRUE(buffer.is_range_full(0, 0));
  // A new buffer has no filled bytes, so any non-empty range is a hole, while the empty range
  // still counts as full.
  EXPECT_FALSE(buffer.is_range_full(0, 1));
  EXPECT_TRUE(buffer.get_filled_ranges().empty());
}

TEST(OwnedSparseBuffer, WriteUnderFillsOnlyHoles) {
  OwnedSparseBuffer buffer(32768);
  buffer.write_over(10, filled_with(5, 0xAA));
  buffer.write_under(8, filled_with(10, 0xBB));
  // The filled range (10, 15) and the holes around it merge into (8, 18): 5 bytes of 0xAA plus 5
  // of 0xBB, so len is 10.
  EXPECT_EQ(buffer.get_filled_ranges(), Ranges({{8, 18}}));
  EXPECT_EQ(buffer.len(), 10u);
  std::vector<std::byte> expected = filled_with(10, 0xBB);
  // Offsets 2 to 6 relative to 8 are bytes 10 to 14, first written with 0xAA and kept by
  // write_under.
  for (int i = 2; i < 7; ++i) expected[i] = std::byte{0xAA};
  EXPECT_EQ(read(buffer, {8, 18}), expected);

  buffer.write_over(9, filled_with(2, 0xCC));  // over replaces filled bytes
  EXPECT_EQ(read(buffer, {8, 12}), std::vector<std::byte>({std::byte{0xBB}, std::byte{0xCC}, std::byte{0xCC},
                                                           std::byte{0xAA}}));
  EXPECT_TRUE(buffer.is_range_full(8, 10));
  EXPECT_FALSE(buffer.is_range_full(8, 11));
  // (8, 19) passes the filled end 18, and (7, 9) starts in the hole at 7, so neither is full.
  EXPECT_FALSE(buffer.is_range_full(7, 2));
}

TEST(OwnedSparseBuffer, BytesSurviveWritesFurtherOut) {
  // Each write reaches past the previous ones, low and high, so earlier
  // bytes must stay put wherever they were written.
  OwnedSparseBuffer buffer(32768);
  buffer.write_over(0, filled_with(4096, 1));
  // write_under at 4090 finds (0, 4096) already filled and fills only (4096, 4190), which is 94
  // bytes of value 2.
  buffer.write_under(4090, filled_with(100, 2));
  buffer.write_over(20000, filled_with(10, 3));
  buffer.write_over(32760, filled_with(8, 4));
  // This covers (100, 20100), but only the holes (4190, 20000) and (20010, 20100) take value 5.
  // The result merges with the earlier ranges into (0, 20100).
  buffer.write_under(100, filled_with(20000, 5));
  EXPECT_EQ(buffer.get_filled_ranges(), Ranges({{0, 20100}, {32760, 32768}}));
  EXPECT_EQ(read(buffer, {0, 4096}), filled_with(4096, 1));
  EXPECT_EQ(read(buffer, {4096, 4190}), filled_with(94, 2));
  EXPECT_EQ(read(buffer, {4190, 20000}), filled_with(15810, 5));
  EXPECT_EQ(read(buffer, {20000, 20010}), filled_with(10, 3));
  EXPECT_EQ(read(buffer, {20010, 20100}), filled_with(90, 5));
  EXPECT_EQ(read(buffer, {32760, 32768}), filled_with(8, 4));

  // Copying duplicates the storage, so writing the copy at 32000 leaves the original's hole there
  // untouched.
  OwnedSparseBuffer copy = buffer;
  copy.write_over(32000, filled_with(8, 6));
  EXPECT_EQ(read(copy, {0, 4096}), filled_with(4096, 1));
  EXPECT_EQ(read(copy, {32000, 32008}), filled_with(8, 6));
  EXPECT_FALSE(buffer.is_range_full(32000, 8));
}

TEST(OwnedSparseBuffer, BrokenInvariantsLeaveBufferUnchanged) {
  OwnedSparseBuffer buffer(32768);
  buffer.write_over(0, filled_with(4, 1));
  // 32768 + 1 and 32760 + 16 both pass capacity 32768. The filled set is checked afterwards to
  // show that neither write left a trace.
  EXPECT_BROKEN(buffer.write_over(32768, filled_with(1, 1)), "Operation would exceed buffer capacity");
  EXPECT_BROKEN(buffer.write_under(32760, filled_with(16, 1)), "Operation would exceed buffer capacity");
  EXPECT_EQ(buffer.get_filled_ranges(), Ranges({{0, 4}}));

  std::vector<std::byte> out(8);
  EXPECT_BROKEN((void)buffer.write_into({0, 8}, out), "assertion failed: self.is_range_full(range.start, range.len())");
  // UINT64_MAX + 2 wraps to 1, which range_of reports as a start greater than the end.
  EXPECT_BROKEN((void)buffer.is_range_full(UINT64_MAX, 2), "start must be less than end: 18446744073709551615 > 1");

  // A shorter destination receives what fits.
  std::vector<std::byte> small(3);
  EXPECT_EQ(buffer.write_into({0, 4}, small), 3u);
  EXPECT_EQ(small, filled_with(3, 1));
}

TEST(VecBuffer, IsFullOverItsLength) {
  VecBuffer buffer(filled_with(6, 7));
  EXPECT_EQ(buffer.len(), 6u);
  EXPECT_TRUE(buffer.is_range_full(2, 4));
  // (2, 7) passes the vector length 6.
  EXPECT_FALSE(buffer.is_range_full(2, 5));
  EXPECT_EQ(buffer.get_filled_ranges(), Ranges({{0, 6}}));
  EXPECT_EQ(read(buffer, {1, 3}), filled_with(2, 7));
  EXPECT_EQ(buffer.debug_text(), "VecBuffer(len=6)");
}

}  // namespace
}  // namespace kelvane_common::bytes::sparse
