#include "common/network/client/oneshot_client.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>

#include <exception>
#include <memory>
#include <optional>

#include "common/async/race.h"

namespace kelvane_common::network::client {

OneshotNetworkClient::OneshotNetworkClient(std::unique_ptr<AsyncStream> stream,
                                           std::shared_ptr<raw::RawProtocol> protocol,
                                           std::optional<asio::ip::tcp::endpoint> peer)
    : protocol_(std::move(protocol)),
      stream_executor_(stream->get_executor()),
      address_(peer ? *peer : stream->remote_endpoint().value_or(asio::ip::tcp::endpoint())),
      stream_(std::move(stream)) {}

asio::awaitable<Result<Response, NetworkError>> OneshotNetworkClient::exchange(
    const raw::RequestBatch& batch, std::vector<std::uint8_t>& write_buffer,
    raw::RawDecoder<proto::file_protocol::ResponseOperation>& decoder) {
  auto guard = co_await stream_.lock_checked();
  AsyncStream& stream = **guard;
  if (auto broken = *broken_.lock()) co_return fail(std::move(*broken));
  auto written = co_await protocol_->encoder().encode_into(ONESHOT_REQUEST_ID, batch, write_buffer, stream, address_);
  if (!written) {
    // A batch that could not be encoded was not written: the stream is intact.
    if (written.error().kind() != NetworkError::Kind::InternalError) *broken_.lock() = written.error();
    co_return fail(std::move(written.error()));
  }
  auto decoded = co_await decoder.decode_from(stream, address_);
  if (!decoded) {
    *broken_.lock() = decoded.error();
    co_return fail(std::move(decoded.error()));
  }
  co_return Response::received(std::move(decoded->messages), decoded->request_id);
}

asio::awaitable<Result<Response, NetworkError>> OneshotNetworkClient::send_request(context::Deadline deadline,
                                                                                 NetworkLocationId /*location*/,
                                                                                 raw::RequestBatch batch) {
  if (auto broken = *broken_.lock()) co_return fail(std::move(*broken));
  std::vector<std::uint8_t> write_buffer;
  write_buffer.reserve(raw::MAX_BATCH_MESSAGE_SIZE);
  auto decoder = protocol_->new_decoder_of<proto::file_protocol::ResponseOperation>();
  // The race waits for both sides, so the exchange may borrow this frame.
  // The exchange runs on the stream's strand, as a deferred operation the
  // race can start (and cancel) like any other.
  using ExchangeResult = Result<Response, NetworkError>;
  auto task = std::make_shared<std::optional<asio::awaitable<ExchangeResult>>>(
      exchange(batch, write_buffer, *decoder));
  auto executor = stream_executor_;
  auto exchange_op = asio::async_initiate<const asio::experimental::deferred_t&, void(std::exception_ptr, ExchangeResult)>(
      [task, executor](auto handler) { asio::co_spawn(executor, std::move(**task), std::move(handler)); },
      asio::experimental::deferred);
  auto raced = co_await async::race_deadline(deadline.instant(), std::move(exchange_op));
  auto [failure, result] = std::move(raced.b);
  if (!raced.a_first()) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(result);
  }
  // The deadline came first. An answer that was complete in the same moment
  // still counts; an exchange cut short ends as a time-out, unless it broke
  // an invariant.
  if (!failure && result.has_value()) co_return std::move(result);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const asio::system_error&) {
      // cancelled by the deadline
    }
  }
  co_return Response::timed_out(ONESHOT_REQUEST_ID);
}

asio::awaitable<Result<Response, NetworkError>> OneshotNetworkClient::send_request_with_retry(
    context::Deadline deadline, NetworkLocationId location, raw::RequestBatch batch,
    const retry::RetryStrategy& /*strategy*/) {
  co_return co_await send_request(deadline, location, std::move(batch));
}

std::unique_ptr<AsyncStream> OneshotNetworkClient::into_inner() && { return std::move(stream_).into_inner(); }

}  // namespace kelvane_common::network::client
