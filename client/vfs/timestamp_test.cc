/*
 * Tests Timestamp's conversions. These include flooring of times before the epoch, exact round
 * trips through the system clock, clamping of nanoseconds, keeping of extreme seconds with
 * saturation in clock form, reading of the current time, and the debug text.
 */
#include "client/vfs/timestamp.h"

#include <gtest/gtest.h>

#include <limits>

namespace tamsel_client::vfs {
namespace {

using kelvane_common::time::SystemTime;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Timestamp, TimeToIntFloorsTheSeconds) {
  struct Case {
    SystemTime time;
    std::int64_t sec;
    std::uint32_t nsec;
  } cases[] = {
      {SystemTime{}, 0, 0},
      {SystemTime{} + seconds(5) + nanoseconds(7), 5, 7},
      {SystemTime{} - nanoseconds(500'000'000), -1, 500'000'000},
      {SystemTime{} - seconds(2), -2, 0},
      {SystemTime{} - seconds(2) - nanoseconds(1), -3, 999'999'999},
  };
  for (const auto& c : cases) {
    // The expected pairs floor the seconds: 2 s and 1 ns before the epoch is (-3, 999,999,999),
    // not (-2, 1).
    EXPECT_EQ(time_to_int(c.time), std::make_pair(c.sec, c.nsec));
    Timestamp t = Timestamp::from_system(c.time);
    EXPECT_EQ(time_to_int(t), std::make_pair(c.sec, c.nsec));
    // Converting back must give the starting time exactly, with nothing lost in the split and no
    // sign error before the epoch.
    EXPECT_EQ(t.to_system(), c.time);
  }
}

TEST(Timestamp, NanosecondsAreClampedAndExtremeSecondsKept) {
  // Any nanosecond count above 999,999,999, up to the largest 32-bit value, must clamp to
  // 999,999,999.
  EXPECT_EQ(Timestamp::from_parts(1, 1'500'000'000).nanos(), 999'999'999u);
  EXPECT_EQ(Timestamp::from_parts(1, std::numeric_limits<std::uint32_t>::max()).nanos(), 999'999'999u);
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // The Timestamp form keeps even the extreme seconds counts unchanged, although the clock cannot
  // hold them.
  EXPECT_EQ(time_to_int(Timestamp::from_parts(max, 3)), std::make_pair(max, 3u));
  EXPECT_EQ(time_to_int(Timestamp::from_parts(min, 3)), std::make_pair(min, 3u));
  // Outside the system clock's range the clock form saturates instead of wrapping.
  EXPECT_EQ(Timestamp::from_parts(max, 0).to_system(), SystemTime::max());
  EXPECT_EQ(Timestamp::from_parts(min, 0).to_system(), SystemTime::min());
  // The defaulted order compares seconds before nanoseconds, so a point just before the epoch
  // sorts below it.
  EXPECT_LT(Timestamp::from_parts(-1, 999'999'999), Timestamp());
}

TEST(Timestamp, NowReadsTheInjectedClockAndPrintsAsSystemTime) {
  kelvane_common::time::ScopedFakeClock clock;
  // The two reads can only agree if the clock does not advance between them, which the scoped fake
  // clock is expected to provide.
  auto [sec, nsec] = time_to_int(kelvane_common::time::system_now());
  Timestamp now = Timestamp::now();
  EXPECT_EQ(time_to_int(now), std::make_pair(sec, nsec));
  // Before the epoch, the text shows the floored seconds and a positive fraction, exactly as
  // time_to_int splits them.
  EXPECT_EQ(Timestamp::from_parts(-1, 500'000'000).debug_text(), "SystemTime { tv_sec: -1, tv_nsec: 500000000 }");
  EXPECT_EQ(fmt::format("{}", Timestamp()), "SystemTime { tv_sec: 0, tv_nsec: 0 }");
}

}  // namespace
}  // namespace tamsel_client::vfs
