/*
 * Converts between UtcDateTime's epoch seconds and nanoseconds and calendar fields, and parses RFC
 * 3339 text into a UTC instant plus its written offset. days_from_civil and civil_from_days map
 * dates to day counts and back on a March-based year. Reader walks the text one fixed-width field
 * at a time and supplies the failure texts. parse_rfc3339 checks syntax field by field, then value
 * ranges, then converts the local time to UTC. to_string formats with the shortest of three
 * fraction widths.
 */
#include "client/auth/mount/datetime.h"

#include <fmt/format.h>

#include "common/error/broken_invariant.h"

namespace tamsel_client::auth::mount {
namespace {

using kelvane_common::fail;

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 13 and 14 of the previous year, so a leap day falls at
  // the end of a year.
  y -= m <= 2;
  // Floor division into 400-year eras, so negative years land in the era below zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March; for example, m=1 and d=1 gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. Tracing 1970-01-01 gives y=1969, era=4,
  // yoe=369, doe=135080, and 584388+135080-719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil: it shifts to 0000-03-01, splits into eras, then undoes the
// March-based year.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Subtracts the leap days within the era so that yoe lands in 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following civil year.
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12, since the array is indexed by month-1; parse_rfc3339 checks the month
  // before calling this.
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// A cursor over the text with the date parser's failure texts.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return at_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[at_]; }
  void skip() { ++at_; }

  // Exactly `digits` decimal digits.
  kelvane_common::Result<unsigned, std::string> number(int digits) {
    unsigned value = 0;
    for (int i = 0; i < digits; ++i) {
      if (at_end()) return fail(std::string("premature end of input"));
      char c = text_[at_];
      if (c < '0' || c > '9') return fail(std::string("input contains invalid characters"));
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++at_;
    }
    return value;
  }

  // Consumes exactly one character, which must be one of choices.
  kelvane_common::Result<void, std::string> expect(std::string_view choices) {
    if (at_end()) return fail(std::string("premature end of input"));
    if (choices.find(text_[at_]) == std::string_view::npos) return fail(std::string("input contains invalid characters"));
    ++at_;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

UtcDateTime::UtcDateTime(std::int64_t seconds, std::uint32_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {
  KELVANE_ENSURE(nanoseconds < NANOS_PER_SECOND, "UtcDateTime nanoseconds out of range: {}", nanoseconds);
}

// Floors toward negative infinity. For example, -1 ns becomes seconds -1 and nanoseconds
// 999999999, keeping nanoseconds in range.
UtcDateTime UtcDateTime::from_system_time(kelvane_common::time::SystemTime time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / NANOS_PER_SECOND;
  std::int64_t rest = nanos % NANOS_PER_SECOND;
  if (rest < 0) {
    rest += NANOS_PER_SECOND;
    --seconds;
  }
  return UtcDateTime(seconds, static_cast<std::uint32_t>(rest));
}

UtcDateTime UtcDateTime::now() { return from_system_time(kelvane_common::time::system_now()); }

// Treats by.count() as nanoseconds. With % and / truncating toward zero, 0.9 s plus 0.2 s carries
// to seconds+1 and 0.1 s. A nanosecond part of 0.1 s minus 0.3 s borrows to seconds-1 and 0.8 s.
UtcDateTime UtcDateTime::plus(kelvane_common::time::Duration by) const {
  std::int64_t nanos = static_cast<std::int64_t>(nanoseconds_) + by.count() % NANOS_PER_SECOND;
  std::int64_t seconds = seconds_ + by.count() / NANOS_PER_SECOND;
  if (nanos < 0) {
    nanos += NANOS_PER_SECOND;
    --seconds;
  } else if (nanos >= NANOS_PER_SECOND) {
    nanos -= NANOS_PER_SECOND;
    ++seconds;
  }
  return UtcDateTime(seconds, static_cast<std::uint32_t>(nanos));
}

std::string UtcDateTime::to_string() const {
  // Floored split into days and seconds of day; -1 gives day -1 and 86399, that is
  // "1969-12-31T23:59:59Z".
  std::int64_t days = seconds_ / 86400;
  std::int64_t of_day = seconds_ % 86400;
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  Civil date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, of_day / 3600,
                                of_day / 60 % 60, of_day % 60);
  // Uses the shortest exact width: 250000000 ns gives ".250", 1000 ns gives ".000001", and 1500 ns
  // gives ".000001500".
  if (nanoseconds_ != 0) {
    if (nanoseconds_ % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanoseconds_ / 1'000'000);
    } else if (nanoseconds_ % 1000 == 0) {
      out += fmt::format(".{:06}", nanoseconds_ / 1000);
    } else {
      out += fmt::format(".{:09}", nanoseconds_);
    }
  }
  out += 'Z';
  return out;
}

// Each step returns the first failure it meets, so a syntax error is reported before any range
// problem.
kelvane_common::Result<ParsedDateTime, std::string> parse_rfc3339(std::string_view text) {
  Reader in(text);
  auto year = in.number(4);
  if (!year) return fail(year.error());
  if (auto r = in.expect("-"); !r) return fail(r.error());
  auto month = in.number(2);
  if (!month) return fail(month.error());
  if (auto r = in.expect("-"); !r) return fail(r.error());
  auto day = in.number(2);
  if (!day) return fail(day.error());
  // The date and time may be separated by "T", "t" or a space.
  if (auto r = in.expect("Tt "); !r) return fail(r.error());
  auto hour = in.number(2);
  if (!hour) return fail(hour.error());
  if (auto r = in.expect(":"); !r) return fail(r.error());
  auto minute = in.number(2);
  if (!minute) return fail(minute.error());
  if (auto r = in.expect(":"); !r) return fail(r.error());
  auto second = in.number(2);
  if (!second) return fail(second.error());

  std::uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.skip();
    int digits = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits past the ninth are read and dropped.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++digits;
      in.skip();
    }
    // A '.' with no digits after it fails; the text depends on whether the input ended there.
    if (digits == 0) {
      return fail(std::string(in.at_end() ? "premature end of input" : "input contains invalid characters"));
    }
    // Scales to nanoseconds; ".25" gives 25 * 10^7 = 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  std::int32_t offset = 0;
  // A zone is mandatory: "Z", "z" or a signed offset.
  if (in.at_end()) return fail(std::string("premature end of input"));
  char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.skip();
  } else if (zone == '+' || zone == '-') {
    in.skip();
    auto offset_hours = in.number(2);
    if (!offset_hours) return fail(offset_hours.error());
    if (auto r = in.expect(":"); !r) return fail(r.error());
    auto offset_minutes = in.number(2);
    if (!offset_minutes) return fail(offset_minutes.error());
    if (*offset_hours > 23 || *offset_minutes > 59) return fail(std::string("input is out of range"));
    // For example, "+05:30" gives 19800 seconds, and a "-" sign negates it.
    offset = static_cast<std::int32_t>(*offset_hours * 3600 + *offset_minutes * 60);
    if (zone == '-') offset = -offset;
  } else {
    return fail(std::string("input contains invalid characters"));
  }
  if (!in.at_end()) return fail(std::string("trailing input"));

  // The month is checked before days_in_month is called, which keeps that lookup in range.
  // February 29 passes only in leap years, and a second of 60 is rejected.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return fail(std::string("input is out of range"));
  }
  // Subtracting the offset turns local time into UTC: "2030-01-01T05:30:00+05:30" becomes
  // 2030-01-01T00:00:00Z, with offset 19800 kept.
  std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return ParsedDateTime{UtcDateTime(seconds, nanos), offset};
}

}  // namespace tamsel_client::auth::mount
