/*
 * Drives FileDataCache's flush steps for one file and checks the commands and the service model
 * they produce. Each flush runs snapshot_for_flush, then take_flush_batch from offset 0, passing
 * each next_offset on until it returns nullopt, then mark_flush_range_clean for each batch's range
 * after ServiceFileModel applies its commands. The fixture's write mirrors every dirty write into
 * expected_, which the service's bytes must equal at the end. Other tests cover writes made during
 * a flush, whiteouts, and abort_flush after none or some of the batches were acknowledged.
 */
#include "client/cache/file/file_data_cache.h"

#include "client/cache/file/testing/file_data_fixture.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace tamsel_client::cache::file {
namespace {

using namespace std::chrono_literals;
using operations::write::SerializableWriteFileData;
using testing::bytes_of;
using testing::dirty_write;
using testing::failure_of;
using testing::ServiceFileModel;

// 32 KiB, the unit in which the expected offsets and lengths below are written.
constexpr std::uint64_t PAGE = 32768;
constexpr std::uint64_t MIB = 1048576;
constexpr InodeIdV1 INODE{42};

CacheStatus dirty(std::uint64_t nonce) { return CacheStatus::dirty(vfs::RequestNonce{nonce}); }

// An expected command header, in the order: offset, file size, zero count, data length. For
// example, command(4096, PAGE, 4096, 0) writes 4096 zeros in a file of PAGE bytes.
SerializableWriteFileData command(std::uint64_t offset, std::uint64_t size, std::uint64_t zeroes,
                                  std::uint64_t data_len) {
  return {INODE, FileOffset(offset), size, zeroes, data_len};
}

// This keeps only the header of each command and drops its attachment, so tests compare offsets
// and lengths, not bytes.
std::vector<SerializableWriteFileData> commands_of(const std::vector<whiteout::WriteCommand>& commands) {
  std::vector<SerializableWriteFileData> out;
  for (const auto& c : commands) out.push_back(c.first);
  return out;
}

class FileDataFlushTest : public ::testing::Test {
 protected:
  FileDataFlushTest() : cache_(12800, 30s), file_(*cache_.get_or_create_ref(INODE)) {}

  // expected_ only grows here; deallocations and truncations must be applied to it by hand in the
  // tests.
  void write(std::uint64_t offset, const std::vector<std::byte>& bytes, std::uint64_t nonce) {
    dirty_write(cache_, io_, file_, offset, bytes, nonce);
    // The service model follows what the user wrote, to compare at the end.
    if (expected_.size() < offset + bytes.size()) expected_.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), expected_.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  // This returns a copy, so a test can inspect the state at one moment while the cache keeps
  // changing.
  [[nodiscard]] BlockmapMetadata metadata() const { return *file_.read()->metadata(); }

  asio::io_context io_;
  FileDataCache cache_;
  DataRef file_;
  ServiceFileModel service_;
  std::vector<std::byte> expected_;
};

TEST_F(FileDataFlushTest, AdjacentPagesGoOutAsOneCommand) {
  write(0, bytes_of(3 * PAGE, 1), 1);
  const auto info = cache_.snapshot_for_flush(file_);
  // The nonce is that of the single write, and the size is 3 * PAGE.
  EXPECT_EQ(info, (FlushSnapshotInfo{vfs::RequestNonce{1}, 3 * PAGE}));
  auto batch = cache_.take_flush_batch(file_, FileOffset(0), 254);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(commands_of(batch->commands), (std::vector{command(0, 3 * PAGE, 0, 3 * PAGE)}));
  EXPECT_EQ(batch->next_offset, FileOffset(3 * PAGE));
  // Past the last page nothing is left, which ends the caller's loop.
  EXPECT_FALSE(cache_.take_flush_batch(file_, batch->next_offset, 254).has_value());

  service_.apply_all(batch->commands);
  cache_.mark_flush_range_clean(file_, info->nonce, FileOffset(0), batch->next_offset);
  EXPECT_TRUE(metadata().flush_state.is_idle());
  EXPECT_TRUE(metadata().is_evictable());
  EXPECT_EQ(service_.bytes(), expected_);
}

TEST_F(FileDataFlushTest, ABudgetOfOneSplitsDistantPagesOverTwoBatches) {
  write(0, bytes_of(PAGE, 1), 1);
  write(3 * PAGE, bytes_of(PAGE, 2), 2);
  ASSERT_TRUE(cache_.snapshot_for_flush(file_).has_value());
  auto first = cache_.take_flush_batch(file_, FileOffset(0), 1);
  ASSERT_TRUE(first.has_value());
  // With a budget of 1, page 0's open command fills the budget, so the batch stops after it. The
  // size in the header is the snapshot's 4 * PAGE.
  EXPECT_EQ(commands_of(first->commands), (std::vector{command(0, 4 * PAGE, 0, PAGE)}));
  EXPECT_EQ(first->next_offset, FileOffset(PAGE));
  auto second = cache_.take_flush_batch(file_, first->next_offset, 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(commands_of(second->commands), (std::vector{command(3 * PAGE, 4 * PAGE, 0, PAGE)}));
  EXPECT_EQ(second->next_offset, FileOffset(4 * PAGE));
  EXPECT_FALSE(cache_.take_flush_batch(file_, second->next_offset, 1).has_value());
}

TEST_F(FileDataFlushTest, NothingAtOrPastTheFileSizeIsSent) {
  write(PAGE, bytes_of(PAGE, 3), 1);
  cache_.set_file_size(file_, 40000, dirty(2));
  ASSERT_TRUE(cache_.snapshot_for_flush(file_).has_value());
  auto batch = cache_.take_flush_batch(file_, FileOffset(0), 254);
  ASSERT_TRUE(batch.has_value());
  // The page at PAGE is cut at the size of 40000, so it sends 40000 - 32768 = 7232 bytes.
  EXPECT_EQ(commands_of(batch->commands), (std::vector{command(PAGE, 40000, 0, 7232)}));
}

TEST_F(FileDataFlushTest, WhiteoutsGoFirstAndDataAroundThem) {
  write(0, bytes_of(PAGE, 1), 1);
  cache_.deallocate(file_, 4096, 4096, PAGE, dirty(2));
  const auto info = cache_.snapshot_for_flush(file_);
  // The whiteout's nonce 2 is higher than the write's nonce 1.
  EXPECT_EQ(info->nonce, vfs::RequestNonce{2});
  auto batch = cache_.take_flush_batch(file_, FileOffset(0), 254);
  ASSERT_TRUE(batch.has_value());
  // The whiteout goes first as 4096 zeros at 4096. The page's data then skips it: 0 to 4096, and
  // 8192 to PAGE.
  EXPECT_EQ(commands_of(batch->commands), (std::vector{command(4096, PAGE, 4096, 0), command(0, PAGE, 0, 4096),
                                                       command(8192, PAGE, 0, PAGE - 8192)}));
  EXPECT_FALSE(batch->commands[0].second.has_value());
}

TEST_F(FileDataFlushTest, AWhiteoutAloneIsFlushedAndDroppedOnceAcknowledged) {
  cache_.deallocate(file_, 0, 100, 1000, dirty(7));
  const auto info = cache_.snapshot_for_flush(file_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->nonce, vfs::RequestNonce{7});
  auto batch = cache_.take_flush_batch(file_, FileOffset(0), 254);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(commands_of(batch->commands), (std::vector{command(0, 1000, 100, 0)}));
  // With no dirty pages, next_offset stays at 0.
  EXPECT_EQ(batch->next_offset, FileOffset(0));
  // The empty range completes the flush, and the live whiteout's nonce 7 is not above the synced
  // 7, so it is dropped.
  cache_.mark_flush_range_clean(file_, info->nonce, FileOffset(0), FileOffset(0));
  EXPECT_TRUE(metadata().flush_state.is_idle());
  EXPECT_TRUE(metadata().whiteout_cache.whiteouts().empty());
}

TEST_F(FileDataFlushTest, WritesDuringAFlushAreKeptForTheNextOne) {
  write(0, bytes_of(2 * PAGE, 1), 1);
  const auto info = cache_.snapshot_for_flush(file_);
  auto batch = cache_.take_flush_batch(file_, FileOffset(0), 254);
  ASSERT_TRUE(batch.has_value());
  write(100, bytes_of(50, 9), 5);
  cache_.deallocate(file_, PAGE + 10, 10, 2 * PAGE, dirty(6));
  // The batch still carries the bytes of the snapshot.
  service_.apply_all(batch->commands);
  // The batch was taken before the writes with nonces 5 and 6, so it still holds only the first
  // write's bytes.
  EXPECT_EQ(service_.bytes(), bytes_of(2 * PAGE, 1));
  cache_.mark_flush_range_clean(file_, info->nonce, FileOffset(0), batch->next_offset);

  const BlockmapMetadata state = metadata();
  EXPECT_TRUE(state.flush_state.is_idle());
  EXPECT_EQ(state.data_dirty, (std::map<FileOffset, vfs::RequestNonce>{{FileOffset(0), vfs::RequestNonce{5}},
                                                                       {FileOffset(PAGE), vfs::RequestNonce{6}}}));
  // The whiteout with nonce 6 outlives this flush, whose nonce is 1.
  EXPECT_EQ(state.whiteout_cache.whiteouts().size(), 1U);

  ASSERT_TRUE(testing::flush(cache_, file_, service_).has_value());
  // write() mirrors only writes, so the deallocation is applied to expected_ by hand.
  std::fill_n(expected_.begin() + PAGE + 10, 10, std::byte{0});
  EXPECT_EQ(service_.bytes(), expected_);
}

TEST_F(FileDataFlushTest, SnapshotsDuringAFlush) {
  write(0, bytes_of(100, 1), 1);
  const auto info = cache_.snapshot_for_flush(file_);
  EXPECT_FALSE(cache_.snapshot_for_flush(file_).has_value());  // nothing new
  auto batch = cache_.take_flush_batch(file_, FileOffset(0), 254);
  ASSERT_TRUE(batch.has_value());
  // A broken invariant poisons the file's lock: each one is met last.
  EXPECT_EQ(failure_of([&] {
              cache_.mark_flush_range_clean(file_, vfs::RequestNonce{0}, FileOffset(0), batch->next_offset);
            }),
            "Written nonce RequestNonce(1) should not exceed synced nonce RequestNonce(0) for inode InodeId(0x2a) at "
            "offset 0");

  // inode 42's lock was poisoned by the failure above, so the last check uses a second inode.
  const DataRef other = *cache_.get_or_create_ref(InodeIdV1(43));
  dirty_write(cache_, io_, other, 0, bytes_of(100, 1), 1);
  ASSERT_TRUE(cache_.snapshot_for_flush(other).has_value());
  // This write makes data_dirty non-empty again, so the second snapshot gets past the
  // nothing-dirty return and hits the still-flushing check.
  dirty_write(cache_, io_, other, 0, bytes_of(10, 2), 2);
  EXPECT_EQ(failure_of([&] { (void)cache_.snapshot_for_flush(other); }),
            "Inode InodeId(0x2b) is already actively flushing, and we cannot re-snapshot it.");
  (void)info;
}

// Pages whose bytes all lie under the flush's whiteouts send nothing; their
// range must still be handed out, or the flush never ends and the next one
// aborts.
TEST_F(FileDataFlushTest, PagesHiddenByWhiteoutsStillEndTheFlush) {
  write(0, bytes_of(3 * MIB, 1), 1);
  const auto first = cache_.snapshot_for_flush(file_);
  std::vector<std::pair<FileOffset, FlushBatch>> unacknowledged;
  FileOffset start(0);
  while (auto batch = cache_.take_flush_batch(file_, start, 254)) {
    const FileOffset next = batch->next_offset;
    unacknowledged.emplace_back(start, std::move(*batch));
    start = next;
  }
  // Three batches with a budget of 254 cover the 3 MiB.
  ASSERT_EQ(unacknowledged.size(), 3U);

  // The truncation and rewrite happen while the first flush's three batches are still
  // unacknowledged.
  cache_.set_file_size(file_, 0, dirty(2));
  expected_.clear();
  write(0, bytes_of(MIB, 2), 3);
  cache_.deallocate(file_, MIB, 2 * MIB, 3 * MIB, dirty(4));  // the extension reads as zeros
  expected_.resize(3 * MIB);

  for (auto& [batch_start, batch] : unacknowledged) {
    service_.apply_all(batch.commands);
    cache_.mark_flush_range_clean(file_, first->nonce, batch_start, batch.next_offset);
  }
  const auto second = testing::flush(cache_, file_, service_);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 2U);
  // The second flush ends with a batch that carries nothing; it only acknowledges the pages lying
  // under the whiteouts.
  EXPECT_TRUE(second->back().empty());
  EXPECT_TRUE(metadata().flush_state.is_idle());

  write(5, bytes_of(1, 3), 5);
  ASSERT_TRUE(testing::flush(cache_, file_, service_).has_value());
  EXPECT_EQ(service_.bytes(), expected_);
  EXPECT_TRUE(metadata().is_evictable());
}

TEST_F(FileDataFlushTest, AnAbandonedFlushMakesItsDataDirtyAgain) {
  write(0, bytes_of(2 * PAGE, 1), 1);
  cache_.deallocate(file_, 2 * PAGE, 100, 2 * PAGE + 100, dirty(2));
  const auto info = cache_.snapshot_for_flush(file_);
  // With a budget of 2, the first batch may not reach every page, so the abort below can come
  // mid-flush.
  auto first = cache_.take_flush_batch(file_, FileOffset(0), 2);
  ASSERT_TRUE(first.has_value());
  const std::vector<SerializableWriteFileData> sent = commands_of(first->commands);
  write(10, bytes_of(10, 7), 3);
  // The service never took the batch.
  cache_.abort_flush(file_);

  const BlockmapMetadata state = metadata();
  EXPECT_TRUE(state.flush_state.is_idle());
  // Page 0 keeps nonce 3 from the write made during the flush; the page at PAGE returns to its
  // snapshot nonce 1.
  EXPECT_EQ(state.data_dirty, (std::map<FileOffset, vfs::RequestNonce>{{FileOffset(0), vfs::RequestNonce{3}},
                                                                       {FileOffset(PAGE), vfs::RequestNonce{1}}}));
  EXPECT_EQ(state.whiteout_cache.whiteouts().size(), 1U);
  {
    std::optional<DataRef> page =
        cache_.shard_for(INODE).get({INODE, DataKey::page(FileOffset(PAGE))});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->read()->page()->validity(), CacheValidity::dirty(vfs::RequestNonce{1}));
    EXPECT_TRUE(page->read()->page()->flush_state().is_idle());
  }

  const auto again = cache_.snapshot_for_flush(file_);
  ASSERT_TRUE(again.has_value());
  // The highest nonce of page 0's 3, the page at PAGE's 1 and the whiteout's 2.
  EXPECT_EQ(again->nonce, vfs::RequestNonce{3});
  auto retry = cache_.take_flush_batch(file_, FileOffset(0), 2);
  ASSERT_TRUE(retry.has_value());
  // Only the headers are compared: the write at 10 changed bytes, not offsets or lengths.
  EXPECT_EQ(commands_of(retry->commands), sent);
  service_.apply_all(retry->commands);
  cache_.mark_flush_range_clean(file_, again->nonce, FileOffset(0), retry->next_offset);
  EXPECT_TRUE(metadata().is_evictable());
  // The whiteout extended the file to 2 * PAGE + 100, and the extension reads as zeros.
  expected_.resize(2 * PAGE + 100);
  EXPECT_EQ(service_.bytes(), expected_);
  (void)info;
}

TEST_F(FileDataFlushTest, AbandoningAfterAPartialAcknowledgementKeepsTheAcknowledgedPagesClean) {
  write(0, bytes_of(PAGE, 1), 1);
  write(3 * PAGE, bytes_of(PAGE, 2), 2);
  const auto info = cache_.snapshot_for_flush(file_);
  auto first = cache_.take_flush_batch(file_, FileOffset(0), 1);
  auto second = cache_.take_flush_batch(file_, first->next_offset, 1);
  ASSERT_TRUE(second.has_value());
  service_.apply_all(first->commands);
  cache_.mark_flush_range_clean(file_, info->nonce, FileOffset(0), first->next_offset);
  cache_.abort_flush(file_);
  // Only the page at 3 * PAGE, never acknowledged, becomes dirty again; page 0 stays clean.
  EXPECT_EQ(metadata().data_dirty,
            (std::map<FileOffset, vfs::RequestNonce>{{FileOffset(3 * PAGE), vfs::RequestNonce{2}}}));
  ASSERT_TRUE(testing::flush(cache_, file_, service_).has_value());
  expected_.resize(4 * PAGE);
  EXPECT_EQ(service_.bytes(), expected_);
}

}  // namespace
}  // namespace tamsel_client::cache::file
