/*
 * Tests that the captured stack text starts at frame #0 and has at least a second frame. Also
 * tests that render_frame demangles symbols in single backtrace_symbols() lines.
 */
#include "client/filesystem_status/backtrace.h"

#include <gtest/gtest.h>

namespace tamsel_client::filesystem_status {
namespace {

TEST(Backtrace, CapturesSeveralFramesAsText) {
  std::string text = capture_backtrace();
  ASSERT_FALSE(text.empty());
  // rfind with start position 0 can only match at index 0, so this checks that the very first line
  // is frame #0.
  EXPECT_EQ(text.rfind("  #0 ", 0), 0u) << text;
  EXPECT_NE(text.find("\n  #1 "), std::string::npos) << text;
}

TEST(Backtrace, DemanglesSymbols) {
  struct Case {
    std::string_view line;
    std::string_view rendered;
  } cases[] = {
      {"./prog(_ZN3foo3barEv+0x12) [0x4005f3]", "foo::bar()+0x12 [0x4005f3]"},
      {"/lib/libc.so.6(__libc_start_main+0xea) [0x7f00]", "__libc_start_main+0xea [0x7f00]"},
      {"./prog(+0x1234) [0x5555]", "./prog(+0x1234) [0x5555]"},
      {"./prog() [0x5555]", "./prog() [0x5555]"},
      {"3   prog   0x0000000100003f2c _ZN3foo3barEv + 28", "3   prog   0x0000000100003f2c foo::bar() + 28"},
      {"garbage", "garbage"},
  };
  // Each table row is a whole line. A mangled symbol in parentheses is shown demangled, and a
  // plain C name keeps its text; both drop the object file. A line without a symbol, a
  // space-separated line and a line that cannot be parsed keep everything except the demangled
  // symbol.
  for (const auto& c : cases) EXPECT_EQ(detail::render_frame(c.line), c.rendered);
}

}  // namespace
}  // namespace tamsel_client::filesystem_status
