// ServerName: the name a TLS connection verifies the server's certificate
// against: a DNS name or an IP address.
//
// Parsing accepts an IPv4 or IPv6 address literal, or a DNS name of at most
// 253 characters (one trailing dot allowed) whose labels are 1 to 63
// characters of letters, digits, hyphens and underscores, neither starting
// nor ending with a hyphen, and whose last label is not all digits. Anything
// else (an empty text, a wildcard, a bracketed address, a host with a port)
// is refused.
//
// Thread safety: a plain value.
#pragma once

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvane_common::network::tls {

class ServerName {
 public:
  [[nodiscard]] static std::optional<ServerName> parse(std::string_view text);

  [[nodiscard]] bool is_ip_address() const { return std::holds_alternative<asio::ip::address>(name_); }
  // The DNS name without a trailing dot; only for a DNS name.
  [[nodiscard]] const std::string& dns_name() const { return std::get<std::string>(name_); }
  // Only for an IP address.
  [[nodiscard]] const asio::ip::address& ip_address() const { return std::get<asio::ip::address>(name_); }

 private:
  explicit ServerName(std::variant<std::string, asio::ip::address> name) : name_(std::move(name)) {}

  std::variant<std::string, asio::ip::address> name_;
};

}  // namespace kelvane_common::network::tls
