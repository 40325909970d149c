// Connection: one multiplexed TCP or TLS connection from the client to one
// server location.
//
// A connection has a connection task for its whole life: it opens the
// stream (dial, TLS, the delegate's handshake), starts a response reader on
// it, writes the batches of the write queue (the batches queued behind the
// one it takes go out with it in one write: up to 64, or until 1 MiB of
// attachments), and after a failure fails what was pending and opens a new
// stream. Opening is retried with back-off
// (10 ms doubling to 5 s) without limit; only an error other than
// ConnectionFailed, TransferFailed and ConnectionClosed met before the
// connection was ever open ends the task (and `create` gives that error).
// From its first open on, a second task fails pending requests at their
// deadlines, also while the connection is closed or re-opening; a request
// waits for its answer alone, without a timer of its own.
//
// Handles: `create` gives the owning handle (the pool's); `clone` gives
// copies that share the state but own nothing. Dropping the owning handle
// tears the connection down: the task is cancelled, the current stream's
// writer and reader are told to stop, every pending request is answered
// TimedOut and the write queue is closed, so requests still using copies
// fail with TransferFailed.
//
// Strands: each connection has one strand. The connection task, the
// streams it opens and their response readers all run on strands nested in
// it, so the reader and the writer of a stream never run at the same time
// and cancellation is delivered where the cancelled operation runs.
//
// Log records carry the target kelvane_common::network::client.
//
// Thread safety: a handle is used by one task at a time; copies may live
// on any thread; the shared state is safe from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/runtime.h"
#include "common/context/context_factory.h"
#include "common/context/deadline.h"
#include "common/network/client/connection_state.h"
#include "common/network/client/network_delegate.h"
#include "common/network/client/request_window.h"
#include "common/network/client/response.h"
#include "common/network/error.h"
#include "common/network/ids.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/stream.h"
#include "common/network/tls/config.h"
#include "common/result.h"
#include "common/tracing/span.h"

namespace kelvane_common::network::client {

// Requests with no more than this left when the writer takes them are not
// written.
inline constexpr time::Duration MIN_WRITE_TIME_REMAINING = std::chrono::microseconds(200);

struct ConnectionOptions {
  std::uint64_t index = 0;  // position in the location's pool
  NetworkLocationId location;
  asio::ip::tcp::endpoint address;
  std::shared_ptr<NetworkDelegate> delegate;
  std::optional<std::string> tls_server_name;  // absent: plain TCP
  std::shared_ptr<raw::RawProtocol> protocol;
  RequestWindow request_window;
  context::ContextFactory context_factory{std::nullopt};
  std::shared_ptr<const tls::TlsClientConfig> tls_config;  // present with a server name
  asio::any_io_executor executor;                          // the runtime's executor
  // The span the connection is created in: each opening attempt runs in a
  // child span "open_connection" of it. None: attempts open no span.
  std::optional<tracing::Span> parent_span;
};

// A stream that passed the handshake, its reader started.
struct OpenedConnection {
  std::shared_ptr<AsyncStream> stream;  // the writer's half; the reader holds the other
  std::shared_ptr<StreamSignals> signals;
};

class Connection {
 public:
  // Starts the connection task and completes once it has opened the
  // connection for the first time, or failed for good. Dropping the pending
  // call tears the connection down.
  [[nodiscard]] static asio::awaitable<Result<Connection, NetworkError>> create(ConnectionOptions options);

  // An empty handle (also what a move leaves behind); usable only as a
  // target of assignment.
  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Tears the connection down when this is the owning handle.
  ~Connection();

  // A handle sharing the state, without the task.
  [[nodiscard]] Connection clone() const;

  // One request on this connection: a request id, a permit of the window, a
  // pending entry, the queued batch, and the wait for the answer, every wait
  // bounded by `deadline` (a passed deadline gives TimedOut with the id).
  [[nodiscard]] asio::awaitable<Result<Response, NetworkError>> submit_requests(raw::RequestBatch batch,
                                                                              context::Deadline deadline) const;

  // One opening attempt: stream, handshake through the delegate, response
  // reader. Used by the connection task.
  [[nodiscard]] asio::awaitable<Result<OpenedConnection, NetworkError>> open_connection(
      std::shared_ptr<NetworkDelegate> delegate) const;

  [[nodiscard]] std::uint64_t index() const { return index_; }
  [[nodiscard]] NetworkLocationId location() const { return location_; }
  [[nodiscard]] const asio::ip::tcp::endpoint& address() const { return address_; }
  [[nodiscard]] const std::shared_ptr<ConnectionState>& state() const { return state_; }
  [[nodiscard]] const std::shared_ptr<raw::RawProtocol>& protocol() const { return protocol_; }
  [[nodiscard]] bool owns_task() const { return task_ != nullptr; }

 private:
  friend class ConnectionTask;
  void tear_down() noexcept;

  std::optional<std::string> tls_server_name_;
  context::ContextFactory context_factory_{std::nullopt};
  asio::ip::tcp::endpoint address_;
  std::shared_ptr<raw::RawProtocol> protocol_;
  std::shared_ptr<ConnectionState> state_;
  std::uint64_t index_ = 0;
  NetworkLocationId location_;
  std::unique_ptr<async::TaskSet> task_;  // the owning handle only
  std::shared_ptr<const tls::TlsClientConfig> tls_config_;
  asio::any_io_executor strand_;  // the connection's strand
};

}  // namespace kelvane_common::network::client
