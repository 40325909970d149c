/*
 * Checks the debug-text forms against literal expected texts. The tests cover escaping and
 * replacement in quoted strings, one replacement for each maximal invalid UTF-8 subpart, the
 * record, tuple, list and option builders, and byte strings, pairs and the two time forms.
 */
#include "common/debug/debug_text.h"

#include <gtest/gtest.h>

namespace kelvane_common::debug {
namespace {

TEST(DebugText, QuotedEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"Server overloaded", R"("Server overloaded")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"it's", R"("it's")"},
      {std::string_view("t\tr\r\0z", 6), R"("t\tr\r\0z")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF" "end", "\"bad\xEF\xBF\xBD" "end\""},
      {"\xE2\x80\x8B", R"("\u{200b}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.out;
}

TEST(DebugText, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  // A truncated three-byte sequence is one replacement; a lone continuation byte another.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "x\x80"), "\xEF\xBF\xBD" "x\xEF\xBF\xBD");
  // Surrogates and overlong forms are invalid.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // C0 is never a valid lead byte, so C0 and AF each become one replacement.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A valid four-byte sequence passes through unchanged.
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(DebugText, RecordsTuplesListsOptions) {
  // Integer values go through the arithmetic template overload of field.
  EXPECT_EQ(Record("UnixUserV1").field("uid", 1000).field("gid", 1000).finish(), "UnixUserV1 { uid: 1000, gid: 1000 }");
  // No fields, so no braces.
  EXPECT_EQ(Record("Empty").finish(), "Empty");
  EXPECT_EQ(Tuple("FileOffset").item("5").finish(), "FileOffset(5)");
  std::vector<int> xs{1, 2};
  EXPECT_EQ(list(xs, [](int x) { return std::to_string(x); }), "[1, 2]");
  EXPECT_EQ(byte_list(std::string_view("\x01\xff", 2)), "[1, 255]");
  std::optional<int> some = 3, none;
  auto f = [](int x) { return std::to_string(x); };
  EXPECT_EQ(optional(some, f), "Some(3)");
  EXPECT_EQ(optional(none, f), "None");
}

TEST(DebugText, ByteStringsPairsAndTimes) {
  EXPECT_EQ(byte_string(std::string_view("a\0\xff", 3)), R"(b"a\0\xff")");
  // DEL and 0x1F take the \x form, while the single quote, the space and the tilde stay as they
  // are.
  EXPECT_EQ(byte_string("\t\r\n\"\\ ~\x7f\x1f'"), R"(b"\t\r\n\"\\ ~\x7f\x1f'")");
  EXPECT_EQ(byte_string(""), R"(b"")");
  EXPECT_EQ(pair("[1]", "None"), "([1], None)");
  // point_in_time prints exactly what it is given, negative seconds included.
  EXPECT_EQ(point_in_time(-1, 500000000), "SystemTime { tv_sec: -1, tv_nsec: 500000000 }");
  // Seconds are floored, so an instant before the clock's epoch keeps its
  // nanoseconds in 0..999,999,999.
  EXPECT_EQ(instant(time::Instant(std::chrono::nanoseconds(-1'500'000'000))),
            "Instant { tv_sec: -2, tv_nsec: 500000000 }");
  EXPECT_EQ(instant(time::Instant(std::chrono::nanoseconds(12'000'000'500))), "Instant { tv_sec: 12, tv_nsec: 500 }");
}

}  // namespace
}  // namespace kelvane_common::debug
