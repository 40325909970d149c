// Debug texts: the one way values of this project print themselves in logs
// and error messages.
//
// The forms follow one convention throughout:
//   - strings are quoted and escaped (`quoted`), byte strings that are meant
//     as text are read as UTF-8 with invalid sequences replaced by U+FFFD;
//   - records print as `Name { field: value, other: value }`, a record
//     without fields as `Name`;
//   - tuples as `Name(value, value)`;
//   - lists as `[a, b]`, byte lists as `[1, 2, 255]`;
//   - optional values as `Some(value)` or `None`;
//   - byte strings as `b"a\0\xff"`, pairs as `(a, b)`;
//   - points in wall-clock time as `SystemTime { tv_sec: S, tv_nsec: N }`,
//     points in monotonic time as `Instant { tv_sec: S, tv_nsec: N }`.
//
// Thread safety: pure functions and a value-type builder.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/clock.h"

namespace kelvane_common::debug {

// Replaces every invalid UTF-8 sequence by U+FFFD, as lossy decoders do
// (each maximal invalid subpart becomes one replacement character).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The text between double quotes with `"` and `\` escaped, \n \r \t \0 as
// escapes, other non-printable code points as \u{hex}; invalid UTF-8 is
// replaced first. A single quote is not escaped.
[[nodiscard]] std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// `[1, 2, 255]`
[[nodiscard]] std::string byte_list(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string byte_list(std::string_view bytes);

// `b"..."`: NUL, tab, line feed, carriage return, `"` and `\` escaped, other
// bytes outside 0x20..0x7E as \xNN, the rest as they are.
[[nodiscard]] std::string byte_string(std::string_view bytes);

// `(a, b)` for two already-formatted texts.
[[nodiscard]] std::string pair(std::string_view first, std::string_view second);

// `SystemTime { tv_sec: S, tv_nsec: N }`: seconds since 1970-01-01T00:00:00Z
// (floored, so negative before it) and nanoseconds in 0..999,999,999.
[[nodiscard]] std::string point_in_time(std::int64_t tv_sec, std::uint32_t tv_nsec);

// `Instant { tv_sec: S, tv_nsec: N }`: seconds (floored) and nanoseconds of
// the monotonic clock's reading.
[[nodiscard]] std::string instant(time::Instant at);

// `Some(text)` / `None` for an already-formatted inner text.
[[nodiscard]] std::string optional_text(const std::optional<std::string>& inner);

// Formats `Some(f(value))` or `None`.
template <typename T, typename F>
[[nodiscard]] std::string optional(const std::optional<T>& value, F&& format_inner) {
  if (!value) return "None";
  return "Some(" + std::string(format_inner(*value)) + ")";
}

// `[f(a), f(b)]`
template <typename Range, typename F>
[[nodiscard]] std::string list(const Range& items, F&& format_item) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += format_item(item);
  }
  out += "]";
  return out;
}

// Builds `Name { a: 1, b: "x" }`.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}

  // Appends a field whose value is already in its debug form.
  Record& field(std::string_view name, std::string_view debug_value);
  template <typename T>
    requires std::is_arithmetic_v<T>
  Record& field(std::string_view name, T value) {
    return field(name, std::string_view(fmt::format("{}", value)));
  }
  Record& field(std::string_view name, const std::string& debug_value) {
    return field(name, std::string_view(debug_value));
  }
  Record& field(std::string_view name, const char* debug_value) { return field(name, std::string_view(debug_value)); }

  [[nodiscard]] std::string finish() &&;
  [[nodiscard]] std::string finish() const&;

 private:
  std::string out_;
  bool has_fields_ = false;
};

// Builds `Name(a, b)`.
class Tuple {
 public:
  explicit Tuple(std::string_view name) : out_(name) {}
  Tuple& item(std::string_view debug_value);
  [[nodiscard]] std::string finish() const;

 private:
  std::string out_;
  bool has_items_ = false;
};

}  // namespace kelvane_common::debug
