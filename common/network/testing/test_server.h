// TestServer: a file-protocol peer on loopback (127.0.0.1, port 0) for tests
// and benchmarks of the network client.
//
// It speaks the real batch framing through the project's codec, over plain
// TCP or, given a certified key, TLS. Every request batch it reads goes to
// a handler, a function from the request batch to a `ServerAction`: answer
// (at once or after a delay on the process clock, the fake clock in tests),
// stay silent, answer under an id nobody asked for, send a malformed frame
// or an answer whose message cannot be decoded, close in the middle of the
// answer, reset the connection, close it, stop reading it (the peer's writes
// then back up), or make the peer's writes fail.
// The default handler (`echo_handler`) answers every message with a
// response carrying the request's operation id.
//
// Answers of one connection are written in the order the handler produced
// them (a delayed one when its delay has passed); requests keep being read
// meanwhile, so many requests can be in flight on one connection.
//
// Threading rule: each connection runs on its own strand of the given
// executor; the handler is called on it and must not block. The observers
// and `set_handler` are safe from any thread. Construct the server after
// the io_context it runs on and destroy it before; the destructor stops
// accepting and closes every connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/network/raw/decoded_message.h"
#include "common/network/raw/message.h"
#include "common/network/testing/test_ca.h"
#include "common/time/clock.h"

namespace kelvane_common::network::testing {

using ServerRequestBatch = raw::DecodedBatch<proto::file_protocol::RequestOperation>;
using ServerResponse = raw::SharedMessage<proto::file_protocol::ResponseOperation>;

// What the server does with one request batch.
struct ServerAction {
  enum class Kind {
    Answer,         // `messages` under the request's id (+ `id_offset`), after `delay`
    Silent,         // nothing
    Malformed,      // a batch header with a message count of 0
    CloseMidBatch,  // the first half of the answer, then a close
    Reset,          // the connection reset (RST), nothing written
    Close,          // the connection closed, nothing written
    StopReading,    // nothing written, and nothing more read until the connection ends
    // StopReading, and the peer's socket (a client in this process) is shut
    // for writing: its next write fails while its read side stays healthy.
    FailPeerWrites,
    Undecodable,    // a batch under the request's id whose one protobuf item is not a valid encoding
  };
  Kind kind = Kind::Answer;
  std::vector<ServerResponse> messages;
  time::Duration delay{0};
  std::uint64_t id_offset = 0;

  static ServerAction answer(std::vector<ServerResponse> messages, time::Duration delay = time::Duration{0}) {
    return {Kind::Answer, std::move(messages), delay, 0};
  }
  // An answer under the request's id plus `offset`, which nobody waits for.
  static ServerAction answer_with_unknown_id(std::vector<ServerResponse> messages, std::uint64_t offset = 1000000) {
    return {Kind::Answer, std::move(messages), time::Duration{0}, offset};
  }
  static ServerAction of(Kind kind, std::vector<ServerResponse> messages = {}) {
    return {kind, std::move(messages), time::Duration{0}, 0};
  }
};

using ServerHandler = std::function<ServerAction(const ServerRequestBatch&)>;

// One response per request message, carrying its operation id.
[[nodiscard]] std::vector<ServerResponse> echo_responses(const ServerRequestBatch& batch);
// Answers every batch with `echo_responses` at once.
[[nodiscard]] ServerHandler echo_handler();
// A response with the operation id and one attachment of `size` bytes.
[[nodiscard]] ServerResponse response_with_attachment(std::uint64_t operation_id, std::size_t size);

struct TestServerOptions {
  std::optional<CertifiedKey> tls_identity;  // TLS when present
  ServerHandler handler = echo_handler();
  std::size_t arena_size = 8;  // 2 MiB buffers for received attachments
};

class TestServer {
 public:
  TestServer(asio::any_io_executor executor, TestServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  void set_handler(ServerHandler handler);

  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t open_connections() const;
  [[nodiscard]] std::size_t batches_received() const;
  // Request ids of every batch received, in arrival order.
  [[nodiscard]] std::vector<std::uint64_t> request_ids() const;

  // Closes (or resets) every open connection; the server keeps accepting.
  void close_connections();
  void reset_connections();
  // Stops accepting and closes every connection (asynchronously).
  void stop();
  // Blocks until no connection is open. Only for a thread that does not run
  // the server's executor (a multi-threaded runtime's owner): a server left
  // with open connections when its runtime stops leaks them.
  void wait_until_idle() const;

 private:
  struct State;
  struct Connection;
  std::shared_ptr<State> state_;
  asio::ip::tcp::endpoint endpoint_;
};

}  // namespace kelvane_common::network::testing
