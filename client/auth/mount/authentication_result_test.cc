/*
 * Checks that each refusal code maps to the expected kind and exact message, and that a success's
 * debug text hides the raw reply while showing every other field. failed_text rebuilds the code 1
 * message on its own, so any change to that wording must be made in both places.
 */
#include "client/auth/mount/authentication_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/auth/iam/sts_authenticator.h"

namespace tamsel_client::auth::mount {
namespace {

using Kind = AuthenticationResult::Kind;

// Mirrors the format string in map_error_code_to_authentication_result, inserting the method into
// both the summary and the credentials hint.
std::string failed_text(const std::string& method) {
  return "Authentication failed. Either the file system does not exist, or you are not authorized to access it.\n\n"
         "Authentication method used: " +
         method +
         "\n\nTo resolve this issue:\n\n- Verify that the file system ID or disk name is correct\n- Ensure that your " +
         method +
         " credentials are valid\n- Check that you have been granted access to this file system\n\n"
         "For more information about disk authorization and user management, see the documentation: " +
         std::string(iam::DISK_USERS_DOCUMENTATION_URL);
}

TEST(MapErrorCode, EveryCodeHasAResult) {
  const std::string unknown = "Unknown error. Are you using the latest version of Tamsel CLI?\nError: ";
  const std::string blocked =
      "This file system is blocked from mounting. If you believe this is in error, contact Tamsel support.\nError: ";
  struct Case {
    std::uint32_t code;
    std::string error, strategy;
    std::optional<std::string> role;
    Kind kind;
    std::string message;
  };
  // The rows cover the boundaries around each known code: 3, 999 and 1001 sit next to 2 and 1000,
  // and 4294967295 is the largest std::uint32_t. Empty error text still yields the fixed prefix.
  for (const Case& c : std::vector<Case>{
           {1000, "busy", "token", std::nullopt, Kind::Retryable, "busy"},
           {0, "", "token", std::nullopt, Kind::Permanent, ""},
           {0, "no such disk", "token", std::nullopt, Kind::Permanent, "no such disk"},
           {1, "x", "token", std::nullopt, Kind::Permanent, failed_text("Token")},
           {1, "x", "awssts", "reader", Kind::Permanent, failed_text("IAM role: reader")},
           {1, "x", "awssts", std::nullopt, Kind::Permanent, failed_text("IAM")},
           {1, "x", "kerberos", "ignored", Kind::Permanent, failed_text("kerberos")},
           {2, "", "token", std::nullopt, Kind::Permanent, blocked},
           {2, "abuse", "token", std::nullopt, Kind::Permanent, blocked + "abuse"},
           {3, "e", "token", std::nullopt, Kind::Permanent, unknown + "e"},
           {999, "e", "token", std::nullopt, Kind::Permanent, unknown + "e"},
           {1001, "e", "token", std::nullopt, Kind::Permanent, unknown + "e"},
           {4294967295u, "", "token", std::nullopt, Kind::Permanent, unknown},
       }) {
    auto result = map_error_code_to_authentication_result(c.code, c.error, c.strategy, c.role);
    // Streaming the code labels which row failed.
    EXPECT_EQ(result.kind(), c.kind) << c.code;
    // message() is valid here because no row expects Success.
    EXPECT_EQ(result.message(), c.message) << c.code;
  }
}

TEST(AuthenticationState, DebugTextHidesTheRawReply) {
  AuthenticationState state;
  // The reply is 26 characters of JSON plus the line feed, giving the 27 bytes in the expected
  // text.
  state.raw_response = R"({"Signature":"sig-secret"})"
                       "\n";
  state.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 9000);
  state.file_system_id = kelvane_common::types::FileSystemId(0xff);
  // 1893456000 seconds with 250,000,000 nanoseconds renders as 2030-01-01T00:00:00.250Z, with
  // milliseconds.
  state.valid_until = UtcDateTime(1893456000, 250'000'000);
  state.read_endpoints = {{"10.0.0.7", "9001", "r.example"}};
  // Changing the copy's endpoint and then checking the original shows that copying the state is
  // deep.
  auto copy = state;
  copy.read_endpoints[0].endpoint = "changed";
  EXPECT_EQ(state.read_endpoints[0].endpoint, "10.0.0.7");
  std::string text = AuthenticationResult::success(state).debug_text();
  // Searching directly for the secret keeps this check meaningful even if the full expected string
  // changes.
  EXPECT_EQ(text.find("sig-secret"), std::string::npos);
  EXPECT_EQ(text,
            "Success(AuthenticationState { read_endpoints: [EndpointInfo { endpoint: \"10.0.0.7\", endpoint_port: "
            "\"9001\", endpoint_server_name: \"r.example\" }], raw_response: <redacted 27 bytes>, endpoint: "
            "10.0.0.5:9000, file_system_id: dsk-00000000000000ff, valid_until: 2030-01-01T00:00:00.250Z })");
}

}  // namespace
}  // namespace tamsel_client::auth::mount
