/*
 * Exercises CachedDataPage, one page-sized window of one inode's file data, through its public
 * calls. Every page here belongs to inode 42 with an expiry of 30 s. The helpers write a byte run
 * at a file offset and read the whole page back as one int per page byte, with -1 for a hole, so
 * expectations are written as page-relative runs. Tests drive a fake clock for expiry and follow a
 * page from clean through dirty and whiteout writes to snapshot_for_flush and append_flush_data.
 * Between those calls the page's flush cursor carries state.
 */
#include "client/cache/file/page.h"

#include "client/cache/file/accumulators.h"
#include "client/cache/file/testing/file_data_fixture.h"
#include "common/time/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tamsel_client::cache::file::page {
namespace {

using kelvane_common::bytes::chain::ChainBuffer;
using kelvane_common::types::InodeIdV1;
using namespace std::chrono_literals;
using testing::failure_of;

constexpr InodeIdV1 INODE{42};
constexpr auto EXPIRY = 30s;

// Shorthand for a Dirty status at request nonce `nonce`.
CacheStatus dirty(std::uint64_t nonce) { return CacheStatus::dirty(vfs::RequestNonce{nonce}); }

std::vector<std::byte> filled(std::size_t length, std::uint8_t value) {
  return std::vector<std::byte>(length, std::byte{value});
}

// A page starting at file offset `start` (0, 32768 or 65536 in these tests), populated by a user
// request, with the given status.
CachedDataPage page_at(std::uint64_t start, CacheStatus status = CacheStatus::clean()) {
  return CachedDataPage(INODE, FileOffset(start), status, EXPIRY, PopulationSource::UserRequest);
}

// Writes `bytes` so that bytes[0] lands at file offset `offset`: the write range is [offset,
// offset + size) and the page's own start is passed as the page start. A Dirty status is tagged as
// a DirtyWrite, any other as a UserRequest.
void write(CachedDataPage& page, std::uint64_t offset, const std::vector<std::byte>& bytes, CacheStatus status) {
  page.write_into(bytes, Range(offset, offset + bytes.size()), offset, FileOffset(page.range().start()), status,
                  status.is_dirty() ? PopulationSource::DirtyWrite : PopulationSource::UserRequest);
}

// The page's bytes of the whole page read through `try_read`; holes as -1.
std::vector<int> read_all(const CachedDataPage& page) {
  ChainBuffer chain;
  EXPECT_TRUE(page.try_read(FileOffset(page.range().start()), 0, page.range(), chain).has_value());
  std::vector<int> out(CACHE_PAGE_SIZE, -1);
  const std::vector<std::byte> bytes = chain.to_vector();
  // try_read was given output position 0 for the page start, so each covered range is already
  // page-relative; holes are simply absent from the covered set and leave -1 behind.
  for (const auto& range : chain.covered().ranges()) {
    for (std::uint64_t i = range.start(); i < range.end(); ++i) out[i] = std::to_integer<int>(bytes[i]);
  }
  return out;
}

// Builds the page-relative expectation from half-open runs (start, end, value); bytes that no run
// names stay -1, as holes do in read_all.
std::vector<int> expected(std::initializer_list<std::tuple<std::uint64_t, std::uint64_t, int>> runs) {
  std::vector<int> out(CACHE_PAGE_SIZE, -1);
  for (const auto& [start, end, value] : runs) std::fill(out.begin() + start, out.begin() + end, value);
  return out;
}

TEST(CachedDataPage, CleanDataFillsOnlyHolesAroundDirtyBytes) {
  CachedDataPage page = page_at(32768, CacheStatus::clean());
  // Dirty bytes at page-relative 100..200, nonce 3.
  write(page, 32768 + 100, filled(100, 1), dirty(3));
  // A clean fill of 0..1000 only lands in the holes, so 0..100 and 200..1000 read 2 while the
  // dirty 100..200 keeps its 1s.
  write(page, 32768, filled(1000, 2), CacheStatus::clean());
  EXPECT_EQ(read_all(page), expected({{0, 100, 2}, {100, 200, 1}, {200, 1000, 2}}));
  EXPECT_EQ(page.validity(), CacheValidity::dirty(vfs::RequestNonce{3}));
  // Only the dirty write counts as changed since the last snapshot; the clean fill adds no range.
  EXPECT_EQ(page.dirty_since_snapshot().ranges().size(), 1U);

  // A clean_overwrite does replace dirty bytes: 0..150 becomes 4, including the dirty 100..150,
  // while 150..200 keeps 1 and the page stays Dirty at nonce 3.
  write(page, 32768, filled(150, 4), CacheStatus::clean_overwrite());
  EXPECT_EQ(read_all(page), expected({{0, 150, 4}, {150, 200, 1}, {200, 1000, 2}}));
  EXPECT_EQ(page.validity(), CacheValidity::dirty(vfs::RequestNonce{3}));
}

TEST(CachedDataPage, DirtyWritesKeepTheHighestNonce) {
  CachedDataPage page = page_at(0);
  write(page, 0, filled(10, 1), dirty(7));
  write(page, 10, filled(10, 1), dirty(5));
  // Nonce 5 after nonce 7 leaves the page at 7: validity keeps the larger nonce, not the latest
  // one, and the Dirty page is not evictable.
  EXPECT_EQ(page.validity(), CacheValidity::dirty(vfs::RequestNonce{7}));
  EXPECT_FALSE(page.is_evictable());
}

TEST(CachedDataPage, OnlyTheIntersectionWithThePageIsWritten) {
  CachedDataPage page = page_at(32768);
  // The 64 KiB source spans file 0..65536 with bytes[0] at file 0; only its intersection with this
  // page, 32768..65536, is copied, so every page byte reads 9.
  const std::vector<std::byte> bytes = filled(65536, 9);
  page.write_into(bytes, Range(0, 65536), 0, FileOffset(32768), dirty(1), PopulationSource::DirtyWrite);
  EXPECT_EQ(read_all(page), expected({{0, 32768, 9}}));
  // A write range that misses the page is a broken invariant, not a no-op.
  EXPECT_EQ(failure_of([&] { write(page, 70000, filled(1, 1), dirty(1)); }),
            "write_range=Range(70000, 70001) does not intersect with cached_data_page.range=Range(32768, 65536)");
  // Range(0, 10) ends before the page and the page start passed is 0, not 32768; only that the
  // call fails is checked, not its message.
  EXPECT_NE(failure_of([&] {
              page.write_into(bytes, Range(0, 10), 0, FileOffset(0), dirty(1), PopulationSource::DirtyWrite);
            }),
            "no failure");
}

TEST(CachedDataPage, ExpiredCleanPagesMissButDirtyAndFlushingPagesNeverExpire) {
  kelvane_common::time::ScopedFakeClock clock;
  CachedDataPage clean = page_at(0);
  write(clean, 0, filled(10, 1), CacheStatus::clean());
  CachedDataPage dirty_page = page_at(0, dirty(1));
  write(dirty_page, 0, filled(10, 1), dirty(1));
  CachedDataPage flushing = page_at(0, dirty(1));
  write(flushing, 0, filled(10, 1), dirty(1));
  // The snapshot turns the Dirty page into a flushing one.
  flushing.snapshot_for_flush(EXPIRY);

  // Advancing by exactly EXPIRY already makes the clean page expired.
  clock->advance(EXPIRY);
  for (CachedDataPage* page : {&clean, &dirty_page, &flushing}) {
    ChainBuffer output;
    // A miss is an empty optional and leaves the output untouched (length 0); a hit lays all 10
    // bytes.
    const bool hit = page->try_read(FileOffset(0), 0, Range(0, 10), output).has_value();
    EXPECT_EQ(hit, page != &clean);
    EXPECT_EQ(output.len(), hit ? 10U : 0U);
  }
}

// The bytes of an expired clean page may no longer be the service's: a
// change that makes the page Dirty (and so readable, and sent whole by the
// next flush) starts from an empty page. A page still within its expiry, or
// still flushing, keeps its bytes.
TEST(CachedDataPage, AChangeToAnExpiredCleanPageDropsItsOldBytes) {
  // kept_old is the page after the change while still fresh; dropped_old is the page after the
  // change once expired, when only the changed bytes remain.
  struct Case {
    const char* label;
    bool expire;
    std::function<void(CachedDataPage&)> change;
    std::vector<int> kept_old, dropped_old;
  };
  const std::vector<Case> cases = {
      {"dirty write", true, [](CachedDataPage& page) { write(page, 100, filled(10, 9), dirty(2)); },
       expected({{0, 100, 1}, {100, 110, 9}, {110, 200, 1}}), expected({{100, 110, 9}})},
      {"dirty whiteout", true,
       [](CachedDataPage& page) {
         PageActions actions;
         page.try_whiteout_range(Range(100, 110), actions, dirty(2));
       },
       expected({{0, 100, 1}, {100, 110, 0}, {110, 200, 1}}), expected({{100, 110, 0}})},
  };
  for (const Case& c : cases) {
    for (const bool expired : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (expired ? ", expired" : ", fresh"));
      kelvane_common::time::ScopedFakeClock clock;
      CachedDataPage page = page_at(0);
      write(page, 0, filled(200, 1), CacheStatus::clean());
      // The clean page expires before the change is made.
      if (expired) clock->advance(EXPIRY);
      c.change(page);
      // For the dirty write, fresh reads 1 at 0..100, 9 at 100..110 and 1 at 110..200; expired
      // reads only 9 at 100..110 and holes elsewhere.
      EXPECT_EQ(read_all(page), expired ? c.dropped_old : c.kept_old);
      // Either way the change leaves the page Dirty.
      EXPECT_TRUE(page.validity().is_dirty());
    }
  }

  // A flushing page's bytes are the flush's own, expired or not.
  kelvane_common::time::ScopedFakeClock clock;
  CachedDataPage flushing = page_at(0, dirty(1));
  write(flushing, 0, filled(200, 1), dirty(1));
  // After the snapshot and a full expiry the page is not treated as an expired clean one, so the
  // nonce-2 write below keeps the old 1s around it.
  flushing.snapshot_for_flush(EXPIRY);
  clock->advance(EXPIRY);
  write(flushing, 100, filled(10, 9), dirty(2));
  EXPECT_EQ(read_all(flushing), expected({{0, 100, 1}, {100, 110, 9}, {110, 200, 1}}));
}

TEST(CachedDataPage, ReadWritesOnlyThePagesBytesAtTheOutputOffset) {
  CachedDataPage page = page_at(32768);
  write(page, 32768 + 100, filled(50, 5), CacheStatus::clean());
  ChainBuffer output;
  // The output already holds 300 bytes of 8, standing for file 32568..32868.
  output.apply_vec_over(0, filled(300, 8));
  // Output position 200 stands for file offset 32768 (the request starts
  // 200 bytes before the page).
  const auto source = page.try_read(FileOffset(32768), 200, Range(32568, 32768 + 200), output);
  // A hit returns the page's population source.
  EXPECT_EQ(source, PopulationSource::UserRequest);
  const std::vector<std::byte> bytes = output.to_vector();
  // Page bytes 100..150 sit at file 32868..32918, which is output 200 + 100 = 300 up to 350, so
  // the output grows from 300 to 350 bytes. The page's holes at 0..100 lay nothing, so positions
  // 200..300 keep their 8s.
  ASSERT_EQ(bytes.size(), 350U);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool page_byte = i >= 300 && i < 350;
    ASSERT_EQ(bytes[i], page_byte ? std::byte{5} : std::byte{8}) << i;
  }
}

TEST(CachedDataPage, AViewNeverChangesAfterALaterWrite) {
  CachedDataPage page = page_at(0);
  write(page, 0, filled(4096, 1), dirty(1));
  ChainBuffer output;
  // The output taken at nonce 1 must still read 1s after the nonce-2 write below replaces the
  // page's bytes with 2s.
  ASSERT_TRUE(page.try_read(FileOffset(0), 0, Range(0, 4096), output).has_value());
  write(page, 0, filled(4096, 2), dirty(2));
  EXPECT_EQ(output.to_vector(), filled(4096, 1));
  EXPECT_EQ(read_all(page), expected({{0, 4096, 2}}));
}

TEST(CachedDataPage, DirtyWhiteoutZeroesAndDirtiesOrRemovesAWholeIdleCleanPage) {
  CachedDataPage half = page_at(32768);
  write(half, 32768, filled(32768, 3), CacheStatus::clean());
  PageActions actions;
  // The whiteout 49152..100000 covers page-relative 16384..32768 of the page at 32768. That half
  // is zeroed, the page turns Dirty at nonce 6, and one zeroed action is recorded under the page's
  // start.
  half.try_whiteout_range(Range(49152, 100000), actions, dirty(6));
  EXPECT_EQ(read_all(half), expected({{0, 16384, 3}, {16384, 32768, 0}}));
  EXPECT_EQ(half.validity(), CacheValidity::dirty(vfs::RequestNonce{6}));
  ASSERT_EQ(actions.size(), 1U);
  EXPECT_EQ(actions.at(FileOffset(32768)), PageAction::zeroed(dirty(6)));

  CachedDataPage whole = page_at(65536);
  write(whole, 65536, filled(32768, 3), CacheStatus::clean());
  // Page 65536..98304 lies wholly inside the whiteout and is clean and idle, so its action is
  // remove and its bytes and clean status are untouched; `actions` still holds the first entry, so
  // each check looks up its own page start.
  whole.try_whiteout_range(Range(49152, 100000), actions, dirty(6));
  EXPECT_EQ(actions.at(FileOffset(65536)), PageAction::remove());
  EXPECT_EQ(read_all(whole), expected({{0, 32768, 3}}));
  EXPECT_FALSE(whole.validity().is_dirty());

  // A dirty page under a whole-page whiteout is zeroed, never dropped.
  CachedDataPage dirty_whole = page_at(0);
  write(dirty_whole, 0, filled(10, 3), dirty(2));
  // All 32768 bytes read 0 afterwards, including the holes past the 10 dirty bytes.
  dirty_whole.try_whiteout_range(Range(0, 32768), actions, dirty(6));
  EXPECT_EQ(actions.at(FileOffset(0)), PageAction::zeroed(dirty(6)));
  EXPECT_EQ(read_all(dirty_whole), expected({{0, 32768, 0}}));
}

TEST(CachedDataPage, CleanWhiteoutSparesBytesWrittenAfterTheSnapshot) {
  CachedDataPage page = page_at(0);
  write(page, 0, filled(8192, 1), dirty(1));
  // The snapshot covers 0..8192; the nonce-2 write of 1000..2000 comes after it.
  page.snapshot_for_flush(EXPIRY);
  write(page, 1000, filled(1000, 2), dirty(2));
  PageActions actions;
  // A clean whiteout of 0..4096 zeroes 0..1000 and 2000..4096 but spares the bytes written since
  // the snapshot, records no action, and leaves the page Dirty at nonce 2.
  page.try_whiteout_range(Range(0, 4096), actions, CacheStatus::clean());
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(read_all(page), expected({{0, 1000, 0}, {1000, 2000, 2}, {2000, 4096, 0}, {4096, 8192, 1}}));
  EXPECT_EQ(page.validity(), CacheValidity::dirty(vfs::RequestNonce{2}));
}

TEST(CachedDataPage, SnapshotNeedsADirtyIdlePage) {
  CachedDataPage clean = page_at(0);
  // Snapshotting a clean page fails.
  EXPECT_EQ(failure_of([&] { clean.snapshot_for_flush(EXPIRY); }),
            "assertion failed: matches!(self.validity, CacheValidity::Dirty(_))");
  CachedDataPage page = page_at(0);
  write(page, 0, filled(10, 1), dirty(1));
  // After the snapshot the page reads as clean with nothing dirty since, yet while flushing it is
  // not evictable.
  page.snapshot_for_flush(EXPIRY);
  EXPECT_TRUE(page.validity().is_clean());
  EXPECT_TRUE(page.dirty_since_snapshot().is_empty());
  EXPECT_FALSE(page.is_evictable());
  write(page, 0, filled(10, 1), dirty(2));
  // A second snapshot while the first flush is outstanding fails even though the page is Dirty
  // again.
  EXPECT_EQ(failure_of([&] { page.snapshot_for_flush(EXPIRY); }), "snapshot_for_flush called while already flushing");
}

// The attachment's bytes; a missing attachment is recorded as a test failure and gives an empty
// vector.
std::vector<std::byte> chain_bytes(const std::optional<ChainBuffer>& chain) {
  std::vector<std::byte> out;
  EXPECT_TRUE(chain.has_value());
  if (chain) EXPECT_TRUE(chain->write_into(out).has_value());
  return out;
}

TEST(CachedDataPage, FlushSendsTheSnapshotBelowTheLimitAndOutsideWhiteouts) {
  CachedDataPage page = page_at(32768);
  write(page, 32768, filled(32768, 1), dirty(1));
  page.snapshot_for_flush(EXPIRY);
  // Writing during the flush does not change what the flush sends.
  write(page, 32768, filled(32768, 2), dirty(2));

  whiteout::WhiteoutCache::Map whiteouts;
  // A pending whiteout of file 36864..37864 (1000 bytes), keyed by its start.
  whiteouts.emplace(FileOffset(36864), std::pair{Range(36864, 37864), dirty(1)});
  // 40000 is the file size given to both accumulator and page; 254 is the attachment limit.
  accumulators::FlushDataAccumulator accumulator(INODE, 40000, 254);
  // True means the page finished within this accumulator.
  EXPECT_TRUE(page.append_flush_data(40000, FileOffset(32768), whiteouts, accumulator));
  const std::vector<whiteout::WriteCommand> commands = std::move(accumulator).into_vec();
  // The snapshot's 32768..65536 is cut at the whiteout and at the file size: 32768..36864 (4096
  // bytes), then 37864..40000 (2136 bytes). The whiteout's zeros are not among these commands, and
  // the nonce-2 bytes never appear.
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].first.offset, FileOffset(32768));
  EXPECT_EQ(commands[0].first.data_len, 4096U);
  EXPECT_EQ(chain_bytes(commands[0].second), filled(4096, 1));
  EXPECT_EQ(commands[1].first.offset, FileOffset(37864));
  EXPECT_EQ(commands[1].first.data_len, 40000U - 37864U);
  EXPECT_EQ(commands[1].first.new_file_size, 40000U);
  EXPECT_EQ(chain_bytes(commands[1].second), filled(40000 - 37864, 1));
}

TEST(CachedDataPage, FlushResumesAtTheCursorWhenTheAccumulatorIsFull) {
  CachedDataPage first = page_at(0);
  write(first, 0, filled(100, 1), dirty(1));
  write(first, 200, filled(100, 2), dirty(1));
  first.snapshot_for_flush(EXPIRY);
  CachedDataPage second = page_at(32768);
  write(second, 32768, filled(32768, 3), dirty(1));
  second.snapshot_for_flush(EXPIRY);

  // One attachment: the first piece takes it, the second does not fit.
  accumulators::FlushDataAccumulator batch(INODE, 65536, 1);
  // False means the page is not finished.
  EXPECT_FALSE(first.append_flush_data(65536, FileOffset(0), {}, batch));
  // The cursor stops at the piece that did not fit (the bytes between are
  // holes).
  EXPECT_EQ(first.flush_state().flushing->flush_cursor, FileOffset(200));
  // Only the first piece's 100 bytes were taken.
  EXPECT_EQ(batch.total_length(), 100U);
  auto commands = std::move(batch).into_vec();
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(chain_bytes(commands[0].second), filled(100, 1));

  accumulators::FlushDataAccumulator next(INODE, 65536, 1);
  // With a fresh accumulator the first page resumes at its cursor, 200, sends 200..300 and
  // finishes; passing offset 0 again does not restart it.
  EXPECT_TRUE(first.append_flush_data(65536, FileOffset(0), {}, next));
  // The second page's one full piece finds no attachment left, so its cursor stays at its own
  // start.
  EXPECT_FALSE(second.append_flush_data(65536, FileOffset(32768), {}, next));
  EXPECT_EQ(second.flush_state().flushing->flush_cursor, FileOffset(32768));
  commands = std::move(next).into_vec();
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].first.offset, FileOffset(200));
  EXPECT_EQ(chain_bytes(commands[0].second), filled(100, 2));
}

TEST(CachedDataPage, AppendWithoutSnapshotCountsAsFinished) {
  CachedDataPage page = page_at(0);
  accumulators::FlushDataAccumulator accumulator(INODE, 65536, 254);
  // A page with no snapshot has nothing to send: it reports finished and adds 0 bytes.
  EXPECT_TRUE(page.append_flush_data(65536, FileOffset(0), {}, accumulator));
  EXPECT_EQ(accumulator.total_length(), 0U);
}

}  // namespace
}  // namespace tamsel_client::cache::file::page
