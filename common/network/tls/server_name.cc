/*
 * Turns text into a ServerName holding either an IP address or a checked DNS name. Addresses are
 * tried first; anything else must be dot-separated labels within the DNS length limits, with one
 * trailing dot allowed.
 */
#include "common/network/tls/server_name.h"

#include <algorithm>

namespace kelvane_common::network::tls {
namespace {

constexpr std::size_t MAX_NAME_LENGTH = 253;
constexpr std::size_t MAX_LABEL_LENGTH = 63;

bool is_label_char(char c) {
  // Underscore is accepted besides letters, digits and hyphen.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > MAX_LABEL_LENGTH) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), is_label_char);
}

bool is_valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
  std::string_view last_label;
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    // Each dot ends a label, so a leading dot or ".." gives an empty label, which is rejected:
    // "a..b" fails on its middle label.
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_valid_label(label)) return false;
    last_label = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name whose last label is numeric would read as a malformed address.
  return !std::all_of(last_label.begin(), last_label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<ServerName> ServerName::parse(std::string_view text) {
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  // make_address accepts a scope suffix ("fe80::1%eth0"), which is no server name.
  if (!ec && text.find('%') == std::string_view::npos) return ServerName(address);

  std::string_view name = text;
  // Only one trailing dot is dropped: "server.test." gives "server.test", while "server.test.."
  // keeps an empty last label and fails.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!is_valid_dns_name(name)) return std::nullopt;
  return ServerName(std::string(name));
}

}  // namespace kelvane_common::network::tls
