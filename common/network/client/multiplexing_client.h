// MultiplexingNetworkClient: the client through which every file-protocol
// request reaches the disk's servers.
//
// It keeps a pool of long-lived connections per server address (the address
// the delegate gives for a location; two locations with one address share a
// pool). The first request to an address opens its pool
// (`connections_per_location` connections, opened concurrently); every
// request then picks one of the pool's connections uniformly at random,
// takes a permit of the pool's request window (`request_window_size`
// permits shared by the pool's connections), registers itself in the
// connection's pending table under a fresh request id, queues its batch
// and waits for the answer. Every step is bounded by the request's deadline:
// a deadline that passes while a connection is obtained is
// ConnectionFailed("Timed out getting connection to location ..."); one
// that passes later gives TimedOut with the request's id.
//
// `send_request` retries ConnectionFailed, TransferFailed and
// ConnectionClosed with back-off (100 ms doubling to 1 s, while at least
// 200 us of the deadline remain) and gives TimedOut(0) when no retry is
// left; other errors return at once. Nothing that fails the same way on
// every attempt is retried: a batch beyond the frame limits (an item above
// 2 MiB, a batch above 3 MiB, more than 65,535 messages) is refused with an
// InputError before it is sent, and a response that cannot be decoded ends
// its request with the decoding error (see PendingRequests).
//
// Requests that find no pool at the same moment each open one; the first
// to finish installs it and the others close theirs. A pool is removed only
// by `shutdown_location_by_address` (its connections close and their
// pending requests are answered TimedOut); the next request opens it anew.
// A connection whose stream breaks stays in its pool and re-opens itself.
//
// Trace spans: opening a pool runs in a span "initialize_connections"
// (a child of the caller's current span, taken when the request starts),
// each of its connections in a child "connection-<index>", and each opening
// attempt of a connection in a child of that, "open_connection".
//
// Log records carry the target kelvane_common::network::client.
//
// Thread safety: shared by reference; any number of tasks may call it at
// once. The pool map is under a blocking mutex held for a lookup, an
// insertion or a removal, never across a wait.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context_factory.h"
#include "common/network/client/connection.h"
#include "common/network/client/network_client.h"
#include "common/network/client/network_delegate.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/tls/config.h"
#include "common/retry/retry_strategy.h"
#include "common/sync/blocking.h"

namespace kelvane_common::network::client {

// The settings of the default retry of `send_request`.
[[nodiscard]] retry::ExponentialBackoffStrategy default_request_retry_strategy();

class MultiplexingNetworkClient final : public NetworkClient {
 public:
  struct Options {
    std::shared_ptr<raw::RawProtocol> protocol;
    std::uint64_t connections_per_location = 1;  // at least 1
    std::uint64_t request_window_size = 64;
    std::shared_ptr<NetworkDelegate> delegate;
    std::optional<std::string> tls_server_name;  // absent: plain TCP (with a warning)
    context::ContextFactory context_factory{std::nullopt};
    // The runtime's executor; every connection gets its own strand of it.
    asio::any_io_executor executor;
    // Tests only: a TLS configuration to use instead of the production one
    // (for a test CA). Ignored without a server name.
    std::shared_ptr<const tls::TlsClientConfig> tls_config_override;
  };

  // With a server name, builds the TLS configuration: the embedded roots,
  // the default provider, TLS 1.2 and 1.3, no client certificate, and the
  // SSLKEYLOGFILE key log. Opens no connection. A connections count of 0
  // is a broken invariant.
  [[nodiscard]] static Result<std::shared_ptr<MultiplexingNetworkClient>, NetworkError> create(Options options);

  ~MultiplexingNetworkClient() override;

  [[nodiscard]] asio::awaitable<Result<Response, NetworkError>> send_request(context::Deadline deadline,
                                                                           NetworkLocationId location,
                                                                           raw::RequestBatch batch) override;
  [[nodiscard]] asio::awaitable<Result<Response, NetworkError>> send_request_with_retry(
      context::Deadline deadline, NetworkLocationId location, raw::RequestBatch batch,
      const retry::RetryStrategy& strategy) override;

  // One attempt: obtain a connection (bounded by the deadline), then submit.
  // A pool opened for it opens its spans under `parent_span`, by default
  // the span current where the call is made.
  [[nodiscard]] asio::awaitable<Result<Response, NetworkError>> send_request_internal(
      context::Deadline deadline, NetworkLocationId location, raw::RequestBatch batch,
      std::optional<tracing::Span> parent_span = tracing::current_span());

  // Opens the pool of `address` unless another request installed one first.
  [[nodiscard]] asio::awaitable<Result<void, NetworkError>> initialize_connections(
      NetworkLocationId location, asio::ip::tcp::endpoint address,
      std::optional<tracing::Span> parent_span = std::nullopt);

  // Removes the pool of `address` and closes its connections. Always succeeds.
  Result<void, NetworkError> shutdown_location_by_address(const asio::ip::tcp::endpoint& address);

  // The number of connections in the pool of `address` (0 when none).
  [[nodiscard]] std::size_t pool_size(const asio::ip::tcp::endpoint& address) const;
  // Copies of the pool's connections (for tests and gauges).
  [[nodiscard]] std::vector<Connection> pool(const asio::ip::tcp::endpoint& address) const;

 private:
  using Pools = std::map<asio::ip::tcp::endpoint, std::vector<Connection>>;

  explicit MultiplexingNetworkClient(Options options, std::shared_ptr<const tls::TlsClientConfig> tls_config);

  // Phase A without the deadline: the address, then a pooled connection.
  asio::awaitable<Result<Response, NetworkError>> send_with_retry(std::optional<tracing::Span> parent_span,
                                                                 context::Deadline deadline,
                                                                 NetworkLocationId location, raw::RequestBatch batch,
                                                                 const retry::RetryStrategy& strategy);
  asio::awaitable<Result<Connection, NetworkError>> obtain_connection(NetworkLocationId location,
                                                                      std::optional<tracing::Span> parent_span);
  // A copy of a connection of the pool of `address`, chosen uniformly at
  // random; none when there is no pool.
  [[nodiscard]] std::optional<Connection> pooled_connection(const asio::ip::tcp::endpoint& address) const;

  // Fixed after construction.
  std::shared_ptr<NetworkDelegate> delegate_;
  std::optional<std::string> tls_server_name_;
  context::ContextFactory context_factory_;
  std::shared_ptr<raw::RawProtocol> protocol_;
  std::shared_ptr<sync::blocking::Mutex<Pools>> connections_;
  std::uint64_t connections_per_location_;
  std::uint64_t request_window_size_;
  std::shared_ptr<const tls::TlsClientConfig> tls_config_;
  asio::any_io_executor executor_;
  retry::ExponentialBackoffStrategy default_retry_;
};

}  // namespace kelvane_common::network::client
