/*
 * Checks the fake clock through the free now() and system_now() functions: both readings move
 * together, timers fire in instant order and only once due, a cancelled timer never fires, and
 * timers at or before now fire during registration.
 */
#include "common/time/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane_common::time {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, ReplacesBothReadingsWhileInstalled) {
  ScopedFakeClock fake;
  Instant start = now();
  SystemTime wall = system_now();
  fake->advance(10s);
  EXPECT_EQ(now() - start, 10s);
  EXPECT_EQ(system_now() - wall, 10s);
}

TEST(FakeClock, FiresTimersInOrderAndOnlyWhenDue) {
  ScopedFakeClock fake;
  std::vector<int> fired;
  Instant t0 = now();
  fake->register_timer(t0 + 2s, [&] { fired.push_back(2); });
  fake->register_timer(t0 + 1s, [&] { fired.push_back(1); });
  auto cancelled = fake->register_timer(t0 + 1500ms, [&] { fired.push_back(99); });
  EXPECT_TRUE(fake->cancel(cancelled));
  // 999ms is short of the 1s timer, so nothing fires.
  fake->advance(999ms);
  EXPECT_TRUE(fired.empty());
  // The clock reaches 1999ms, which fires the 1s timer but not the 2s one.
  fake->advance(1s);
  EXPECT_EQ(fired, (std::vector<int>{1}));
  // A callback sees the clock at its own instant and may chain timers.
  fake->register_timer(now() + 10ms, [&] {
    fired.push_back(3);
    fake->register_timer(now(), [&] { fired.push_back(4); });
  });
  EXPECT_TRUE(fake->advance_to_next_timer());  // the 2 s timer
  // Advances 10ms to timer 3; its callback registers timer 4 at now, which fires at once, inside
  // that callback.
  EXPECT_TRUE(fake->advance_to_next_timer());
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(fake->pending_timers(), 0u);
  EXPECT_FALSE(fake->advance_to_next_timer());
}

TEST(FakeClock, TimerAtOrBeforeNowFiresImmediately) {
  ScopedFakeClock fake;
  int fired = 0;
  fake->register_timer(now(), [&] { ++fired; });
  fake->register_timer(now() - 1s, [&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace kelvane_common::time
