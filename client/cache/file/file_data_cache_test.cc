/*
 * Exercises the file data cache, which splits its capacity over sixteen shards picked by inode and
 * keeps, for each file, a metadata entry (dirty map, size, whiteouts, flush state) beside page
 * entries of 32768 bytes. A test takes a DataRef from get_or_create_ref, writes through the
 * fixture's dirty_write or insert, and reads back with read or read_bytes. Flushes run in order:
 * snapshot_for_flush, then take_flush_batch and mark_flush_range_clean, or abort_flush instead.
 * refuse_dirty_writes and discard_unsent_data drop unsent data. An invariant that breaks inside a
 * file's lock poisons that lock, so such cases use an inode of their own.
 */
#include "client/cache/file/file_data_cache.h"

#include "client/cache/file/shard.h"
#include "client/cache/file/testing/file_data_fixture.h"
#include "client/vfs/limits.h"
#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"
#include "common/time/clock.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace tamsel_client::cache::file {
namespace {

using namespace std::chrono_literals;
using kelvane_common::async::testing::run_to_completion;
using testing::bytes_of;
using testing::cached_size;
using testing::dirty_write;
using testing::failure_of;
using testing::read_bytes;

// Lifetime given to the cache and to pages built by hand; advancing the fake clock by exactly this
// much already makes a clean page miss.
constexpr auto EXPIRY = 30s;

// Expands (length, value) runs into the per-byte values read_bytes returns, e.g. {{1000, 7},
// {2000, 0}} gives 1000 sevens followed by 2000 zeros.
std::vector<int> ints(std::initializer_list<std::tuple<std::size_t, int>> runs) {
  std::vector<int> out;
  for (const auto& [length, value] : runs) out.insert(out.end(), length, value);
  return out;
}

class FileDataCacheTest : public ::testing::Test {
 protected:
  // 12800 entries over sixteen shards gives 800 per shard; SmallFileDataCacheTest passes 64 for
  // four.
  explicit FileDataCacheTest(std::size_t capacity = 12800) : cache_(capacity, EXPIRY) {}

  // Defaults to inode 42; get_or_create_ref returns nothing when the shard has no room and nothing
  // evictable, as a full shard of dirty pages shows below.
  DataRef ref(std::uint64_t inode = 42) {
    auto metadata = cache_.get_or_create_ref(InodeIdV1(inode));
    EXPECT_TRUE(metadata.has_value());
    return std::move(*metadata);
  }

  // Data as fetched from the service: no reservations, no current file size, Clean status, so it
  // fills only bytes that are neither dirty nor whited out.
  void clean_insert(const DataRef& metadata, std::uint64_t offset, const std::vector<std::byte>& bytes) {
    cache_.insert(metadata, std::nullopt, offset, bytes, std::nullopt, CacheStatus::clean(),
                  PopulationSource::UserRequest);
  }

  // Keyed by page start; the value is the nonce of the newest dirty change to that page, e.g. a
  // write with nonce 2 into a page still being flushed replaces nonce 1.
  std::map<FileOffset, vfs::RequestNonce> data_dirty(const DataRef& metadata) {
    return metadata.read()->metadata()->data_dirty;
  }

  // Looks the page entry up in the shard directly. The returned pointer comes from the entry kept
  // in hold, so the caller must leave hold alone while using it; nullptr means the shard has no
  // such page.
  const page::CachedDataPage* page_at(const DataRef& metadata, std::uint64_t start, std::optional<DataRef>& hold) {
    hold = cache_.shard_for(metadata.key().inode_id).get({metadata.key().inode_id, DataKey::page(FileOffset(start))});
    if (!hold) return nullptr;
    return hold->read()->page();
  }

  // Runs the awaitables of reservations and sync requests; tests call restart before each poll
  // because a context that ran out of work stays stopped.
  asio::io_context io_;
  FileDataCache cache_;
};

TEST(FileDataCacheShards, CapacityIsSplitOverSixteenShards) {
  EXPECT_EQ(FileDataCache(10, EXPIRY).shard_for(InodeIdV1(1)).capacity(), 1U);
  EXPECT_EQ(FileDataCache(12800, EXPIRY).shard_for(InodeIdV1(1)).capacity(), 800U);
  const FileDataCache cache(12800, EXPIRY);
  // Two different inode numbers can share a shard; later tests use inode 4 as a neighbour of inode
  // 42 for this reason.
  EXPECT_EQ(&cache.shard_for(InodeIdV1(4)), &cache.shard_for(InodeIdV1(42)));  // both shard 1
  EXPECT_NE(&cache.shard_for(InodeIdV1(1)), &cache.shard_for(InodeIdV1(2)));
}

TEST_F(FileDataCacheTest, ReadsStopAtTheFileSize) {
  const DataRef file = ref();
  dirty_write(cache_, io_, file, 0, bytes_of(40000, 7), 1);
  // The read asks for 65536 bytes but stops at the cached size, 40000, and the written bytes leave
  // no gap.
  auto [chain, size] = cache_.read(file, 0, 65536);
  EXPECT_EQ(size, 40000U);
  EXPECT_EQ(chain.len(), 40000U);
  EXPECT_FALSE(chain.has_gaps());

  kelvane_common::log::Capture logs;
  // A read that starts at or past the end returns an empty chain but still reports the size.
  auto [past, past_size] = cache_.read(file, 50000, 100);
  EXPECT_EQ(past.len(), 0U);
  EXPECT_EQ(past_size, 40000U);
  auto [at_end, end_size] = cache_.read(file, 40000, 100);
  EXPECT_EQ(at_end.len(), 0U);
  EXPECT_EQ(end_size, 40000U);

  // A write of no bytes past the end only moves the size.
  dirty_write(cache_, io_, file, 45000, {}, 2);
  EXPECT_EQ(cached_size(file), 45000U);
}

TEST_F(FileDataCacheTest, ExpiredPagesAndMissingPagesCountMisses) {
  // The fake clock is needed so that advancing by EXPIRY expires the page with no real wait.
  kelvane_common::time::ScopedFakeClock clock;
  kelvane_common::metrics::testing::ScopedCapture metrics;
  const DataRef file = ref();
  clean_insert(file, 0, bytes_of(32768, 1));
  // 40000 bytes span page 0 (cached) and page 32768 (absent): one hit labelled user_request, and
  // one miss for the second page.
  EXPECT_EQ(read_bytes(cache_, file, 0, 40000), ints({{32768, 1}}));
  auto hits = metrics->find(kelvane_common::metrics::Kind::Counter, "client.cache.hits");
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->counter, 1U);
  EXPECT_EQ(hits->labels, (kelvane_common::metrics::Labels{{"source", "user_request"}, {"type", "data_pages"}}));

  clock->advance(EXPIRY);
  // With page 0 expired the first page misses, so nothing is returned at all.
  EXPECT_TRUE(read_bytes(cache_, file, 0, 40000).empty());
  auto misses = metrics->find(kelvane_common::metrics::Kind::Counter, "client.cache.misses");
  ASSERT_TRUE(misses.has_value());
  EXPECT_EQ(misses->counter, 3U);  // page 32768 once, then both pages
}

TEST_F(FileDataCacheTest, CleanDataNeverFillsAWhiteoutNorOverwritesDirtyBytes) {
  const DataRef file = ref();
  // Whites out bytes 1000..3000 and sets the size to 8192 as a dirty change.
  cache_.deallocate(file, 1000, 2000, 8192, CacheStatus::dirty(vfs::RequestNonce{1}));
  dirty_write(cache_, io_, file, 5000, bytes_of(100, 9), 2);
  clean_insert(file, 0, bytes_of(8192, 7));
  // Trace: 0..1000 clean sevens, 1000..3000 whiteout zeros, 3000..5000 sevens, 5000..5100 the
  // dirty nines, then 8192 - 5100 = 3092 sevens.
  EXPECT_EQ(read_bytes(cache_, file, 0, 8192), ints({{1000, 7}, {2000, 0}, {2000, 7}, {100, 9}, {3092, 7}}));
  std::optional<DataRef> hold;
  // The page's bytes under the whiteout stay holes: only the read lays zeros.
  EXPECT_FALSE(page_at(file, 0, hold)->data().is_range_full(1000, 2000));
}

// A broken invariant poisons the file's lock, so each case has its own file.
TEST_F(FileDataCacheTest, InsertsThatBreakTheReservationRuleAbort) {
  EXPECT_EQ(failure_of([&] {
              // The arguments are ref, reservations, offset, bytes, current file size, status and
              // source; a Dirty insert without reservations is refused.
              cache_.insert(ref(1), std::nullopt, 0, bytes_of(10, 1), 10, CacheStatus::dirty(vfs::RequestNonce{1}),
                            PopulationSource::DirtyWrite);
            }),
            "Invalid write to inode InodeId(0x1) with status Dirty(RequestNonce(1)): reservations provided=false");
  auto reservations = run_to_completion(io_, cache_.reserve_dirty(InodeIdV1(2), 0, 10));
  ASSERT_TRUE(reservations.has_value());
  EXPECT_EQ(failure_of([&] {
              // The reverse: a Clean insert may not carry reservations.
              cache_.insert(ref(2), std::move(*reservations), 0, bytes_of(10, 1), std::nullopt, CacheStatus::clean(),
                            PopulationSource::UserRequest);
            }),
            "Invalid write to inode InodeId(0x2) with status Clean: reservations provided=true");
  EXPECT_EQ(failure_of([&] {
              // CleanOverwrite needs the current file size, and this call passes none.
              cache_.insert(ref(3), std::nullopt, 0, bytes_of(10, 1), std::nullopt, CacheStatus::clean_overwrite(),
                            PopulationSource::UserRequest);
            }),
            "Invalid write to inode InodeId(0x3) with status CleanOverwrite and current_file_size=None (overwrite "
            "writes must pass size)");
}

// Past the largest file a range comes near the top of the 64-bit space,
// where the last page's end does not fit: a write at 2^64 - 4096 once made
// that page inside the shard's lock, and the broken invariant poisoned the
// lock for every file of the shard. Such ranges are refused before any lock.
TEST_F(FileDataCacheTest, RangesPastTheLargestFileNeverReachALock) {
  const DataRef file = ref();
  // 2^64 - 4096, the start of the last page of the 64-bit space; the largest file is 2^48 bytes,
  // as the messages show.
  const std::uint64_t top = UINT64_MAX - 4095;
  const auto dirty = CacheStatus::dirty(vfs::RequestNonce{1});
  // The reservation itself is granted; the limit is enforced by insert.
  auto reservations = run_to_completion(io_, cache_.reserve_dirty(InodeIdV1(42), top, 10));
  ASSERT_TRUE(reservations.has_value());
  EXPECT_EQ(failure_of([&] {
              cache_.insert(file, std::move(*reservations), top, bytes_of(10, 1), top + 10, dirty,
                            PopulationSource::DirtyWrite);
            }),
            "Write to inode InodeId(0x2a) of 10 bytes at offset 18446744073709547520 passes the largest file "
            "281474976710656");
  // The whiteout would end at MAX_FILE_SIZE + 1, one byte past the limit.
  EXPECT_EQ(failure_of([&] { cache_.deallocate(file, vfs::MAX_FILE_SIZE - 1, 2, vfs::MAX_FILE_SIZE + 1, dirty); }),
            "Whiteout of inode InodeId(0x2a) at 281474976710655, len=2, new_file_size=281474976710657 passes the "
            "largest file 281474976710656");
  EXPECT_EQ(failure_of([&] { cache_.set_file_size(file, vfs::MAX_FILE_SIZE + 1, dirty); }),
            "Size 281474976710657 of inode InodeId(0x2a) passes the largest file 281474976710656");

  // The file, its lock and its shard still serve, up to the largest file.
  dirty_write(cache_, io_, file, vfs::MAX_FILE_SIZE - 10, bytes_of(10, 5), 2);
  // A write ending exactly at MAX_FILE_SIZE is accepted, so the earlier refusals left this file's
  // lock usable.
  EXPECT_EQ(read_bytes(cache_, file, vfs::MAX_FILE_SIZE - 10, 10), ints({{10, 5}}));
  const DataRef other = ref(4);  // the same shard
  // Inode 4 shares the shard with inode 42, so this shows the shard's lock was not poisoned
  // either.
  dirty_write(cache_, io_, other, 0, bytes_of(10, 6), 3);
  EXPECT_EQ(read_bytes(cache_, other, 0, 10), ints({{10, 6}}));

  // The service's bytes past the largest file are not kept, and a read there
  // finds nothing, at the top of the 64-bit space too.
  const DataRef fetched = ref(5);
  // Clean data starting at top is dropped without an error.
  clean_insert(fetched, top, bytes_of(10, 1));
  clean_insert(fetched, vfs::MAX_FILE_SIZE - 5, bytes_of(10, 2));
  // Of the 10 bytes inserted at MAX_FILE_SIZE - 5, only the 5 below the limit are kept.
  EXPECT_EQ(read_bytes(cache_, fetched, vfs::MAX_FILE_SIZE - 5, 10), ints({{5, 2}}));
  EXPECT_EQ(read_bytes(cache_, fetched, top, 10), std::vector<int>{});
}

TEST_F(FileDataCacheTest, TruncationMakesCleanAPageWhoseDirtyBytesAllLiePastTheEnd) {
  const DataRef file = ref();
  // 40000..41000 falls in page 32768, so the file has two dirty pages: 32768 with nonce 1 and 0
  // with nonce 2.
  dirty_write(cache_, io_, file, 40000, bytes_of(1000, 5), 1);
  dirty_write(cache_, io_, file, 0, bytes_of(100, 5), 2);
  ASSERT_EQ(data_dirty(file).size(), 2U);
  // Cutting to 36000 leaves every dirty byte of page 32768 past the end, so the page turns clean
  // and leaves the dirty map, although the cut itself carries nonce 3.
  cache_.set_file_size(file, 36000, CacheStatus::dirty(vfs::RequestNonce{3}));
  EXPECT_EQ(data_dirty(file), (std::map<FileOffset, vfs::RequestNonce>{{FileOffset(0), vfs::RequestNonce{2}}}));
  std::optional<DataRef> hold;
  EXPECT_TRUE(page_at(file, 32768, hold)->validity().is_clean());
  EXPECT_EQ(cached_size(file), 36000U);
  // A size change must be dirty; inode 7 keeps the poisoned lock away from inode 42.
  EXPECT_EQ(failure_of([&] { cache_.set_file_size(ref(7), 1, CacheStatus::clean()); }),
            "Expected dirty cache status for set size operation on inode InodeId(0x7), got Clean");
}

TEST_F(FileDataCacheTest, DeallocationRemovesWholeCleanPagesAndZeroesDirtyOnes) {
  const DataRef file = ref();
  // Page 32768 is wholly dirty with fours, page 0 wholly clean with threes.
  dirty_write(cache_, io_, file, 32768, bytes_of(32768, 4), 1);
  clean_insert(file, 0, bytes_of(32768, 3));
  // Whites out 0..49152: this covers all of page 0 and the first half of page 32768.
  cache_.deallocate(file, 0, 49152, 65536, CacheStatus::dirty(vfs::RequestNonce{5}));

  std::optional<DataRef> hold;
  // A clean page lying wholly under the whiteout is removed.
  EXPECT_EQ(page_at(file, 0, hold), nullptr);
  const page::CachedDataPage* second = page_at(file, 32768, hold);
  ASSERT_NE(second, nullptr);
  // The partly covered dirty page is kept, zeroed under the whiteout and stamped with the
  // deallocation's nonce 5.
  EXPECT_EQ(second->validity(), CacheValidity::dirty(vfs::RequestNonce{5}));
  hold.reset();
  EXPECT_EQ(data_dirty(file), (std::map<FileOffset, vfs::RequestNonce>{{FileOffset(32768), vfs::RequestNonce{5}}}));
  // Page 0 is gone, yet its bytes read as zeros from the whiteout: 49152 zeros, then the 16384
  // untouched fours.
  EXPECT_EQ(read_bytes(cache_, file, 0, 65536), ints({{49152, 0}, {16384, 4}}));

  EXPECT_EQ(failure_of([&] { cache_.deallocate(file, 10, 0, 65536, CacheStatus::dirty(vfs::RequestNonce{6})); }),
            "Whiteout length must be greater than 0 for inode InodeId(0x2a), got len=0");
}

TEST_F(FileDataCacheTest, ConditionalSizeChangeZeroesTheTailButKeepsANewerSize) {
  const DataRef file = ref();
  dirty_write(cache_, io_, file, 0, bytes_of(1000, 8), 1);
  // The third argument, 2000, is not the cached size, so the size stays 1000 while bytes from 500
  // on are still zeroed.
  cache_.apply_conditional_setattr_size(file, 500, 2000);  // the cached size is 1000
  EXPECT_EQ(cached_size(file), 1000U);
  EXPECT_EQ(read_bytes(cache_, file, 0, 1000), ints({{500, 8}, {500, 0}}));
  // Now the third argument equals the cached size, so the size drops to 300.
  cache_.apply_conditional_setattr_size(file, 300, 1000);
  EXPECT_EQ(cached_size(file), 300U);
}

TEST_F(FileDataCacheTest, NoPageHoldingUnflushedBytesIsReplacedWholesale) {
  const DataRef file = ref();
  dirty_write(cache_, io_, file, 0, bytes_of(100, 1), 1);
  clean_insert(file, 32768, bytes_of(100, 2));
  // The shard is used directly; try_insert works through a const reference.
  const DataEngine& shard = cache_.shard_for(InodeIdV1(42));
  auto fresh = [] {
    return DataEntry(page::CachedDataPage(InodeIdV1(42), FileOffset(0), CacheStatus::clean(), EXPIRY,
                                          PopulationSource::Hint));
  };
  // Page 0 holds the unflushed write of nonce 1, so a fresh clean page is refused and the next
  // read still sees the ones.
  EXPECT_TRUE(shard.try_insert({InodeIdV1(42), DataKey::page(FileOffset(0))}, fresh())
                  .is<DataEngine::InsertResult::OverwriteRejected>());
  EXPECT_EQ(read_bytes(cache_, file, 0, 100), ints({{100, 1}}));
  auto replacement = DataEntry(page::CachedDataPage(InodeIdV1(42), FileOffset(32768), CacheStatus::clean(), EXPIRY,
                                                    PopulationSource::Hint));
  // Page 32768 holds only clean data, so it may be replaced.
  EXPECT_TRUE(shard.try_insert({InodeIdV1(42), DataKey::page(FileOffset(32768))}, std::move(replacement))
                  .is<DataEngine::InsertResult::Replaced>());
  // The existing metadata entry is not replaced either.
  EXPECT_TRUE(shard.try_insert({InodeIdV1(42), DataKey::metadata()}, BlockmapMetadata(InodeIdV1(42)))
                  .is<DataEngine::InsertResult::OverwriteRejected>());
  // A page key with a metadata value trips an assertion instead of returning a result.
  EXPECT_EQ(failure_of([&] { (void)shard.try_insert({InodeIdV1(42), DataKey::page(FileOffset(0))}, BlockmapMetadata(InodeIdV1(42))); }),
            "assertion failed: both values are pages or both are metadata");
}

class SmallFileDataCacheTest : public FileDataCacheTest {
 protected:
  SmallFileDataCacheTest() : FileDataCacheTest(64) {}  // 4 entries per shard
};

TEST_F(SmallFileDataCacheTest, AWriteMustFitBesideItsMetadataInOneShard) {
  const DataRef file = ref();
  // 100 .. 100 + 4*32768 - 200 touches pages 0 to 3; four pages plus the metadata make five
  // entries, more than four per shard, so the request is refused as invalid rather than left
  // waiting.
  auto too_many = run_to_completion(io_, cache_.reserve_dirty(InodeIdV1(42), 100, 4 * 32768 - 200));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), err::FileError::Kind::InvalidArguments);
  // Ending at 98204 it touches pages 0, 1 and 2: three reservations plus the metadata fill the
  // shard.
  auto fits = run_to_completion(io_, cache_.reserve_dirty(InodeIdV1(42), 100, 3 * 32768 - 200));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 3U);
  // Drops the three reservations so the next request has room.
  fits->clear();
  // The file's last page: its end lies within 2^64, one step past it wraps.
  auto last = run_to_completion(io_, cache_.reserve_dirty(InodeIdV1(42), UINT64_MAX - 10, 10));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 1U);
}

TEST_F(SmallFileDataCacheTest, DirtyWritesIntoAFullShardKeepEveryByte) {
  const DataRef file = ref();
  {
    // Another file of the same shard fills it with idle clean entries.
    const DataRef other = ref(4);
    // Inode 4 takes its metadata and two clean pages; leaving the block drops the refs, so all
    // three become evictable.
    clean_insert(other, 0, bytes_of(2 * 32768, 1));
  }
  // 3*32768 - 1 bytes need pages 0, 1 and 2; with the metadata of inode 42 held, room comes only
  // from evicting inode 4's idle entries.
  dirty_write(cache_, io_, file, 0, bytes_of(3 * 32768 - 1, 6), 1);
  EXPECT_EQ(read_bytes(cache_, file, 0, 3 * 32768), ints({{3 * 32768 - 1, 6}}));
  // Full of dirty pages: nothing more is forced in.
  EXPECT_FALSE(cache_.get_or_create_ref(InodeIdV1(4)).has_value());
  clean_insert(file, 3 * 32768, bytes_of(100, 2));
  // The clean page finds no room and is dropped, so the read gets nothing.
  EXPECT_EQ(read_bytes(cache_, file, 3 * 32768, 100), std::vector<int>{});
}

TEST_F(SmallFileDataCacheTest, InvalidationEvictsIdleEntriesAndNamesTheirFiles) {
  {
    const DataRef a = ref(4);
    clean_insert(a, 0, bytes_of(100, 1));
    const DataRef b = ref(2);
    clean_insert(b, 0, bytes_of(100, 1));
  }
  const DataRef pinned = ref(3);
  dirty_write(cache_, io_, pinned, 0, bytes_of(100, 1), 1);
  // Files 4 and 2 each left one metadata entry and one page idle: four entries. The pinned file's
  // entries are held and dirty, so they stay and its inode is not named.
  auto [count, inodes] = cache_.invalidate_evictable();
  EXPECT_EQ(count, 4U);
  // Sorted so the check does not depend on the order evictions happen in.
  std::sort(inodes.begin(), inodes.end());
  EXPECT_EQ(inodes, (std::vector<InodeIdV1>{InodeIdV1(2), InodeIdV1(4)}));
}

TEST_F(SmallFileDataCacheTest, AFullShardAsksForASync) {
  const DataRef file = ref();
  // Three dirty pages plus the held metadata fill the four-entry shard.
  dirty_write(cache_, io_, file, 0, bytes_of(3 * 32768, 1), 1);
  bool woke = false;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { co_await cache_.request_sync_notified(); }, [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        woke = true;
      });
  io_.restart();
  io_.poll();
  // Filling the shard alone does not wake the waiter.
  EXPECT_FALSE(woke);
  // This failed lookup is what raises the sync request, so the next poll completes the waiter.
  EXPECT_FALSE(cache_.get_or_create_ref(InodeIdV1(4)).has_value());  // same shard, nothing evictable
  io_.restart();
  io_.poll();
  EXPECT_TRUE(woke);
}

TEST_F(SmallFileDataCacheTest, RefusedDirtyWritesFailAtOnceAlsoWhileWaitingForRoom) {
  const DataRef file = ref();
  dirty_write(cache_, io_, file, 0, bytes_of(3 * 32768, 1), 1);  // the shard is full
  std::optional<kelvane_common::Result<std::vector<DataReservation>, err::FileError>> waited;
  // Page 3*32768 would be a fifth entry in a full shard, so the reservation waits instead of
  // failing.
  asio::co_spawn(io_, cache_.reserve_dirty(InodeIdV1(42), 3 * 32768, 10), [&](std::exception_ptr e, auto result) {
    EXPECT_FALSE(e);
    waited = std::move(result);
  });
  io_.restart();
  io_.poll();
  EXPECT_FALSE(waited.has_value());

  const auto refusal = err::FileError::server_error("no more changes");
  cache_.refuse_dirty_writes(refusal);
  // Refusals do not stack: the waiter and later callers get the first error.
  cache_.refuse_dirty_writes(err::FileError(err::FileError::Kind::ReadOnly));  // the first one stays
  io_.restart();
  io_.poll();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error(), refusal);
  // The waiting request left no entry behind: still the metadata and three pages.
  EXPECT_EQ(cache_.shard_for(InodeIdV1(42)).len(), 4U);
  // Also where there is room.
  auto later = run_to_completion(io_, cache_.reserve_dirty(InodeIdV1(1), 0, 10));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), refusal);
}

TEST_F(SmallFileDataCacheTest, DiscardingUnsentDataWaitsForTheFlushInFlight) {
  const DataRef file = ref();
  // Metadata plus two dirty pages: three of the shard's four entries.
  dirty_write(cache_, io_, file, 0, bytes_of(2 * 32768, 1), 1);
  const auto flush = cache_.snapshot_for_flush(file);
  ASSERT_TRUE(flush.has_value());
  // Goes to page 0 while the snapshot still reads it; the page's dirty nonce becomes 2.
  dirty_write(cache_, io_, file, 0, bytes_of(10, 2), 2);          // into a flushing page
  // Takes the fourth and last entry of the shard.
  dirty_write(cache_, io_, file, 2 * 32768, bytes_of(10, 3), 3);  // a new page: the shard is full
  // The flush reads its pages until it ends: nothing leaves now.
  EXPECT_FALSE(cache_.discard_unsent_data(file));
  EXPECT_EQ(data_dirty(file),
            (std::map<FileOffset, vfs::RequestNonce>{{FileOffset(0), {2}}, {FileOffset(2 * 32768), {3}}}));
  // The flush goes on undisturbed; once dirty writes are refused, its end
  // discards what is left unsent.
  testing::ServiceFileModel service;
  // Starts at offset 0; batch->next_offset is where the next batch would begin and here bounds the
  // range marked clean.
  auto batch = cache_.take_flush_batch(file, FileOffset(0), 254);
  ASSERT_TRUE(batch.has_value());
  service.apply_all(batch->commands);
  cache_.refuse_dirty_writes(err::FileError(err::FileError::Kind::ReadOnly));
  cache_.mark_flush_range_clean(file, flush->nonce, FileOffset(0), batch->next_offset);
  EXPECT_TRUE(file.read()->metadata()->flush_state.is_idle());
  // The service got the snapshot, two pages of ones, not the tens written later with nonce 2 and
  // 3.
  EXPECT_EQ(service.bytes(), bytes_of(2 * 32768, 1));
  EXPECT_TRUE(data_dirty(file).empty());
  // After the discard the cached size is no longer known.
  EXPECT_EQ(file.read()->metadata()->current_file_size, std::nullopt);
  EXPECT_EQ(read_bytes(cache_, file, 0, 12), std::vector<int>{});
  // Every entry but the block map this test holds may be evicted.
  const DataEngine& shard = cache_.shard_for(InodeIdV1(42));
  // Only the metadata entry, kept by the DataRef this test holds, stays out of the eviction order.
  EXPECT_EQ(shard.len() - shard.eviction_order().size(), 1U);
  EXPECT_TRUE(file.read()->is_evictable());
}

// A discard asked while a flush is in flight (a refused change touched the
// file, and dirty writes are not refused yet) is done when that flush ends,
// acknowledged or aborted: a size cut meanwhile, and a write into a flushing
// page, are forgotten then.
TEST_F(FileDataCacheTest, ADiscardAskedDuringAFlushIsDoneWhenTheFlushEnds) {
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "aborted");
    // Each pass takes its own inode so the second starts without the first one's state.
    const DataRef file = ref(acknowledged ? 42 : 43);
    dirty_write(cache_, io_, file, 0, bytes_of(2 * 32768, 1), 1);
    const auto flush = cache_.snapshot_for_flush(file);
    ASSERT_TRUE(flush.has_value());
    // A size cut made while the flush is in flight.
    cache_.set_file_size(file, 100, CacheStatus::dirty({2}));
    dirty_write(cache_, io_, file, 0, bytes_of(10, 3), 3);
    // With a flush in flight the discard is owed, not done, and returns false.
    EXPECT_FALSE(cache_.discard_unsent_data(file));
    if (acknowledged) {
      auto batch = cache_.take_flush_batch(file, FileOffset(0), 254);
      ASSERT_TRUE(batch.has_value());
      cache_.mark_flush_range_clean(file, flush->nonce, FileOffset(0), batch->next_offset);
    } else {
      cache_.abort_flush(file);
    }
    EXPECT_TRUE(file.read()->metadata()->flush_state.is_idle());
    EXPECT_TRUE(data_dirty(file).empty());
    EXPECT_EQ(file.read()->metadata()->current_file_size, std::nullopt);
    EXPECT_EQ(read_bytes(cache_, file, 0, 12), std::vector<int>{});
    EXPECT_TRUE(file.read()->is_evictable());
    // Owed once: the next flush of the file ends without discarding.
    dirty_write(cache_, io_, file, 0, bytes_of(10, 4), 4);
    testing::ServiceFileModel service;
    // This second flush ends normally, so the write of 10 bytes and its size remain.
    ASSERT_TRUE(testing::flush(cache_, file, service).has_value());
    EXPECT_EQ(cached_size(file), 10u);
  }
}

// A write refused while it holds the file's data (engine::
// withdraw_unsent_under_held_locks under a ChangeHold): its bytes and size,
// and what the file held unsent before, are never read afterwards; with a
// flush in flight, not even before that flush ends and drops them.
TEST_F(FileDataCacheTest, AChangeRefusedUnderItsHoldIsNeverRead) {
  for (const bool flushing : {false, true}) {
    SCOPED_TRACE(flushing ? "a flush in flight" : "no flush");
    const DataRef file = ref(flushing ? 43 : 42);
    dirty_write(cache_, io_, file, 0, bytes_of(10, 1), 1);
    std::optional<FlushSnapshotInfo> flush;
    if (flushing) {
      flush = cache_.snapshot_for_flush(file);
      ASSERT_TRUE(flush.has_value());
    }
    // 32768 bytes at offset 5 reach into page 32768, so two pages are reserved.
    auto reservations = run_to_completion(io_, cache_.reserve_dirty(InodeIdV1(flushing ? 43 : 42), 5, 32768));
    ASSERT_TRUE(reservations.has_value());
    {
      // Holds the file's locks across the insert and the withdrawal, so nothing can read the new
      // bytes in between.
      const FileDataCache::ChangeHold hold(cache_, file);
      hold.insert(*std::move(reservations), 5, bytes_of(32768, 2), 32768 + 5, CacheStatus::dirty({2}),
                  PopulationSource::UserRequest);
      engine::withdraw_unsent_under_held_locks();
    }
    EXPECT_EQ(read_bytes(cache_, file, 0, 32768 + 5), std::vector<int>{});
    // The size is withdrawn as well: read reports none.
    EXPECT_EQ(cache_.read(file, 0, 32768 + 5).second, std::nullopt);
    if (flushing) {
      cache_.abort_flush(file);
      // After the flush ends the earlier unsent bytes are gone too, not brought back.
      EXPECT_EQ(read_bytes(cache_, file, 0, 32768 + 5), std::vector<int>{});
    }
    EXPECT_TRUE(data_dirty(file).empty());
    EXPECT_TRUE(file.read()->is_evictable());
  }
}

TEST_F(SmallFileDataCacheTest, AnAbortedFlushAfterTheRefusalLeavesNothingUnsent) {
  const DataRef file = ref();
  // 32768 + 5 bytes fill page 0 and 5 bytes of page 32768.
  dirty_write(cache_, io_, file, 0, bytes_of(32768 + 5, 1), 1);
  // Adds a whiteout over 10..30 that the flush snapshot also carries.
  cache_.deallocate(file, 10, 20, 32768 + 5, CacheStatus::dirty({2}));
  ASSERT_TRUE(cache_.snapshot_for_flush(file).has_value());
  cache_.refuse_dirty_writes(err::FileError(err::FileError::Kind::ReadOnly));
  // Dirty writes were refused before the abort, so ending the flush discards every dirty page and
  // whiteout.
  cache_.abort_flush(file);
  EXPECT_TRUE(data_dirty(file).empty());
  EXPECT_TRUE(file.read()->metadata()->whiteout_cache.whiteouts().empty());
  const DataEngine& shard = cache_.shard_for(InodeIdV1(42));
  EXPECT_EQ(shard.len() - shard.eviction_order().size(), 1U);
  EXPECT_TRUE(file.read()->is_evictable());
  // Without a flush in flight the discard is immediate, and the file takes
  // clean data from the service afresh.
  EXPECT_TRUE(cache_.discard_unsent_data(file));
  // With nothing unsent left, clean data from the service is accepted again.
  cache_.insert(file, std::nullopt, 0, bytes_of(4, 9), std::nullopt, CacheStatus::clean(), PopulationSource::UserRequest);
  EXPECT_EQ(read_bytes(cache_, file, 0, 4), ints({{4, 9}}));
}

}  // namespace
}  // namespace tamsel_client::cache::file
