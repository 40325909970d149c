// Writers, readers, service data and flush steps on one file at once, the
// cache compared byte for byte with a plain model of the file.

#include "client/cache/file/file_data_cache.h"

#include "client/cache/file/testing/file_data_fixture.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tamsel_client::cache::file {
namespace {

using namespace std::chrono_literals;
using kelvane_common::async::testing::run_to_completion;

constexpr InodeIdV1 INODE{42};
constexpr std::uint64_t MAX_FILE = 48 * CACHE_PAGE_SIZE;
constexpr std::uint64_t MAX_WRITE = 3 * CACHE_PAGE_SIZE;

class FileDataConcurrency : public ::testing::Test {
 protected:
  // 24 entries per shard: dirty pages can fill the file's shard, so writers
  // also wait for flushes to free room.
  FileDataConcurrency() : cache_(16 * 24, 30s) {}

  DataRef new_ref() const { return *cache_.get_or_create_ref(INODE); }

  // The user's view of the file; writers change it together with the cache.
  // Readers step aside while a writer waits: the lock itself prefers
  // readers, which would starve the writers. A waiting writer holds the
  // turnstile, where new readers block (not spin) until it got the lock.
  std::shared_lock<std::shared_mutex> read_model() {
    { std::lock_guard pass(turnstile_); }
    return std::shared_lock(model_lock_);
  }
  std::unique_lock<std::shared_mutex> write_model() {
    std::lock_guard hold(turnstile_);
    return std::unique_lock(model_lock_);
  }

  std::mutex turnstile_;
  std::shared_mutex model_lock_;
  std::vector<std::byte> model_;  // guarded by model_lock_
  std::atomic<std::uint64_t> next_nonce_{1};
  std::atomic<std::uint64_t> mismatches_{0};
  std::atomic<std::uint64_t> bytes_checked_{0};
  // Readers, the service-data thread and the flush thread that have done
  // their first step; writers go on past their operations until all have,
  // so that every kind of step meets the writers on any schedule (on two
  // cores the writers can otherwise end before the others ever run).
  std::atomic<int> others_started_{0};

  std::mutex service_lock_;
  testing::ServiceFileModel service_;  // guarded by service_lock_

  FileDataCache cache_;
};

TEST_F(FileDataConcurrency, DataPathMatchesAPlainModel) {
  constexpr int OPERATIONS = 250;
  constexpr int OTHERS = 4;
  const DataRef anchor = new_ref();
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> threads;

  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      asio::io_context io;
      const DataRef file = new_ref();
      std::mt19937_64 random(1000 + w);
      for (int op = 0; op < OPERATIONS || others_started_.load() < OTHERS; ++op) {
        if (op >= OPERATIONS) std::this_thread::yield();
        auto lock = write_model();
        const std::uint64_t size = model_.size();
        const std::uint64_t nonce = next_nonce_++;
        const int kind = static_cast<int>(random() % 10);
        if (kind < 7 || size == 0) {
          const std::uint64_t offset = random() % MAX_FILE;
          const std::uint64_t length = 1 + random() % std::min(MAX_WRITE, MAX_FILE - offset);
          std::vector<std::byte> bytes(length);
          for (auto& b : bytes) b = std::byte(random() % 255 + 1);
          if (offset > size) {
            // The gap between the old end and the write reads as zeros.
            cache_.deallocate(file, size, offset - size, offset, CacheStatus::dirty(vfs::RequestNonce{nonce}));
          }
          auto reservations = run_to_completion(io, cache_.reserve_dirty(INODE, offset, length));
          ASSERT_TRUE(reservations.has_value());
          const std::uint64_t new_size = std::max(std::max(size, offset), offset + length);
          cache_.insert(file, std::move(*reservations), offset, bytes, new_size,
                        CacheStatus::dirty(vfs::RequestNonce{nonce}), PopulationSource::DirtyWrite);
          model_.resize(new_size);
          std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<std::ptrdiff_t>(offset));
        } else if (kind < 9) {
          const std::uint64_t offset = random() % size;
          const std::uint64_t length = 1 + random() % std::min<std::uint64_t>(size - offset, 2 * CACHE_PAGE_SIZE);
          cache_.deallocate(file, offset, length, size, CacheStatus::dirty(vfs::RequestNonce{nonce}));
          std::fill_n(model_.begin() + static_cast<std::ptrdiff_t>(offset), length, std::byte{0});
        } else {
          const std::uint64_t new_size = random() % size;
          cache_.set_file_size(file, new_size, CacheStatus::dirty(vfs::RequestNonce{nonce}));
          model_.resize(new_size);
        }
      }
    });
  }

  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      const DataRef file = new_ref();
      std::mt19937_64 random(2000 + r);
      bool started = false;
      while (!writers_done.load()) {
        auto lock = read_model();
        const std::uint64_t start = random() % MAX_FILE;
        const std::uint64_t length = 1 + random() % (4 * CACHE_PAGE_SIZE);
        auto [chain, size] = cache_.read(file, start, length);
        if (size.value_or(0) != model_.size()) ++mismatches_;
        const std::vector<std::byte> bytes = chain.to_vector();
        for (const auto& item : chain.items()) {
          const auto range = item.get_absolute_range();
          for (std::uint64_t i = range.start(); i < range.end(); ++i) {
            if (start + i >= model_.size() || bytes[i] != model_[start + i]) ++mismatches_;
          }
          bytes_checked_ += range.len();
          if (range.len() > 0 && !std::exchange(started, true)) ++others_started_;
        }
      }
    });
  }

  // Data from the service (reads, hints): the truth for the range, taken
  // in as clean data that may only fill holes.
  threads.emplace_back([&] {
    const DataRef file = new_ref();
    std::mt19937_64 random(3000);
    bool started = false;
    while (!writers_done.load()) {
      auto lock = read_model();
      if (model_.empty()) continue;
      const std::uint64_t start = random() % model_.size();
      const std::uint64_t length = 1 + random() % std::min<std::uint64_t>(model_.size() - start, 2 * CACHE_PAGE_SIZE);
      const std::span<const std::byte> truth(model_.data() + start, length);
      cache_.insert(file, std::nullopt, start, truth, std::nullopt, CacheStatus::clean(), PopulationSource::Hint);
      if (!std::exchange(started, true)) ++others_started_;
    }
  });

  // Flush steps, one flush at a time; one in five is abandoned as if its
  // commit failed.
  threads.emplace_back([&] {
    const DataRef file = new_ref();
    std::mt19937_64 random(4000);
    bool started = false;
    while (!writers_done.load()) {
      const auto info = cache_.snapshot_for_flush(file);
      if (!info) {
        std::this_thread::yield();
        continue;
      }
      if (!std::exchange(started, true)) ++others_started_;
      std::vector<std::pair<FileOffset, FlushBatch>> batches;
      FileOffset start(0);
      while (auto batch = cache_.take_flush_batch(file, start, 1 + random() % 8)) {
        const FileOffset next = batch->next_offset;
        batches.emplace_back(start, std::move(*batch));
        start = next;
      }
      if (random() % 5 == 0) {
        cache_.abort_flush(file);
        continue;
      }
      for (auto& [batch_start, batch] : batches) {
        {
          std::lock_guard lock(service_lock_);
          service_.apply_all(batch.commands);
        }
        cache_.mark_flush_range_clean(file, info->nonce, batch_start, batch.next_offset);
      }
    }
  });

  for (int w = 0; w < 2; ++w) threads[w].join();
  writers_done = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();

  // Everything left reaches the service. A truncation alone travels with
  // the file's attributes, not its data: rewriting the last byte makes the
  // flush carry the final size too.
  if (!model_.empty()) {
    asio::io_context io;
    testing::dirty_write(cache_, io, anchor, model_.size() - 1, {model_.back()}, next_nonce_++);
  }
  {
    std::lock_guard lock(service_lock_);
    while (testing::flush(cache_, anchor, service_)) {
    }
    std::vector<std::byte> service_bytes = service_.bytes();
    EXPECT_EQ(service_bytes.size(), model_.size());
    EXPECT_TRUE(service_bytes == model_) << "the service's copy differs from the model";
  }
  EXPECT_EQ(mismatches_.load(), 0U);
  EXPECT_GT(bytes_checked_.load(), 0U);
  EXPECT_TRUE(anchor.read()->metadata()->is_evictable());
}


// A refusal racing writers that find their shard full: every writer ends,
// reserved or refused (none waits for room that no sync will free), and
// every writer that starts after the refusal is refused.
TEST(FileDataRefusalConcurrency, EveryWriterEndsWhenTheRefusalRacesTheRoomCheck) {
  constexpr int ROUNDS = 200;
  constexpr int WRITERS = 4;
  constexpr std::uint64_t SPIN_ROUNDS = 300'000;
  const auto refusal = err::FileError::server_error("no more changes");
  std::mt19937_64 random(7);
  for (int round = 0; round < ROUNDS; ++round) {
    FileDataCache cache(64, 30s);  // 4 entries per shard
    {
      asio::io_context io;
      const DataRef file = *cache.get_or_create_ref(INODE);
      testing::dirty_write(cache, io, file, 0, testing::bytes_of(3 * CACHE_PAGE_SIZE, 1), 1);  // shard full
    }
    // All start together; the refusal then comes after a random number of
    // spin rounds (plain loads, never a yield: a yield on a busy core gives
    // away a whole time slice, and the round would take seconds).
    std::latch start(WRITERS + 1);
    std::atomic<bool> refused_yet{false};
    std::atomic<int> ended{0};
    std::atomic<int> wrongly_reserved{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
      writers.emplace_back([&, w] {
        asio::io_context io;
        start.arrive_and_wait();
        const bool after = refused_yet.load();
        // The wait holds no work of the context: the guard keeps it running
        // until the reservation's end arrives from the refusing thread.
        auto guard = asio::make_work_guard(io);
        std::optional<kelvane_common::Result<std::vector<DataReservation>, err::FileError>> result;
        asio::co_spawn(io, cache.reserve_dirty(INODE, (3 + w) * CACHE_PAGE_SIZE, 10),
                       [&](std::exception_ptr, auto ended_with) {
                         result = std::move(ended_with);
                         guard.reset();
                       });
        io.run();
        if (!result || result->has_value() || (after && result->error() != refusal)) ++wrongly_reserved;
        ++ended;
      });
    }
    start.arrive_and_wait();
    for (std::uint64_t spin = random() % SPIN_ROUNDS; spin > 0; --spin) (void)refused_yet.load();
    cache.refuse_dirty_writes(refusal);
    refused_yet = true;
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(ended.load(), WRITERS);
    EXPECT_EQ(wrongly_reserved.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace tamsel_client::cache::file
