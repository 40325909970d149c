/*
 * Tests the merging and attachment budget of FlushDataAccumulator, offering 32 KiB pages in order
 * from file offset 0, each filled with one byte value.
 */
#include "client/cache/file/accumulators.h"

#include "common/bytes/cow.h"
#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamsel_client::cache::file::accumulators {
namespace {

using kelvane_common::bytes::cow::CowBuffer;
using kelvane_common::bytes::cow::SnapshottedCowBuffer;
using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;

// 32 pages of this size make exactly one MAX_WRITE_SIZE command.
constexpr std::uint64_t PAGE = 32768;

SnapshottedCowBuffer full_page(std::uint8_t value) {
  CowBuffer buffer(PAGE);
  buffer.write_over(0, std::vector<std::byte>(PAGE, std::byte{value}));
  return buffer.snapshot();
}

// Offers `pages` whole contiguous pages starting at file offset 0.
std::uint64_t offer_pages(FlushDataAccumulator& accumulator, std::uint64_t pages, const SnapshottedCowBuffer& page) {
  std::uint64_t taken = 0;
  for (std::uint64_t i = 0; i < pages; ++i) {
    const std::uint64_t got = accumulator.add_data(FileOffset(i * PAGE), 0, PAGE, page);
    taken += got;
    // Offering stops at the first page not taken whole, because later pages would not be
    // contiguous with what was taken.
    if (got < PAGE) break;
  }
  return taken;
}

TEST(FlushDataAccumulator, ContiguousPagesMergeUpToTheWriteSize) {
  const SnapshottedCowBuffer page = full_page(1);
  FlushDataAccumulator accumulator(InodeIdV1(5), 64 * PAGE, 254);
  // With an ample budget, pages 0 to 31 fill the first command and pages 32 to 39 form a second
  // command of 8 pages, both carrying the size 64 * PAGE.
  EXPECT_EQ(offer_pages(accumulator, 40, page), 40 * PAGE);
  EXPECT_EQ(accumulator.total_length(), 40 * PAGE);
  const auto commands = std::move(accumulator).into_vec();
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].first.offset, FileOffset(0));
  EXPECT_EQ(commands[0].first.data_len, MAX_WRITE_SIZE);
  EXPECT_EQ(commands[1].first.offset, FileOffset(MAX_WRITE_SIZE));
  EXPECT_EQ(commands[1].first.data_len, 8 * PAGE);
  EXPECT_EQ(commands[1].first.new_file_size, 64 * PAGE);
  EXPECT_EQ(commands[1].second->len(), 8 * PAGE);
}

TEST(FlushDataAccumulator, AFullCommandStaysOpenWhenASecondAttachmentDoesNotFit) {
  const SnapshottedCowBuffer page = full_page(1);
  FlushDataAccumulator accumulator(InodeIdV1(5), 64 * PAGE, 1);
  // With a budget of one, the command fills at 32 pages and page 33 is refused, because closing
  // the command would need a second attachment. The command stays open until into_vec closes it.
  EXPECT_EQ(offer_pages(accumulator, 40, page), MAX_WRITE_SIZE);
  EXPECT_TRUE(accumulator.has_current_command());
  const auto commands = std::move(accumulator).into_vec();
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].first.data_len, MAX_WRITE_SIZE);
}

TEST(FlushDataAccumulator, DistantBytesNeedTheirOwnAttachment) {
  const SnapshottedCowBuffer page = full_page(1);
  FlushDataAccumulator one(InodeIdV1(5), 4 * PAGE, 1);
  EXPECT_EQ(one.add_data(FileOffset(0), 0, 100, page), 100U);
  // A page two pages away would need a second attachment, so nothing of it is taken and
  // total_length stays 100.
  EXPECT_EQ(one.add_data(FileOffset(2 * PAGE), 0, 100, page), 0U);
  EXPECT_EQ(one.total_length(), 100U);

  FlushDataAccumulator two(InodeIdV1(5), 4 * PAGE, 2);
  EXPECT_EQ(two.add_data(FileOffset(0), 0, 100, page), 100U);
  EXPECT_EQ(two.add_data(FileOffset(2 * PAGE), 0, 100, page), 100U);
  const auto commands = std::move(two).into_vec();
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[1].first.offset, FileOffset(2 * PAGE));

  FlushDataAccumulator none(InodeIdV1(5), 4 * PAGE, 0);
  // A budget of zero refuses even the first bytes and yields no commands.
  EXPECT_EQ(none.add_data(FileOffset(0), 0, 100, page), 0U);
  EXPECT_TRUE(std::move(none).into_vec().empty());
}

TEST(FlushDataAccumulator, DataPastTheFileSizeIsABrokenInvariant) {
  FlushDataAccumulator accumulator(InodeIdV1(5), 100, 254);
  // add_data accepts bytes past the file size; only into_vec raises the broken invariant, with the
  // offset and length of the open command.
  EXPECT_EQ(accumulator.add_data(FileOffset(0), 0, 200, full_page(1)), 200U);
  try {
    (void)std::move(accumulator).into_vec();
    FAIL() << "expected a broken invariant";
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Write cache item offset=0, len=200 exceeds existing file length 100");
  }
}

}  // namespace
}  // namespace tamsel_client::cache::file::accumulators
