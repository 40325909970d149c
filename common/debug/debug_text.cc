/*
 * Implements the debug-text forms. One UTF-8 decoder, which reports each invalid sequence together
 * with the length to skip, drives both lossy_utf8 and append_quoted; they copy or escape each code
 * point and write the replacement text for each invalid subpart. The byte-string, byte-list, pair
 * and time forms format bytes and numbers directly. Record and Tuple collect their text in a
 * string, and a flag decides the opening separator and whether a closing bracket is added.
 */
#include "common/debug/debug_text.h"

namespace kelvane_common::debug {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at `i`. Returns its length and code point, or
// the length of the maximal invalid subpart (at least 1) and -1.
std::pair<std::size_t, std::int32_t> decode_one(std::string_view s, std::size_t i) {
  // Reads bytes as unsigned, so that values above 0x7F compare correctly against the lead-byte
  // ranges.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {1, b0};
  std::size_t need;
  std::int32_t cp;
  // The allowed range for the second byte only; every later continuation byte takes 0x80..0xBF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // Lead bytes 0xC0 and 0xC1 fall to the final else, so overlong two-byte forms are rejected at
  // their first byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Narrowing the second byte rejects overlong forms after 0xE0 and surrogates after 0xED. For
    // example, ED A0 80 fails at A0 with length 1; A0 and 80 then each fail alone, giving three
    // replacements.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // The floor after F0 rejects overlong four-byte forms, and the ceiling after F4 rejects code
    // points above 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, -1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // Running out of input, or meeting a byte outside the range, returns k: the lead byte plus the
    // valid continuations so far, taken as one invalid subpart. For E2 82 'x' that is 2, and 'x'
    // is then decoded afresh.
    if (i + k >= s.size()) return {k, -1};
    std::uint8_t b = byte(i + k);
    std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {k, -1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, cp};
}

// Writes the shortest UTF-8 form; in this file it only receives code points that decode_one
// accepted.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Code points written as \u{..}: controls, format and separator characters
// that do not show, and the non-characters.
bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;
  if (cp == 0xAD) return false;  // soft hyphen
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane, those whose low 16 bits are FFFE or FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Everything from 0xF0000 up is escaped.
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Valid input is copied through unchanged, so its size is a fitting first reservation.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto [len, cp] = decode_one(bytes, i);
    if (cp < 0) {
      out += REPLACEMENT;
    } else {
      // Copies the original bytes of a valid sequence rather than encoding the code point again.
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto [len, cp] = decode_one(text, i);
    // Advances before the switch, so each `continue` moves on to the next sequence.
    i += len;
    if (cp < 0) {
      out += REPLACEMENT;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_printable(static_cast<std::uint32_t>(cp))) {
      append_utf8(out, static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\u{{{:x}}}", cp);
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", bytes[i]);
  }
  out += "]";
  return out;
}

std::string byte_list(std::string_view bytes) {
  return byte_list(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string byte_string(std::string_view bytes) {
  std::string out = "b\"";
  out.reserve(bytes.size() + 3);
  for (char c : bytes) {
    auto b = static_cast<std::uint8_t>(c);
    switch (b) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    // DEL (0x7F) lies above 0x7E, so it is written as \x7f.
    if (b < 0x20 || b > 0x7E) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string pair(std::string_view first, std::string_view second) {
  return fmt::format("({}, {})", first, second);
}

std::string point_in_time(std::int64_t tv_sec, std::uint32_t tv_nsec) {
  return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", tv_sec, tv_nsec);
}

std::string instant(time::Instant at) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  auto seconds = nanos / 1'000'000'000;
  auto rest = nanos % 1'000'000'000;
  // Division truncates toward zero, so a negative reading moves down one second and its remainder
  // up. For example, -1,500,000,000 ns first gives -1 s and -500,000,000, which becomes -2 s and
  // 500,000,000.
  if (rest < 0) {
    rest += 1'000'000'000;
    seconds -= 1;
  }
  return Record("Instant").field("tv_sec", seconds).field("tv_nsec", rest).finish();
}

std::string optional_text(const std::optional<std::string>& inner) {
  // The inner text is placed as it is, without quoting.
  return inner ? "Some(" + *inner + ")" : "None";
}

Record& Record::field(std::string_view name, std::string_view debug_value) {
  // The first field opens the braces, and each later field adds a comma.
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
  out_ += debug_value;
  return *this;
}

std::string Record::finish() && {
  // A record without fields is just its name; an rvalue builder hands over its string.
  if (has_fields_) out_ += " }";
  return std::move(out_);
}

// On an lvalue the builder is left unchanged, so more fields can still be added and finish called
// again.
std::string Record::finish() const& { return has_fields_ ? out_ + " }" : out_; }

Tuple& Tuple::item(std::string_view debug_value) {
  out_ += has_items_ ? ", " : "(";
  has_items_ = true;
  out_ += debug_value;
  return *this;
}

// A tuple without items prints only its name, without parentheses.
std::string Tuple::finish() const { return has_items_ ? out_ + ")" : out_; }

}  // namespace kelvane_common::debug
