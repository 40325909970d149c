/*
 * Opens one client connection: creates an IPv4 TCP socket on a new strand of the given executor,
 * sets no-delay and buffer sizes, dials under a five-second deadline, sets no-delay again and, on
 * Linux, tunes keep-alive. It then returns the plain stream or, when a server name is given, a TLS
 * stream after the handshake. Each dial records a duration histogram and an attempt counter
 * labeled by outcome, and each handshake records its own duration histogram. Every failure returns
 * a ConnectionFailed error whose text names the failed step. The helper formatters here also give
 * addresses and system errors their text forms.
 */
#include "common/network/open_stream.h"

#include <asio/experimental/deferred.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/async/race.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/network/tcp_stream.h"
#include "common/network/tls/server_name.h"
#include "common/network/tls/tls_stream.h"
#include "common/time/clock.h"

namespace kelvane_common::network {
namespace {

// Used both as the log target and as the metric metadata, so the metric tests check this string as
// the target.
constexpr std::string_view LOG_TARGET = "kelvane_common::network::client";

constexpr metrics::Metadata METRICS_METADATA{LOG_TARGET, LOG_TARGET, log::Level::Info};
// Also spelled out as "5 seconds" in the time-out message below; the two must change together.
constexpr std::chrono::seconds DIAL_TIME_LIMIT{5};

using OpenResult = Result<OpenedStream, NetworkError>;

// Measured with the project clock, so a fake clock gives exact figures.
double micros_since(time::Instant start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(time::now() - start).count());
}

#ifdef __linux__
// "ENOPROTOOPT: Protocol not available".
std::string errno_text(int err) {
  // strerrorname_np gives the symbolic errno name and may return null for an unknown value, in
  // which case the number is printed instead.
  const char* name = strerrorname_np(err);
  return fmt::format("{}: {}", name != nullptr ? name : std::to_string(err), std::strerror(err));
}

// Returns 0 or the errno of the failure.
int set_int_option(int fd, int level, int option, int value) {
  // Reads errno right after the failed call, before anything else can overwrite it.
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0 ? 0 : errno;
}

void tune_keepalive(int fd, const std::string& address) {
  // A failed user time-out is only logged, and setup continues.
  if (int err = set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, TCP_USER_TIMEOUT_MS)) {
    KELVANE_LOG_WARN(LOG_TARGET, "Failed to set TCP_USER_TIMEOUT on connection to {}: {}", address, errno_text(err));
  }
  // Without keep-alive enabled, the idle, interval and probe settings would have no effect, so a
  // failure here skips them.
  if (int err = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) {
    KELVANE_LOG_WARN(LOG_TARGET, "Failed to enable SO_KEEPALIVE on connection to {}: {}", address, errno_text(err));
    return;
  }
  // Best effort: the connection works without them.
  (void)set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPALIVE_IDLE_SECONDS);
  (void)set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPALIVE_INTERVAL_SECONDS);
  (void)set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPALIVE_PROBES);
}
#endif

// One dial: its time under `result` and one attempt counted under `outcome`.
void record_dial(time::Instant start, std::string_view result) {
  // Registered on every call with the result label, so "ok", "refused", "timeout" and "other" each
  // get their own histogram.
  metrics::register_histogram("client.network.tcp_dial_us", {{"result", std::string(result)}}, METRICS_METADATA)
      .record(micros_since(start));
  // The counter collapses every result other than "ok" into "fail".
  metrics::register_counter("client.network.connection_attempts_total",
                            {{"outcome", result == "ok" ? "ok" : "fail"}}, METRICS_METADATA)
      .increment(1);
}

void record_handshake(time::Instant start, bool ok) {
  metrics::register_histogram("client.network.tls_handshake_us", {{"result", ok ? "ok" : "fail"}}, METRICS_METADATA)
      .record(micros_since(start));
}

std::string_view dial_error_label(const std::error_code& error) {
  // Anything other than refusal or time-out, such as a wrong address family, falls into "other".
  if (error == asio::error::connection_refused) return "refused";
  if (error == asio::error::timed_out) return "timeout";
  return "other";
}

std::optional<asio::ip::tcp::endpoint> endpoint_or_none(const asio::ip::tcp::socket& socket, bool remote) {
  std::error_code ec;
  // An error while reading the endpoint is swallowed and becomes an absent address.
  auto endpoint = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

}  // namespace

std::string format_address(const asio::ip::tcp::endpoint& address) {
  // IPv6 addresses are bracketed so the port separator stays unambiguous, as in "[::1]:8100".
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::string error_code_debug(const std::error_code& error) {
  // The system category, the generic category and Asio's system category all print as an Os record
  // with the raw code; any other category also shows its name.
  if (error.category() == std::system_category() || error.category() == std::generic_category() ||
      error.category() == asio::error::get_system_category()) {
    return debug::Record("Os").field("code", error.value()).field("message", debug::quoted(error.message())).finish();
  }
  return debug::Record("Error")
      .field("category", debug::quoted(error.category().name()))
      .field("code", error.value())
      .field("message", debug::quoted(error.message()))
      .finish();
}

asio::awaitable<OpenResult> open_stream(asio::ip::tcp::endpoint address, std::optional<std::string> tls_server_name,
                                        std::shared_ptr<const tls::TlsClientConfig> tls_config,
                                        asio::any_io_executor executor) {
  const std::string address_text = format_address(address);
  KELVANE_LOG_TRACE(LOG_TARGET, "Opening connection to {}", address_text);

  // The socket, and so the returned stream, runs on a fresh strand of the caller's executor.
  asio::ip::tcp::socket socket(asio::make_strand(executor));
  std::error_code ec;
  // Always IPv4, whatever family the address has.
  socket.open(asio::ip::tcp::v4(), ec);
  if (ec) {
    co_return fail(NetworkError::connection_failed(fmt::format("Failed to create TCP socket: {}", error_code_debug(ec))));
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    co_return fail(NetworkError::connection_failed(
        fmt::format("Failed to set TCP_NODELAY on socket: {}", error_code_debug(ec))));
  }
  socket.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_SIZE), ec);
  if (ec) {
    co_return fail(NetworkError::connection_failed(
        fmt::format("Failed to set recv buffer size on socket: {}", error_code_debug(ec))));
  }
  socket.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_SIZE), ec);
  if (ec) {
    co_return fail(NetworkError::connection_failed(
        fmt::format("Failed to set send buffer size on socket: {}", error_code_debug(ec))));
  }

  // The time limit covers the TCP connect only; the TLS handshake has none.
  const time::Instant dial_start = time::now();
  // Races the connect against the deadline; a_first() means the deadline won, and otherwise b
  // holds the connect's completion arguments.
  auto dial = co_await async::race_deadline(dial_start + DIAL_TIME_LIMIT,
                                            socket.async_connect(address, asio::experimental::deferred));
  if (dial.a_first()) {
    record_dial(dial_start, "timeout");
    co_return fail(NetworkError::connection_failed(
        fmt::format("Connection to {} timed out after 5 seconds", address_text)));
  }
  // The first completion argument of async_connect is its error code.
  const std::error_code connect_error = std::get<0>(dial.b);
  if (connect_error) {
    record_dial(dial_start, dial_error_label(connect_error));
    co_return fail(NetworkError::connection_failed(
        fmt::format("Failed to connect to {}: {}", address_text, error_code_debug(connect_error))));
  }
  record_dial(dial_start, "ok");

  // No-delay is set again after the connect; a failure here is fatal like the earlier ones.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    co_return fail(NetworkError::connection_failed(
        fmt::format("Failed to set TCP_NODELAY on connection to {}: {}", address_text, error_code_debug(ec))));
  }
#ifdef __linux__
  tune_keepalive(socket.native_handle(), address_text);
#endif
  // Endpoints are read now, while the socket is still in hand, because the socket is moved into
  // the stream below.
  OpenedStream opened{nullptr, endpoint_or_none(socket, true), endpoint_or_none(socket, false)};

  // No server name means plain TCP, with no handshake metric.
  if (!tls_server_name) {
    opened.stream = std::make_unique<TcpStream>(std::move(socket));
    co_return opened;
  }
  // Throws a BrokenInvariant rather than returning an error.
  KELVANE_ENSURE(tls_config != nullptr, "Connection to {} has a TLS server name but no TLS configuration",
                 address_text);
  // A name that does not parse ends the call here, after a successful dial but before any
  // handshake is timed.
  auto server_name = tls::ServerName::parse(*tls_server_name);
  if (!server_name) {
    co_return fail(NetworkError::connection_failed(fmt::format("Invalid DNS name for TLS: {}", *tls_server_name)));
  }
  const time::Instant handshake_start = time::now();
  auto tls_stream = co_await tls::TlsStream::connect(std::move(socket), std::move(tls_config), *server_name);
  // Records the handshake whether it succeeded or failed.
  record_handshake(handshake_start, tls_stream.has_value());
  if (!tls_stream) {
    co_return fail(NetworkError::connection_failed(fmt::format("TLS failure when connecting to {} (as server_domain={}): {}",
                                                               address_text, *tls_server_name, tls_stream.error())));
  }
  // Passes the strings through unchanged for debug::optional, which renders a present value as
  // Some(...).
  auto identity = [](const std::string& s) { return s; };
  KELVANE_LOG_TRACE(LOG_TARGET, "TLS stream opened to {} with TLS version {} and cipher suite {}", address_text,
                    debug::optional((*tls_stream)->protocol_version(), identity),
                    debug::optional((*tls_stream)->cipher_suite(), identity));
  opened.stream = std::move(*tls_stream);
  co_return opened;
}

}  // namespace kelvane_common::network
