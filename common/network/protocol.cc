/*
 * Formats a TCP endpoint as host:port text, putting an IPv6 host in brackets so its colons stay
 * apart from the port's.
 */
#include "common/network/protocol.h"

#include <fmt/format.h>

namespace kelvane_common::network {

std::string address_text(const asio::ip::tcp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace kelvane_common::network
