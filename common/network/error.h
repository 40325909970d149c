// NetworkError: the one error type of the network transport.
//
// Eight kinds, in this order; the order is the kind's number. The first three
// (ConnectionFailed, TransferFailed, ConnectionClosed) are transport failures
// that a retry may cure; the other five end a request at once.
//
// The only text form is the debug text: the kind's name and the payload in
// parentheses exactly as stored (not quoted), or just "ConnectionClosed".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane_common::network {

class NetworkError {
 public:
  enum class Kind : std::uint8_t {
    ConnectionFailed = 0,
    TransferFailed = 1,
    ConnectionClosed = 2,
    InitializationError = 3,
    InputError = 4,
    InternalError = 5,
    NoSuchLocation = 6,
    UnsupportedVersion = 7,
  };

  static NetworkError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
  static NetworkError transfer_failed(std::string text) { return {Kind::TransferFailed, std::move(text)}; }
  static NetworkError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static NetworkError initialization_error(std::string text) { return {Kind::InitializationError, std::move(text)}; }
  static NetworkError input_error(std::string text) { return {Kind::InputError, std::move(text)}; }
  static NetworkError internal_error(std::string text) { return {Kind::InternalError, std::move(text)}; }
  static NetworkError no_such_location(std::string text) { return {Kind::NoSuchLocation, std::move(text)}; }
  static NetworkError unsupported_version(std::string text) { return {Kind::UnsupportedVersion, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload; empty for ConnectionClosed.
  [[nodiscard]] const std::string& text() const { return text_; }
  // ConnectionFailed, TransferFailed and ConnectionClosed.
  [[nodiscard]] bool is_retryable() const { return static_cast<std::uint8_t>(kind_) <= 2; }

  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const NetworkError&, const NetworkError&) = default;

 private:
  NetworkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

[[nodiscard]] std::string_view kind_name(NetworkError::Kind kind);

}  // namespace kelvane_common::network

template <>
struct fmt::formatter<kelvane_common::network::NetworkError> : fmt::formatter<std::string_view> {
  auto format(const kelvane_common::network::NetworkError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.debug_text(), ctx);
  }
};
