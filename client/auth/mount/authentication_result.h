// AuthenticationState: the mount server's grant as the client caches it, and
// AuthenticationResult: the outcome of one exchange with the mount server.
//
// A state holds the control endpoint (network location 0), the read
// endpoints (locations 1 and up, in the refresh's sort order), the disk's
// identifier, the reply line exactly as read (the proof of access presented
// to every file server) and the instant until which it may be served.
// Copies are deep. The raw reply carries the grant's signature, so the debug
// text shows only its length.
//
// A result is Success (with the new state), Permanent (retrying cannot help)
// or Retryable, the failures with a message for people.
//
// Thread safety: value types.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/auth/mount/datetime.h"
#include "client/auth/mount/endpoint_data.h"
#include "common/types/file_system_id.h"

namespace tamsel_client::auth::mount {

struct AuthenticationState {
  std::vector<EndpointInfo> read_endpoints;
  std::string raw_response;  // the reply line with its line feed; secret
  asio::ip::tcp::endpoint endpoint;
  kelvane_common::types::FileSystemId file_system_id;
  UtcDateTime valid_until;

  // `AuthenticationState { endpoint: 10.0.0.5:9000, ..., raw_response: <redacted 412 bytes> }`
  [[nodiscard]] std::string debug_text() const;
};

class AuthenticationResult {
 public:
  enum class Kind { Success, Permanent, Retryable };

  static AuthenticationResult success(AuthenticationState state) { return AuthenticationResult(std::move(state)); }
  static AuthenticationResult permanent(std::string message) { return {Kind::Permanent, std::move(message)}; }
  static AuthenticationResult retryable(std::string message) { return {Kind::Retryable, std::move(message)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Only for Success.
  [[nodiscard]] const AuthenticationState& state() const& { return std::get<AuthenticationState>(value_); }
  [[nodiscard]] AuthenticationState&& state() && { return std::get<AuthenticationState>(std::move(value_)); }
  // Only for Permanent and Retryable.
  [[nodiscard]] const std::string& message() const { return std::get<std::string>(value_); }

  // `Success(AuthenticationState { .. })`, `Permanent("...")`, `Retryable("...")`
  [[nodiscard]] std::string debug_text() const;

 private:
  explicit AuthenticationResult(AuthenticationState state) : kind_(Kind::Success), value_(std::move(state)) {}
  AuthenticationResult(Kind kind, std::string message) : kind_(kind), value_(std::move(message)) {}

  Kind kind_;
  std::variant<AuthenticationState, std::string> value_;
};

// The method named in refusal messages: "Token" for "token", "IAM role: <role>"
// or "IAM" for "awssts", any other strategy text unchanged.
[[nodiscard]] std::string authentication_method_text(std::string_view strategy, const std::optional<std::string>& role);

// A refusal's result: codes 0, 1, 2 and any other value are Permanent, 1000
// is Retryable; never Success.
[[nodiscard]] AuthenticationResult map_error_code_to_authentication_result(std::uint32_t error_code,
                                                                           std::string_view error,
                                                                           std::string_view strategy,
                                                                           const std::optional<std::string>& role);

}  // namespace tamsel_client::auth::mount
