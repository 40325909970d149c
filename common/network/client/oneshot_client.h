// OneshotNetworkClient: one request-and-response exchange at a time over one
// already-open stream, bounded by a deadline; no pooling, no retry, no
// matching of responses to requests.
//
// The connection opener wraps each freshly opened stream in one for the
// connection's handshake and afterwards takes the stream back with
// `into_inner`. Every request is sent under the fixed id 0xDEADBEEF
// (3735928559); whatever batch arrives first is the answer, whatever its id.
// Each call owns a fresh 3 MiB write buffer and a fresh decoder.
//
// The stream sits in an AsyncMutex. A deadline that passes first gives
// `TimedOut(NetworkRequestId(3735928559))` and abandons the exchange where
// it stood (waiting for the lock, writing or reading): its guard is dropped
// by cancellation, which frees the lock without poisoning it. The stream
// may then be in the middle of a batch; what becomes of it is the caller's
// decision. Errors of the codec (write, read, decode, end of stream) are
// returned unchanged; the stream is then broken, and every later call
// returns the same error at once instead of waiting out its deadline.
//
// Thread safety: shared by reference; concurrent calls wait for each other
// at the stream lock in arrival order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>

#include "common/network/client/network_client.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/stream.h"
#include "common/sync/async_lock.h"
#include "common/sync/blocking.h"

namespace kelvane_common::network::client {

inline constexpr NetworkRequestId ONESHOT_REQUEST_ID{0xDEADBEEF};

class OneshotNetworkClient final : public NetworkClient {
 public:
  // `peer` is the address error texts name: the opener's, known when the
  // stream opened. Without one the stream is asked, which a stream whose
  // peer reset it already cannot answer (error texts then name 0.0.0.0:0).
  OneshotNetworkClient(std::unique_ptr<AsyncStream> stream, std::shared_ptr<raw::RawProtocol> protocol,
                       std::optional<asio::ip::tcp::endpoint> peer = std::nullopt);

  // The location is ignored: the client has only its one stream.
  [[nodiscard]] asio::awaitable<Result<Response, NetworkError>> send_request(context::Deadline deadline,
                                                                           NetworkLocationId location,
                                                                           raw::RequestBatch batch) override;
  // One attempt, as send_request.
  [[nodiscard]] asio::awaitable<Result<Response, NetworkError>> send_request_with_retry(
      context::Deadline deadline, NetworkLocationId location, raw::RequestBatch batch,
      const retry::RetryStrategy& strategy) override;

  // The stream back; the client must be idle. A poisoned lock is a broken
  // invariant.
  [[nodiscard]] std::unique_ptr<AsyncStream> into_inner() &&;

  [[nodiscard]] bool is_locked() const { return stream_.is_locked(); }
  [[nodiscard]] bool is_poisoned() const { return stream_.is_poisoned(); }

 private:
  asio::awaitable<Result<Response, NetworkError>> exchange(const raw::RequestBatch& batch,
                                                           std::vector<std::uint8_t>& write_buffer,
                                                           raw::RawDecoder<proto::file_protocol::ResponseOperation>& decoder);

  std::shared_ptr<raw::RawProtocol> protocol_;
  // Fixed after construction: the stream's strand, where the exchange runs.
  asio::any_io_executor stream_executor_;
  asio::ip::tcp::endpoint address_;
  sync::async_lock::AsyncMutex<std::unique_ptr<AsyncStream>> stream_;
  // The error that broke the stream; none while it works.
  sync::blocking::Mutex<std::optional<NetworkError>> broken_;
};

}  // namespace kelvane_common::network::client
