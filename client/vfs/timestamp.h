// Timestamp: a point in wall-clock time as inode attributes hold it.
//
// Whole seconds since 1970-01-01T00:00:00Z, floored (negative before it), and
// nanoseconds past that second. Every value the wire can carry is exact here
// (any 64-bit seconds count), so attributes read from a server and written
// back keep their times unchanged.
//
// Invariant: nanos() is in 0..999,999,999.
// Thread safety: a plain value.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

#include "common/time/clock.h"
#include "common/types/value_text.h"

namespace tamsel_client::vfs {

class Timestamp {
 public:
  static constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;
  static constexpr std::uint32_t MAX_NANOS = NANOS_PER_SECOND - 1;

  // The epoch.
  constexpr Timestamp() = default;

  // Nanoseconds above 999,999,999 are read as 999,999,999.
  [[nodiscard]] static constexpr Timestamp from_parts(std::int64_t seconds, std::uint32_t nanos) {
    return Timestamp(seconds, nanos > MAX_NANOS ? MAX_NANOS : nanos);
  }
  [[nodiscard]] static Timestamp from_system(kelvane_common::time::SystemTime time);
  // The wall clock now, read through kelvane_common::time::system_now().
  [[nodiscard]] static Timestamp now();

  [[nodiscard]] constexpr std::int64_t seconds() const { return seconds_; }
  [[nodiscard]] constexpr std::uint32_t nanos() const { return nanos_; }

  // The same point as a system-clock time; times beyond the clock's range
  // (about 1678 to 2262) saturate at its ends.
  [[nodiscard]] kelvane_common::time::SystemTime to_system() const;

  // `SystemTime { tv_sec: -1, tv_nsec: 500000000 }`
  [[nodiscard]] std::string debug_text() const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// Seconds (floored) and nanoseconds since the epoch, as the wire carries a
// time: half a second before the epoch is (-1, 500000000).
[[nodiscard]] constexpr std::pair<std::int64_t, std::uint32_t> time_to_int(Timestamp time) {
  return {time.seconds(), time.nanos()};
}
[[nodiscard]] std::pair<std::int64_t, std::uint32_t> time_to_int(kelvane_common::time::SystemTime time);

}  // namespace tamsel_client::vfs

