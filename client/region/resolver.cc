/*
 * Turns "host:port" texts into TCP endpoints. Literal IPv4 addresses and bracketed IPv6 addresses
 * are parsed directly. Anything else is split at the last colon, its port is checked, and it is
 * passed to a synchronous asio lookup on a private io_context.
 */
#include "client/region/resolver.h"

#include <asio/io_context.hpp>

#include <charconv>
#include <cstdint>

namespace tamsel_client::region {
namespace {

// Rejects an empty port, any character after the digits ("80x"), and values over 65535, which
// from_chars reports as out of range for uint16_t.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string> resolve_with_system(
    std::string_view address) {
  if (auto endpoint = parse_socket_address(address)) return std::vector{*endpoint};
  // Splitting at the last colon leaves any earlier colons inside the host.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return kelvane_common::fail(std::string("invalid socket address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // The port is checked here so that a bad one fails without a lookup; the lookup then receives
  // the port as text.
  if (!parse_port(port)) return kelvane_common::fail(std::string("invalid port value"));
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code error;
  auto results = resolver.resolve(std::string(host), std::string(port), error);
  if (error) return kelvane_common::fail(error.message());
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace

Resolver system_resolver() { return resolve_with_system; }

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::error_code error;
  // Only a bracketed host is read as IPv6; an unbracketed "::1" goes to the IPv4 parse and fails.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
    if (error) return std::nullopt;
    return asio::ip::tcp::endpoint(v6, *port);
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), error);
  if (error) return std::nullopt;
  return asio::ip::tcp::endpoint(v4, *port);
}

}  // namespace tamsel_client::region
