/*
 * Tests page alignment over edge cases and a zero page size, and the debug and display text forms
 * of both offset types.
 */
#include "common/types/offsets.h"

#include <gtest/gtest.h>

#include "common/error/broken_invariant.h"

namespace kelvane_common::types {
namespace {

// Cases cover offsets on, just below and just past a page boundary, the largest offset, and page
// size 1, where every offset is already aligned.
TEST(FileOffset, AlignToPage) {
  struct Case {
    std::uint64_t offset, page, aligned, remainder;
  } cases[] = {
      {40000, 32768, 32768, 7232},
      {0, 32768, 0, 0},
      {32767, 32768, 0, 32767},
      {32768, 32768, 32768, 0},
      {65536 + 1, 32768, 65536, 1},
      {~0ull, 32768, ~0ull - 32767, 32767},
      {12345, 1, 12345, 0},
  };
  for (const auto& c : cases) {
    auto [aligned, remainder] = FileOffset(c.offset).align_to_page(c.page);
    EXPECT_EQ(aligned, FileOffset(c.aligned)) << c.offset;
    EXPECT_EQ(remainder, c.remainder) << c.offset;
  }
  // A zero page would divide by zero; KELVANE_ENSURE turns it into a BrokenInvariant exception.
  EXPECT_THROW((void)FileOffset(1).align_to_page(0), error::BrokenInvariant);
}

TEST(FileOffset, TextForms) {
  EXPECT_EQ(FileOffset(31).debug_text(), "FileOffset(31)");
  EXPECT_EQ(FileOffset(31).to_string(), "FileOffset(0x1f)");
  EXPECT_EQ(FileOffset(0).to_string(), "FileOffset(0x0)");
  EXPECT_EQ(fmt::format("{} {:?}", FileOffset(255), FileOffset(255)), "FileOffset(0xff) FileOffset(255)");
  EXPECT_EQ(DirentOffset(42).debug_text(), "DirentOffset(42)");
  EXPECT_EQ(fmt::format("{} {:?}", DirentOffset(7), DirentOffset(7)), "DirentOffset(7) DirentOffset(7)");
}

}  // namespace
}  // namespace kelvane_common::types
