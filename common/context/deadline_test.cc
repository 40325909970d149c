/*
 * Checks Deadline at its edges on a fake clock: expiry at the exact instant, saturation of huge
 * timeouts, the debug text and ordering, and `as_future` completing only when the clock reaches
 * the deadline, with no timer once it has passed.
 */
#include "common/context/deadline.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/async/testing/run.h"

namespace kelvane_common::context {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, AtTheExactInstantItHasExpired) {
  time::ScopedFakeClock fake;
  auto deadline = Deadline::from_now(10s);
  EXPECT_EQ(deadline.instant(), time::now() + 10s);
  // One nanosecond before the deadline it is not expired, 1 ns remains, and has_available(0ns)
  // holds while has_available(1ns) does not.
  fake->advance(10s - 1ns);
  EXPECT_FALSE(deadline.expired());
  EXPECT_TRUE(deadline.has_available(0ns));
  EXPECT_FALSE(deadline.has_available(1ns));  // now + 1ns is the deadline itself, not before it
  EXPECT_EQ(deadline.remaining(), 1ns);
  fake->advance(1ns);
  EXPECT_TRUE(deadline.expired());
  EXPECT_FALSE(deadline.has_available(0ns));
  EXPECT_EQ(deadline.remaining(), 0ns);
  fake->advance(1h);  // in the past: the same
  EXPECT_TRUE(deadline.expired());
  EXPECT_FALSE(deadline.has_available(0ns));
  EXPECT_EQ(deadline.remaining(), 0ns);
}

TEST(Deadline, FarTimeoutsSaturateInsteadOfWrapping) {
  time::ScopedFakeClock fake;
  // now + Duration::max overflows, so the instant saturates at Instant::max.
  auto never = Deadline::from_now(time::Duration::max());
  EXPECT_EQ(never.instant(), time::Instant::max());
  EXPECT_FALSE(never.expired());
  // now + max also saturates to Instant::max, which is not strictly before the deadline, so this
  // is false.
  EXPECT_FALSE(never.has_available(time::Duration::max()));
  EXPECT_TRUE(never.has_available(24h * 365 * 100));
}

TEST(Deadline, DebugTextShowsTheMonotonicInstant) {
  Deadline deadline(time::Instant(12s + 500ns));
  EXPECT_EQ(deadline.debug_text(), "Deadline { deadline: Instant { tv_sec: 12, tv_nsec: 500 } }");
  // The defaulted ordering compares the stored instants, and 1 s is before 12 s + 500 ns.
  EXPECT_LT(Deadline(time::Instant(1s)), deadline);
}

}  // namespace
}  // namespace kelvane_common::context

namespace kelvane_common::context {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, AsFutureCompletesAtTheDeadlineOnTheFakeClock) {
  time::ScopedFakeClock fake;
  asio::io_context io;
  bool done = false;
  auto deadline = Deadline::from_now(5s);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await deadline.as_future();
    done = true;
  }, asio::detached);
  // Draining runs all ready work; the coroutine stays suspended on its sleep until the fake clock
  // reaches the deadline.
  async::testing::drain(io);
  EXPECT_FALSE(done);
  fake->advance(5s - 1ns);
  async::testing::drain(io);
  EXPECT_FALSE(done);
  fake->advance(1ns);
  async::testing::drain(io);
  EXPECT_TRUE(done);

  // A deadline already reached completes without registering a timer.
  done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await deadline.as_future();
    done = true;
  }, asio::detached);
  async::testing::drain(io);
  EXPECT_TRUE(done);
  // The second wait returned at once, so no timer is left pending.
  EXPECT_EQ(fake->pending_timers(), 0u);
}

}  // namespace
}  // namespace kelvane_common::context
