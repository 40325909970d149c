// Opening the byte stream of one connection: an IPv4 TCP socket tuned for
// the file protocol, a dial to the server's address, and TLS over it when a
// server name is given.
//
// The socket: TCP_NODELAY before and after the connect, 2 MiB receive and
// send buffers, and on Linux a 30-second TCP user time-out and keep-alive
// probes after 15 s idle, every 5 s, 3 at most (a failure to set these is
// logged, not fatal). The socket is always IPv4, so an IPv6 address fails at
// the connect.
//
// Every failure is NetworkError::ConnectionFailed with a message naming the
// step. The stream and socket are closed on every error path.
//
// Threading: a coroutine; the returned stream runs on a new strand of
// `executor` (see AsyncStream).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/network/error.h"
#include "common/network/stream.h"
#include "common/network/tls/config.h"
#include "common/result.h"

namespace kelvane_common::network {

inline constexpr int SOCKET_BUFFER_SIZE = 2 * 1024 * 1024;
inline constexpr int TCP_USER_TIMEOUT_MS = 30000;
inline constexpr int TCP_KEEPALIVE_IDLE_SECONDS = 15;
inline constexpr int TCP_KEEPALIVE_INTERVAL_SECONDS = 5;
inline constexpr int TCP_KEEPALIVE_PROBES = 3;

struct OpenedStream {
  std::unique_ptr<AsyncStream> stream;  // plain TCP, or TLS over it
  // Read right after the connect; absent when the system could not tell.
  std::optional<asio::ip::tcp::endpoint> remote_address;
  std::optional<asio::ip::tcp::endpoint> local_address;
};

// Dials `address` and, with `tls_server_name`, runs the TLS handshake with
// `tls_config` verifying the server for that name. A server name without a
// configuration is a broken invariant (the two are configured together).
[[nodiscard]] asio::awaitable<Result<OpenedStream, NetworkError>> open_stream(
    asio::ip::tcp::endpoint address, std::optional<std::string> tls_server_name,
    std::shared_ptr<const tls::TlsClientConfig> tls_config, asio::any_io_executor executor);

// "127.0.0.1:8100", "[::1]:8100".
[[nodiscard]] std::string format_address(const asio::ip::tcp::endpoint& address);

// A system error in its debug form: `Os { code: 111, message: "Connection refused" }`.
[[nodiscard]] std::string error_code_debug(const std::error_code& error);

}  // namespace kelvane_common::network
