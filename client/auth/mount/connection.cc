/*
 * Turns a mount-server address into a MountStream in up to three stages. A literal socket address
 * is used as it is, and other text goes to the options' resolver on the blocking pool, with only
 * its first endpoint used. That endpoint is connected on a fresh strand, and unless insecure, a
 * TLS handshake runs on the same strand. The TCP connect and the handshake each race a deadline of
 * stage_timeout, counted from the start of that stage. The shared Handshake record keeps the
 * socket and the handshake outcome alive for whichever side of that race finishes last.
 */
#include "client/auth/mount/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/log/log.h"
#include "common/network/tcp_stream.h"
#include "common/network/tls/provider.h"
#include "common/network/tls/server_name.h"
#include "common/network/tls/tls_stream.h"

namespace tamsel_client::auth::mount {
namespace {

namespace async = kelvane_common::async;
namespace time = kelvane_common::time;
namespace tls = kelvane_common::network::tls;
using kelvane_common::fail;
using kelvane_common::network::AsyncStream;
using kelvane_common::network::NetworkError;
using ConnectResult = kelvane_common::Result<std::unique_ptr<MountStream>, NetworkError>;

// With a 10 s limit and stage "TCP connect" this yields "Could not connect to mount server: TCP
// connect timed out after 10000ms", the text the tests compare against.
std::string timeout_text(time::Duration limit, std::string_view stage) {
  return fmt::format("Could not connect to mount server: {} timed out after {}ms", stage, whole_millis(limit));
}

// One TLS handshake, run on the socket's strand by a copyable task.
struct Handshake {
  Handshake(asio::ip::tcp::socket socket, std::shared_ptr<const tls::TlsClientConfig> config, tls::ServerName name)
      : socket(std::move(socket)), config(std::move(config)), name(std::move(name)) {}

  // Moved in once TCP has connected, and moved out again into TlsStream::connect by the handshake
  // coroutine.
  asio::ip::tcp::socket socket;
  std::shared_ptr<const tls::TlsClientConfig> config;
  tls::ServerName name;
  // Empty until the handshake coroutine assigns the outcome of TlsStream::connect to it.
  std::optional<kelvane_common::Result<std::unique_ptr<tls::TlsStream>, std::string>> result;
};

}  // namespace

// duration_cast truncates, so 1999 µs gives 1 and 10 s gives 10000.
std::uint64_t whole_millis(time::Duration duration) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

asio::awaitable<ConnectResult> connect_to_mount_server(std::string mount_server_address, std::string tls_server_name,
                                                       bool insecure, MountConnectOptions options) {
  const time::Instant start = time::now();
  // Equal to start, so the logged dns= figure counts from the call's start, including address
  // parsing.
  const time::Instant dns_start = start;

  asio::ip::tcp::endpoint address;
  // A literal address skips the resolver entirely; the tests count zero lookups for it.
  if (auto direct = region::parse_socket_address(mount_server_address)) {
    address = *direct;
  } else {
    // g++ 12 destroys the argument temporaries of a full expression holding
    // co_await twice: tasks are started in statements of their own, and the
    // work handed to the pool holds plain pointers into this frame.
    const region::Resolver* resolver = &options.resolver;
    const std::string* text = &mount_server_address;
    auto lookup = [resolver, text] { return (*resolver)(*text); };
    auto lookup_task = async::run_blocking(std::move(lookup));
    auto resolved = co_await std::move(lookup_task);
    if (!resolved) {
      co_return fail(NetworkError::connection_failed("Could not resolve mount server address: " + resolved.error()));
    }
    if (resolved->empty()) co_return fail(NetworkError::connection_failed("No DNS records found for the mount server."));
    // Only the first record is tried; a refused connect to it is not followed by the others.
    address = resolved->front();
  }
  const time::Instant dns_end = time::now();

  // The socket lives on a strand of its own, which the stream keeps.
  auto executor = co_await asio::this_coro::executor;
  // The socket, and later the handshake, run on this strand, which the returned stream keeps.
  auto strand = asio::make_strand(executor);
  asio::ip::tcp::socket socket(strand);
  auto connect = socket.async_connect(address, asio::experimental::deferred);
  // The deadline counts from the end of the lookup, so slow DNS does not shorten the connect's
  // budget.
  auto connect_task = async::race_deadline(dns_end + options.stage_timeout, std::move(connect));
  auto connected = co_await std::move(connect_task);
  // The deadline finished first, so the pending connect is abandoned.
  if (connected.a_first()) {
    co_return fail(NetworkError::connection_failed(timeout_text(options.stage_timeout, "TCP connect")));
  }
  // Otherwise the connect completed, and b carries its error_code.
  if (auto [error] = connected.b; error) {
    co_return fail(NetworkError::connection_failed("Could not connect to mount server: " + error.message()));
  }
  const time::Instant tcp_end = time::now();

  if (insecure) {
    KELVANE_LOG_INFO(LOG_TARGET, "[MOUNT-TIMING] connect_to_mount_server: {}ms (dns={}ms, tcp={}ms, tls=n/a)",
                     whole_millis(tcp_end - start), whole_millis(dns_end - dns_start),
                     whole_millis(tcp_end - dns_end));
    co_return std::make_unique<MountStream>(std::make_unique<kelvane_common::network::TcpStream>(std::move(socket)),
                                            MountStream::Kind::Plain);
  }

  const time::Instant tls_start = time::now();
  // Without an injected builder, a fresh production configuration is created for every call.
  auto config = options.tls_config ? options.tls_config()
                                   : tls::TlsClientConfig::create(*tls::generate_default_provider());
  auto server_name = tls::ServerName::parse(tls_server_name);
  // An unparsable name fails here, before any handshake bytes are sent and before the timing line
  // is logged.
  if (!server_name) {
    co_return fail(NetworkError::connection_failed(fmt::format("Invalid server name '{}': invalid dns name", tls_server_name)));
  }
  // After this move the local socket is empty; only job owns the connection.
  auto job = std::make_shared<Handshake>(std::move(socket), std::move(config), std::move(*server_name));
  // The lambda holds its own shared_ptr, so job outlives this function if the deadline wins the
  // race and the handshake is still running.
  auto run_handshake = [job]() -> asio::awaitable<void> {
    auto task = tls::TlsStream::connect(std::move(job->socket), job->config, job->name);
    job->result = co_await std::move(task);
  };
  // Spawned on the socket's strand, so the TLS stream is set up on the executor it will keep.
  auto handshake_op = asio::co_spawn(strand, std::move(run_handshake), asio::experimental::deferred);
  auto handshake_task = async::race_deadline(tls_start + options.stage_timeout, std::move(handshake_op));
  auto handshake = co_await std::move(handshake_task);
  const time::Instant tls_end = time::now();
  // Logged before the outcome is examined, so failed and timed-out handshakes produce the line
  // too.
  KELVANE_LOG_INFO(LOG_TARGET, "[MOUNT-TIMING] connect_to_mount_server: {}ms (dns={}ms, tcp={}ms, tls={}ms)",
                   whole_millis(tls_end - start), whole_millis(dns_end - dns_start), whole_millis(tcp_end - dns_end),
                   whole_millis(tls_end - tls_start));
  if (handshake.a_first()) co_return fail(NetworkError::connection_failed(timeout_text(options.stage_timeout, "TLS handshake")));
  // b is the exception_ptr from co_spawn; an exception thrown by the handshake propagates instead
  // of becoming a NetworkError.
  if (auto [failure] = handshake.b; failure) std::rethrow_exception(failure);
  // Guards the case where the coroutine finished without assigning result.
  if (!job->result) co_return fail(NetworkError::connection_failed("Could not connect to mount server: handshake abandoned"));
  auto& stream = *job->result;
  if (!stream) co_return fail(NetworkError::connection_failed("Could not connect to mount server: " + stream.error()));
  // The TlsStream is handed over as an AsyncStream and tagged Tls.
  co_return std::make_unique<MountStream>(std::unique_ptr<AsyncStream>(std::move(*stream)), MountStream::Kind::Tls);
}

// All three conditions must hold: the ConnectionFailed kind, the prefix produced when a handshake
// fails, and the verification field inside the stream's debug record.
bool is_certificate_verification_failure(const NetworkError& error) {
  // The handshake's failure text is the TLS stream's debug record, which
  // carries a `verification` field exactly when the peer's certificate was
  // refused.
  static constexpr std::string_view TLS_FAILURE = "Could not connect to mount server: TlsError {";
  return error.kind() == NetworkError::Kind::ConnectionFailed && error.text().starts_with(TLS_FAILURE) &&
         error.text().find(" verification: \"") != std::string::npos;
}

}  // namespace tamsel_client::auth::mount
