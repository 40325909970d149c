/*
 * Converts between the system clock and Timestamp's floored (seconds, nanoseconds) pair. Both
 * directions use the clock's tick size, fixed at compile time. from_system splits the tick count
 * through time_to_int, and to_system multiplies the parts back into ticks, saturating at the
 * clock's ends. Debug text is formatted by point_in_time from the raw parts.
 */
#include "client/vfs/timestamp.h"

#include <limits>

#include "common/debug/debug_text.h"

namespace tamsel_client::vfs {

// time_to_int already yields nanoseconds in 0..999,999,999, so the private constructor is used
// without the clamp in from_parts.
Timestamp Timestamp::from_system(kelvane_common::time::SystemTime time) {
  auto [seconds, nanos] = time_to_int(time);
  return Timestamp(seconds, nanos);
}

Timestamp Timestamp::now() { return from_system(kelvane_common::time::system_now()); }

namespace {

// The system clock counts whole fractions of a second (nanoseconds on Linux,
// microseconds on macOS).
using ClockDuration = kelvane_common::time::SystemTime::duration;
using Ticks = ClockDuration::rep;
// A tick must be a whole fraction of a second that divides a nanosecond-second evenly, otherwise
// NANOS_PER_TICK below would not be exact.
static_assert(ClockDuration::period::num == 1 && Timestamp::NANOS_PER_SECOND % ClockDuration::period::den == 0);
constexpr Ticks TICKS_PER_SECOND = ClockDuration::period::den;
// A nanosecond clock gives 1 here; a microsecond clock gives 1000.
constexpr Ticks NANOS_PER_TICK = Timestamp::NANOS_PER_SECOND / TICKS_PER_SECOND;

}  // namespace

kelvane_common::time::SystemTime Timestamp::to_system() const {
  constexpr Ticks max = std::numeric_limits<Ticks>::max();
  constexpr Ticks min = std::numeric_limits<Ticks>::min();
  // seconds * ticks + sub-second ticks, saturating instead of overflowing.
  if (seconds_ > max / TICKS_PER_SECOND - 1) return kelvane_common::time::SystemTime(ClockDuration(max));
  // Each bound keeps one second spare so that adding the sub-second ticks cannot overflow either;
  // e.g. on a nanosecond clock, seconds above about 9,223,372,035 saturate.
  if (seconds_ < min / TICKS_PER_SECOND + 1) return kelvane_common::time::SystemTime(ClockDuration(min));
  // Division truncates to whole ticks: on a microsecond clock, 1,500 ns becomes 1 tick.
  Ticks sub = static_cast<Ticks>(nanos_) / NANOS_PER_TICK;
  return kelvane_common::time::SystemTime(ClockDuration(seconds_ * TICKS_PER_SECOND + sub));
}

std::pair<std::int64_t, std::uint32_t> time_to_int(kelvane_common::time::SystemTime time) {
  Ticks ticks = time.time_since_epoch().count();
  Ticks seconds = ticks / TICKS_PER_SECOND;
  Ticks rest = ticks % TICKS_PER_SECOND;
  // C++ division truncates toward zero: on a nanosecond clock, -500,000,000 ticks give seconds 0
  // and rest -500,000,000, which become -1 and 500,000,000.
  if (rest < 0) {  // before the epoch: floor the seconds, keep the fraction positive
    seconds -= 1;
    rest += TICKS_PER_SECOND;
  }
  // The multiplication cannot overflow, since rest is below one second's ticks.
  return {static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest * NANOS_PER_TICK)};
}

std::string Timestamp::debug_text() const { return kelvane_common::debug::point_in_time(seconds_, nanos_); }

}  // namespace tamsel_client::vfs
