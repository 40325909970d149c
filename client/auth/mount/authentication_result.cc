/*
 * Builds the readable texts for authentication outcomes: debug renderings of a cached grant and of
 * a result, the sign-in method's name, and the message for each refusal code.
 * map_error_code_to_authentication_result calls authentication_method_text to name the method in
 * the code 1 message. AuthenticationResult::debug_text calls AuthenticationState::debug_text for
 * successes. Every refusal code maps to Permanent except 1000, which is Retryable.
 */
#include "client/auth/mount/authentication_result.h"

#include <fmt/format.h>

#include "client/auth/iam/sts_authenticator.h"
#include "common/debug/debug_text.h"
#include "common/network/open_stream.h"

namespace tamsel_client::auth::mount {

std::string AuthenticationState::debug_text() const {
  namespace debug = kelvane_common::debug;
  // The raw reply is reduced to its byte count so the grant's signature never reaches logs, and
  // each read endpoint renders through its own debug_text inside debug::list.
  return fmt::format(
      "AuthenticationState {{ read_endpoints: {}, raw_response: <redacted {} bytes>, endpoint: {}, file_system_id: {}, "
      "valid_until: {} }}",
      debug::list(read_endpoints, [](const EndpointInfo& info) { return info.debug_text(); }), raw_response.size(),
      kelvane_common::network::format_address(endpoint), file_system_id.to_string(), valid_until.to_string());
}

std::string AuthenticationResult::debug_text() const {
  switch (kind_) {
    case Kind::Success: return "Success(" + state().debug_text() + ")";
    case Kind::Permanent: return "Permanent(" + kelvane_common::debug::quoted(message()) + ")";
    case Kind::Retryable: return "Retryable(" + kelvane_common::debug::quoted(message()) + ")";
  }
  // Reached only if kind_ holds a value outside the three enumerators.
  return "Retryable";
}

std::string authentication_method_text(std::string_view strategy, const std::optional<std::string>& role) {
  if (strategy == "token") return "Token";
  // Matching is exact and case-sensitive; the role is appended only for "awssts" and ignored for
  // every other strategy.
  if (strategy == "awssts") return role ? "IAM role: " + *role : std::string("IAM");
  return std::string(strategy);
}

AuthenticationResult map_error_code_to_authentication_result(std::uint32_t error_code, std::string_view error,
                                                             std::string_view strategy,
                                                             const std::optional<std::string>& role) {
  switch (error_code) {
    case 0: return AuthenticationResult::permanent(std::string(error));
    case 1: {
      // The server's error text is dropped for this code, and the method appears twice, in the
      // summary and in the credentials hint.
      const std::string method = authentication_method_text(strategy, role);
      return AuthenticationResult::permanent(fmt::format(
          "Authentication failed. Either the file system does not exist, or you are not authorized to access it.\n\n"
          "Authentication method used: {}\n\nTo resolve this issue:\n\n"
          "- Verify that the file system ID or disk name is correct\n- Ensure that your {} credentials are valid\n"
          "- Check that you have been granted access to this file system\n\n"
          "For more information about disk authorization and user management, see the documentation: {}",
          method, method, iam::DISK_USERS_DOCUMENTATION_URL));
    }
    case 2:
      return AuthenticationResult::permanent(
          fmt::format("This file system is blocked from mounting. If you believe this is in error, contact Tamsel "
                      "support.\nError: {}",
                      error));
    case 1000: return AuthenticationResult::retryable(std::string(error));
    // Covers 3 through 999 and 1001 upward, still appending the server's text after the prompt.
    default:
      return AuthenticationResult::permanent(
          fmt::format("Unknown error. Are you using the latest version of Tamsel CLI?\nError: {}", error));
  }
}

}  // namespace tamsel_client::auth::mount
