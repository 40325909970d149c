// Resolver: turns a "host:port" address text into socket addresses.
//
// The system resolver first reads the text as a socket address ("10.1.2.3:8100",
// "[::1]:8100"), which needs no lookup; otherwise it splits host and port at the
// last colon and asks the operating system, blocking the calling thread. The
// addresses come back in the resolver's order; an empty list is a success.
//
// The region and the mount-server connection take a Resolver so that tests
// name hosts without touching DNS.
//
// Thread safety: the system resolver is safe from any thread; it blocks, so
// asynchronous code calls it on the blocking pool.
#pragma once

#include <asio/ip/tcp.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tamsel_client::region {

// The failure text is the system's (or "invalid socket address" /
// "invalid port value" for a text the lookup cannot even split).
using Resolver =
    std::function<kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string>(std::string_view address)>;

[[nodiscard]] Resolver system_resolver();

// "10.1.2.3:8100" or "[::1]:8100" as a socket address; absent for anything
// else (a host name, a missing or bad port).
[[nodiscard]] std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace tamsel_client::region
