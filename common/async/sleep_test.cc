/*
 * Tests both sleep paths: completion only once the fake clock reaches the instant, delivery on the
 * sleep's executor, cancellation removing the timer, the coroutine forms, and the steady_timer
 * path. Handlers are posted to a single-threaded io_context and run by draining it.
 */
#include "common/async/sleep.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using namespace std::chrono_literals;
using testing::drain;

TEST(SleepTest, FakeClockSleepCompletesWhenTheClockPassesItsInstant) {
  time::ScopedFakeClock clock;
  asio::io_context io;
  std::optional<std::error_code> error;
  // The deadline is 10 s ahead. Advancing 9 s leaves it short, and the further 1 s lands exactly
  // on it, which fires.
  async_sleep_for(io.get_executor(), 10s, asio::bind_executor(io, [&](std::error_code e) { error = e; }));
  drain(io);
  EXPECT_FALSE(error);
  clock->advance(9s);
  drain(io);
  EXPECT_FALSE(error);
  clock->advance(1s);
  drain(io);
  ASSERT_TRUE(error);
  EXPECT_FALSE(*error);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST(SleepTest, HandlerWithoutExecutorCompletesOnTheSleepsExecutor) {
  time::ScopedFakeClock clock;
  asio::io_context io;
  std::optional<std::error_code> error;
  // The handler has no executor of its own, so its completion is queued on io and does not run
  // until the context is drained.
  async_sleep_for(io.get_executor(), 1s, [&](std::error_code e) { error = e; });
  clock->advance(1s);
  EXPECT_FALSE(error);  // posted to `io`, not run on another thread
  drain(io);
  ASSERT_TRUE(error);
  EXPECT_FALSE(*error);
}

TEST(SleepTest, CancelledSleepCompletesAbortedAndLeavesNoTimer) {
  time::ScopedFakeClock clock;
  asio::io_context io;
  std::optional<std::error_code> error;
  asio::cancellation_signal signal;
  async_sleep_for(io.get_executor(), 300s,
                  asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [&](std::error_code e) { error = e; })));
  // The timer is already on the clock once the call returns, before any handler has run.
  EXPECT_EQ(clock->pending_timers(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, asio::error::operation_aborted);
  EXPECT_EQ(clock->pending_timers(), 0u);
  clock->advance(301s);  // nothing fires twice
  drain(io);
}

TEST(SleepTest, CoroutineSleepOnFakeClockAndInstantAlreadyPassed) {
  time::ScopedFakeClock clock;
  asio::io_context io;
  // An instant already reached completes without advancing.
  auto past = testing::run_to_completion(io, sleep_until(time::now() - 1s));
  EXPECT_TRUE(past.has_value());
  bool done = false;
  asio::co_spawn(io, sleep_for(1s), [&](std::exception_ptr, Result<void, std::error_code> r) { done = r.has_value(); });
  drain(io);
  EXPECT_FALSE(done);
  // This jumps the clock to the one-second deadline; true means a timer was there to fire.
  EXPECT_TRUE(clock->advance_to_next_timer());
  drain(io);
  EXPECT_TRUE(done);
}

TEST(SleepTest, RealClockUsesSteadyTimer) {
  asio::io_context io;
  // With no fake clock installed, a zero duration waits on a steady_timer that expires at once.
  auto result = testing::run_to_completion(io, sleep_for(0ms));
  EXPECT_TRUE(result.has_value());
}

}  // namespace
}  // namespace kelvane_common::async
