/*
 * Tests the request window. Single-threaded tests run acquire coroutines on an io_context with a
 * fake clock and drain it between steps; they check that a released permit goes to exactly one
 * waiter, that waits end at the deadline, and that a closed window refuses. One test drives the
 * underlying Notify directly to show that releases made before anyone waits are not lost. A
 * thread-pool test checks that permits held at once never exceed the window size.
 */
#include "common/network/client/request_window.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "common/async/testing/run.h"
#include "common/metrics/testing/capturing_recorder.h"
#include "common/time/clock.h"

namespace kelvane_common::network::client {
namespace {

using namespace std::chrono_literals;
using async::testing::drain;
using AcquireOutcome = Result<std::optional<RequestWindowPermit>, NetworkError>;

// Keeps one acquire outcome; empty until the coroutine completes normally.
struct Waiter {
  std::optional<AcquireOutcome> outcome;

  void start(asio::io_context& io, const RequestWindow& window, context::Deadline deadline) {
    asio::co_spawn(io, window.acquire(deadline), [this](std::exception_ptr e, AcquireOutcome result) {
      if (!e) outcome.emplace(std::move(result));
    });
  }
  // True only for a success that carries a permit; an empty result or an error gives false.
  [[nodiscard]] bool got_permit() const { return outcome && outcome->has_value() && (*outcome)->has_value(); }
};

TEST(RequestWindow, ADroppedPermitWakesExactlyOneWaiter) {
  time::ScopedFakeClock clock;
  asio::io_context io;
  RequestWindow window(2);
  auto a = window.try_acquire().value();
  auto b = window.try_acquire().value();
  ASSERT_TRUE(a && b);
  // Both units are taken, so a third try gets an empty optional, not an error.
  EXPECT_FALSE(window.try_acquire().value().has_value());

  Waiter first, second;
  first.start(io, window, context::Deadline::from_now(10s));
  second.start(io, window, context::Deadline::from_now(10s));
  drain(io);
  // Both coroutines are parked and counted as waiters.
  EXPECT_EQ(window.waiters(), 2u);
  a.reset();
  drain(io);
  // One release wakes one waiter only; the other stays counted.
  EXPECT_EQ(first.got_permit() + second.got_permit(), 1);
  EXPECT_EQ(window.waiters(), 1u);
  b.reset();
  drain(io);
  EXPECT_TRUE(first.got_permit() && second.got_permit());
  EXPECT_EQ(window.waiters(), 0u);
  // The permits live inside the outcomes, so resetting the outcomes gives both units back.
  first.outcome.reset();
  second.outcome.reset();
  EXPECT_EQ(window.available_permits(), 2u);
}

// Releases that come before the waiters queue (two of them, while the
// signal stores only one wake-up) are not lost: each waiter checks for a
// free permit as it registers.
TEST(RequestWindow, ReleasesBeforeTheWaitersQueueWakeThemAll) {
  asio::io_context io;
  async::Notify notify;
  std::size_t free_permits = 0;
  notify.notify_one();
  notify.notify_one();
  // Two wake-ups are given before any waiter arrives. free_permits models the two released units.
  free_permits = 2;
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    // Each waiter's predicate sees a free unit as it registers, so neither waits for a stored
    // wake-up. Each handler then consumes one unit.
    notify.async_notified_unless([&] { return free_permits > 0; },
                                 asio::bind_executor(io, [&](std::error_code error) {
                                   if (!error) ++woken;
                                   --free_permits;
                                 }));
  }
  drain(io);
  EXPECT_EQ(woken, 2);
  // The stored wake-up is left for a waiter that finds nothing free.
  EXPECT_TRUE(notify.has_permit());
}

TEST(RequestWindow, TheDeadlineEndsTheWaitWithNothing) {
  time::ScopedFakeClock clock;
  metrics::testing::ScopedCapture capture;
  asio::io_context io;
  RequestWindow window(1);
  auto held = window.try_acquire().value();

  // Already passed: nothing at once, after one waiter sample.
  auto passed = async::testing::run_to_completion(io, window.acquire(context::Deadline(time::now())));
  ASSERT_TRUE(passed.has_value());
  EXPECT_FALSE(passed->has_value());
  auto samples = capture->find(metrics::Kind::Histogram, "client.network.request_permit_waiters");
  ASSERT_TRUE(samples.has_value());
  // One sample of 1: the waiter count includes this call even though it returned at once.
  EXPECT_EQ(samples->samples, std::vector<double>{1.0});
  EXPECT_EQ(samples->target, "kelvane_common::network::client");

  Waiter waiter;
  waiter.start(io, window, context::Deadline::from_now(5s));
  drain(io);
  EXPECT_FALSE(waiter.outcome.has_value());
  // At the deadline the wait ends with an empty optional. The waiter count is back to 0, and no
  // timer is left armed.
  clock->advance(5s);
  drain(io);
  ASSERT_TRUE(waiter.outcome.has_value());
  ASSERT_TRUE(waiter.outcome->has_value());
  EXPECT_FALSE((*waiter.outcome)->has_value());
  EXPECT_EQ(window.waiters(), 0u);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST(RequestWindow, AClosedWindowRefuses) {
  asio::io_context io;
  RequestWindow window(1);
  window.close();
  auto now = window.try_acquire();
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(now.error().debug_text(), "TransferFailed(Failed to acquire request permit: semaphore closed)");
  // The waiting path returns the same closed error at once, although the deadline is still ahead.
  auto waited = async::testing::run_to_completion(io, window.acquire(context::Deadline::from_now(1s)));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), now.error());
}

TEST(RequestWindowConcurrency, PermitsNeverExceedTheWindow) {
  asio::thread_pool pool(4);
  RequestWindow window(3);
  // max_seen records the highest number of permits held at once across the four pool threads.
  std::atomic<int> in_use{0}, max_seen{0}, granted{0};
  constexpr int TASKS = 300;
  for (int i = 0; i < TASKS; ++i) {
    asio::co_spawn(
        asio::make_strand(pool),
        [](RequestWindow window, std::atomic<int>& in_use, std::atomic<int>& max_seen,
           std::atomic<int>& granted) -> asio::awaitable<void> {
          // The 60s deadline leaves time for all 300 tasks to get a permit in turn.
          auto permit = co_await window.acquire(context::Deadline::from_now(60s));
          if (!permit || !permit->has_value()) co_return;
          ++granted;
          int now = ++in_use;
          int seen = max_seen.load();
          // Raises max_seen to `now` unless a higher value is already stored;
          // compare_exchange_weak reloads `seen` on failure.
          while (now > seen && !max_seen.compare_exchange_weak(seen, now)) {
          }
          // The permit is dropped when the coroutine ends, which wakes the next waiter.
          --in_use;
        }(window, in_use, max_seen, granted),
        [](std::exception_ptr) {});
  }
  // Blocks until the pool has run out of work, so every task has finished before the counts are
  // read.
  pool.join();
  EXPECT_EQ(granted.load(), TASKS);
  EXPECT_LE(max_seen.load(), 3);
  EXPECT_EQ(window.waiters(), 0u);
  EXPECT_EQ(window.available_permits(), 3u);
}

}  // namespace
}  // namespace kelvane_common::network::client
