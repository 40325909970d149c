/*
 * Checks that every NetworkError kind gives its expected debug text through both debug_text and
 * the fmt formatter, and that only the first three kinds are retryable; also checks the display
 * text of the two id types.
 */
#include "common/network/error.h"

#include <gtest/gtest.h>

#include "common/network/ids.h"

namespace kelvane_common::network {
namespace {

// Payloads containing parentheses or quotes, or empty payloads, come out unchanged between the
// parentheses, with no escaping or quoting added.
TEST(NetworkError, DebugTextsAndRetryableKinds) {
  struct Case {
    NetworkError error;
    std::string_view text;
    bool retryable;
  } cases[] = {
      {NetworkError::connection_failed("abc"), "ConnectionFailed(abc)", true},
      {NetworkError::transfer_failed("a(b)"), "TransferFailed(a(b))", true},
      {NetworkError::connection_closed(), "ConnectionClosed", true},
      {NetworkError::initialization_error("x"), "InitializationError(x)", false},
      {NetworkError::input_error("\"q\""), "InputError(\"q\")", false},
      {NetworkError::internal_error("i"), "InternalError(i)", false},
      {NetworkError::no_such_location(""), "NoSuchLocation()", false},
      {NetworkError::unsupported_version("v"), "UnsupportedVersion(v)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug_text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.text;
  }
}

TEST(NetworkIds, DisplayTexts) {
  EXPECT_EQ(NetworkRequestId{0}.to_string(), "NetworkRequestId(0)");
  // The full 64-bit range prints in decimal, which is 20 digits at the maximum.
  EXPECT_EQ(NetworkRequestId{UINT64_MAX}.to_string(), "NetworkRequestId(18446744073709551615)");
  EXPECT_EQ(fmt::format("at {}", NetworkLocationId{3}), "at NetworkLocationId(3)");
}

}  // namespace
}  // namespace kelvane_common::network
