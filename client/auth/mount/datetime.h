// UtcDateTime: a date and time in UTC with nanosecond resolution, as the
// mount server writes grant expiries.
//
// Held as whole seconds since the Unix epoch (signed) and nanoseconds within
// the second, so the full RFC 3339 range (years 0000 to 9999) fits without
// overflow. Ordered by instant.
//
// `parse_rfc3339` reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"
// ("t", " " and "z" accepted too) and keeps the offset apart, so the caller
// can insist on UTC. Its failure texts describe the problem the way a date
// parser does: "input contains invalid characters", "premature end of input",
// "input is out of range", "trailing input".
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::mount {

class UtcDateTime {
 public:
  constexpr UtcDateTime() = default;
  // `nanoseconds` must be below 1e9 (a broken invariant otherwise).
  UtcDateTime(std::int64_t seconds, std::uint32_t nanoseconds);

  [[nodiscard]] static UtcDateTime from_system_time(kelvane_common::time::SystemTime time);
  // The current wall-clock time (the fake clock's in tests).
  [[nodiscard]] static UtcDateTime now();

  [[nodiscard]] std::int64_t seconds() const { return seconds_; }
  [[nodiscard]] std::uint32_t nanoseconds() const { return nanoseconds_; }

  // This instant moved by `by` (which may be negative).
  [[nodiscard]] UtcDateTime plus(kelvane_common::time::Duration by) const;

  // ISO 8601 in UTC: "2030-01-01T00:00:00Z", "2030-01-01T00:00:00.250Z";
  // fractional seconds only when not zero, in 3, 6 or 9 digits.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_text() const { return to_string(); }

  friend constexpr auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanoseconds_ = 0;
};

struct ParsedDateTime {
  UtcDateTime instant;         // already converted to UTC
  std::int32_t offset_seconds;  // the written offset; 0 for Z, +00:00 and -00:00
};

[[nodiscard]] kelvane_common::Result<ParsedDateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace tamsel_client::auth::mount
