/*
 * Tests SharedAtomicWaiter on a single-threaded io_context, where drain runs ready handlers so a
 * test can see whether the waiter has been released yet, and on a multi-threaded runtime, where
 * markers on plain threads race with the wait. Copies made by assignment or lambda capture stand
 * for the parties that complete the work, and all of them share one count. A release by failure
 * still completes the wait with a success value, so the tests tell the two kinds of release apart
 * through failure().
 */
#include "common/waiter/shared_atomic_waiter.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"
#include "common/error/broken_invariant.h"

namespace kelvane_common::waiter {
namespace {

using async::testing::drain;

// Returns a std::string rather than a literal, so the std::any given to fail holds a std::string
// and failure_as<std::string> finds it.
std::string round_failure() { return "stopped"; }

struct WaitProbe {
  bool done = false;
  void start(asio::io_context& io, SharedAtomicWaiter waiter) {
    // done is set only when the spawned wait completes, which happens inside a later drain; the
    // handler captures this, so the probe must outlive those runs.
    asio::co_spawn(io, waiter.wait(), [this](std::exception_ptr, Result<void, std::error_code> r) { done = r.has_value(); });
  }
};

TEST(SharedAtomicWaiterTest, WakesOnlyOnTheCompletionThatReachesZero) {
  asio::io_context io;
  SharedAtomicWaiter waiter(3);
  WaitProbe probe;
  probe.start(io, waiter);
  auto worker = waiter;
  worker.mark_complete();
  worker.mark_complete();
  drain(io);
  EXPECT_FALSE(probe.done);
  EXPECT_EQ(waiter.count(), 1u);
  worker.mark_complete();
  drain(io);
  EXPECT_TRUE(probe.done);
  EXPECT_EQ(waiter.count(), 0u);
}

TEST(SharedAtomicWaiterTest, BatchesAndWaitAfterZero) {
  asio::io_context io;
  {
    SharedAtomicWaiter waiter(3);
    waiter.batch_mark_complete(0);  // nothing
    EXPECT_EQ(waiter.count(), 3u);
    waiter.batch_mark_complete(3);
    // The wake-up happened before anyone waited: the wait returns at once.
    EXPECT_TRUE(async::testing::run_to_completion(io, waiter.wait()).has_value());
  }
  {
    SharedAtomicWaiter waiter(2);
    waiter.batch_mark_complete(1);
    waiter.mark_complete();
    EXPECT_TRUE(async::testing::run_to_completion(io, waiter.wait()).has_value());
    // The count is already zero, so the excess completion is refused inside the compare-exchange
    // loop, and the count stays 0 instead of wrapping.
    EXPECT_THROW(waiter.mark_complete(), error::BrokenInvariant);
    EXPECT_EQ(waiter.count(), 0u);
  }
  {
    SharedAtomicWaiter nothing_expected(0);
    EXPECT_TRUE(async::testing::run_to_completion(io, nothing_expected.wait()).has_value());
  }
}

TEST(SharedAtomicWaiterTest, FailureReleasesTheWaiterOnce) {
  asio::io_context io;
  {
    SharedAtomicWaiter waiter(3);
    WaitProbe probe;
    probe.start(io, waiter);
    waiter.mark_complete();
    drain(io);
    EXPECT_FALSE(probe.done);
    auto worker = waiter;
    worker.fail(std::string("executor stopped"));
    worker.fail(std::string("second failure"));  // the first one wins
    drain(io);
    EXPECT_TRUE(probe.done);
    EXPECT_EQ(waiter.failure_as<std::string>(), "executor stopped");
    EXPECT_THROW((void)waiter.failure_as<int>(), error::BrokenInvariant);
    // Completions still count after the failure, and cannot undo it.
    waiter.batch_mark_complete(2);
    EXPECT_EQ(waiter.count(), 0u);
    EXPECT_TRUE(waiter.failure().has_value());
    // A wait that begins after the failure returns at once.
    EXPECT_TRUE(async::testing::run_to_completion(io, waiter.wait()).has_value());
  }
  {
    SharedAtomicWaiter waiter(1);
    waiter.mark_complete();
    waiter.fail(std::string("too late"));  // already released with success
    EXPECT_FALSE(waiter.failure().has_value());
    EXPECT_EQ(waiter.failure_as<std::string>(), std::nullopt);
  }
}

// Markers on many threads race with the waiter; the one wake-up is never lost.
TEST(SharedAtomicWaiterConcurrency, NoLostWakeUp) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  for (int round = 0; round < 50; ++round) {
    constexpr int MARKERS = 4;
    constexpr int EACH = 25;
    SharedAtomicWaiter waiter(MARKERS * EACH);
    std::promise<bool> woke;
    async::spawn(runtime.executor(), waiter.wait(), [&](async::TaskResult<Result<void, std::error_code>> r) {
      woke.set_value(r.has_value() && r->has_value());
    });
    std::vector<std::thread> markers;
    // Even markers mark 25 times one by one, and odd markers batch 5 at i = 0, 5, 10, 15 and 20,
    // so 2×25 + 2×25 = 100 completions, exactly the initial count.
    for (int m = 0; m < MARKERS; ++m) {
      markers.emplace_back([waiter, m]() mutable {
        for (int i = 0; i < EACH; ++i) {
          if (m % 2 == 0) {
            waiter.mark_complete();
          } else if (i % 5 == 0) {
            waiter.batch_mark_complete(5);
          }
        }
      });
    }
    for (auto& marker : markers) marker.join();
    auto future = woke.get_future();
    // A lost wake-up shows up as a timeout here rather than as a hung test.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(waiter.count(), 0u);
  }
}

// A failure racing with the markers releases the waiter exactly as a last
// completion would.
TEST(SharedAtomicWaiterConcurrency, FailureRacingCompletionsReleases) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  for (int round = 0; round < 50; ++round) {
    SharedAtomicWaiter waiter(100);
    std::promise<bool> woke;
    async::spawn(runtime.executor(), waiter.wait(), [&](async::TaskResult<Result<void, std::error_code>> r) {
      woke.set_value(r.has_value() && r->has_value());
    });
    // Only 60 of the 100 completions are marked, so the count never reaches zero and the failure
    // releases the waiter in every round, whichever thread runs first.
    std::thread marker([waiter]() mutable {
      for (int i = 0; i < 60; ++i) waiter.mark_complete();
    });
    std::thread failer([waiter]() mutable { waiter.fail(round_failure()); });
    marker.join();
    failer.join();
    auto future = woke.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(waiter.failure_as<std::string>(), "stopped");
  }
}

}  // namespace
}  // namespace kelvane_common::waiter
