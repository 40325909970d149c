#include "common/network/client/response_reader.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <tuple>

#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/context/context_factory.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/network/client/deferred_task.h"
#include "common/network/open_stream.h"

namespace kelvane_common::network::client {
namespace {

constexpr std::string_view LOG_TARGET = "kelvane_common::network::client";
constexpr metrics::Metadata METRICS_METADATA{LOG_TARGET, LOG_TARGET, log::Level::Info};
constexpr time::Duration IDLE_WAKE_UP = std::chrono::seconds(1);

std::string_view framing_error_kind(const NetworkError& error) {
  switch (error.kind()) {
    case NetworkError::Kind::TransferFailed: return "transport";
    case NetworkError::Kind::InputError: return "input";
    case NetworkError::Kind::InternalError: return "internal";
    default: return "other";
  }
}

// The read half as the decoder sees it: each low-level read races the
// reader's wake-up instant and its shutdown signal. When one of them fires
// first the read is abandoned before it took any byte, and reported as
// cancelled, which makes the decoder give up the call with its state and
// buffered bytes intact. A read that completed is always reported, also
// when an event fired at the same moment; the event is remembered and
// handled after it.
class InterruptibleRead final : public AsyncStream {
 public:
  InterruptibleRead(std::shared_ptr<AsyncStream> inner, async::Notify shutdown)
      : inner_(std::move(inner)), shutdown_(std::move(shutdown)) {}

  void arm(time::Instant wake_up) {
    wake_up_ = wake_up;
    woken_ = false;
  }
  [[nodiscard]] bool woken() const { return woken_; }
  [[nodiscard]] bool shut_down() const { return shut_down_; }
  [[nodiscard]] bool interrupted() const { return woken_ || shut_down_; }

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  asio::awaitable<Result<std::size_t, std::error_code>> read_some(asio::mutable_buffer buffer) override {
    if (interrupted()) co_return fail(std::error_code(asio::error::operation_aborted));
    auto executor = co_await asio::this_coro::executor;
    auto [order, read_failure, read, sleep_error, shutdown_error] =
        co_await asio::experimental::make_parallel_group(
            asio::bind_executor(executor, deferred_task(executor, inner_->read_some(buffer))),
            asio::bind_executor(executor,
                                async::async_sleep_until(executor, wake_up_, asio::experimental::deferred)),
            asio::bind_executor(executor, shutdown_.async_notified(asio::experimental::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    // A wake-up taken from the notifier is never dropped: it ends the reader.
    if (!shutdown_error) shut_down_ = true;
    if (!sleep_error) woken_ = true;
    if (read_failure) {
      try {
        std::rethrow_exception(read_failure);
      } catch (const asio::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
      }
      co_return fail(std::error_code(asio::error::operation_aborted));
    }
    if (!read && read.error() == asio::error::operation_aborted && !interrupted()) {
      // Cancelled from outside the reader (the runtime is stopping).
      throw asio::system_error(read.error());
    }
    co_return read;
  }

  asio::awaitable<Result<void, std::error_code>> write_all(std::span<const asio::const_buffer> buffers) override {
    return inner_->write_all(buffers);
  }
  asio::awaitable<Result<void, std::error_code>> flush() override { return inner_->flush(); }
  asio::awaitable<Result<void, std::error_code>> shutdown() override { return inner_->shutdown(); }
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  void close() override { inner_->close(); }
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override { return inner_->remote_endpoint(); }
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override { return inner_->local_endpoint(); }

 private:
  std::shared_ptr<AsyncStream> inner_;
  async::Notify shutdown_;
  time::Instant wake_up_{};
  bool woken_ = false;
  bool shut_down_ = false;
};

void time_out_expired(ConnectionState& state, const context::Context& context, std::uint64_t index,
                      const std::string& address) {
  auto pending = state.pending.lock();
  const std::size_t count = pending->timeout_requests();
  context.metrics().add_counter("client.read_side.timeouts", count);
  if (count != 0) {
    metrics::register_counter("client.network.request_timeouts_total", {{"kind", "client_deadline"}},
                              METRICS_METADATA)
        .increment(count);
    log::debug(LOG_TARGET, "Connection {}/{} read side timed out {} pending request(s)", index, address, count);
  }
}

asio::awaitable<void> deliver(raw::DecodedResponseBatch batch, ConnectionState& state, const context::Context& context,
                              std::uint64_t index, const std::string& address, NetworkDelegate& delegate) {
  std::optional<PendingRequest> waiting;
  {
    auto pending = state.pending.lock();
    waiting = pending->remove(batch.request_id);
  }
  if (waiting) {
    context.metrics().add_timer("client.connection.round_trip", time::now() - waiting->sent_at);
    // A waiter that went away loses its answer silently.
    (void)waiting->responder.send(Response::received(std::move(batch.messages), batch.request_id));
    co_return;  // the entry, with its permit, is released here
  }
  log::debug(LOG_TARGET, "connection {}/{} received response for unknown request: {}", index, address,
             batch.request_id);
  co_await delegate.handle_unknown_operation(std::move(batch.messages), batch.request_id);
}

}  // namespace

asio::awaitable<Result<void, NetworkError>> handle_responses(ResponseDecoder& decoder,
                                                            std::shared_ptr<AsyncStream> read_half,
                                                            std::shared_ptr<ConnectionState> state,
                                                            std::uint64_t index, asio::ip::tcp::endpoint address,
                                                            std::shared_ptr<StreamSignals> signals,
                                                            std::shared_ptr<NetworkDelegate> delegate) {
  const std::string address_text = format_address(address);
  InterruptibleRead stream(std::move(read_half), signals->read_shutdown);
  for (;;) {
    time::Instant wake_up;
    {
      auto pending = state->pending.lock();
      wake_up = pending->get_sleep_until().value_or(time::now() + IDLE_WAKE_UP);
    }
    auto context = context::ContextFactory::new_system_context("connection", "handle_responses");
    stream.arm(wake_up);

    std::optional<Result<raw::DecodedResponseBatch, NetworkError>> read;
    try {
      read.emplace(co_await decoder.decode_from(stream, address));
    } catch (const asio::system_error& e) {
      if (e.code() != asio::error::operation_aborted || !stream.interrupted()) throw;
    }
    if (read) {
      if (!*read) {
        NetworkError error = std::move(read->error());
        if (error.kind() == NetworkError::Kind::ConnectionClosed) {
          log::warn(LOG_TARGET, "Connection {}/{} closed, shutting down read side", index, address_text);
          co_return Result<void, NetworkError>{};
        }
        metrics::register_counter("client.network.framing_errors_total",
                                  {{"kind", std::string(framing_error_kind(error))}}, METRICS_METADATA)
            .increment(1);
        co_return fail(std::move(error));
      }
      co_await deliver(std::move(**read), *state, *context, index, address_text, *delegate);
    }
    if (stream.shut_down()) {
      log::warn(LOG_TARGET, "Shutdown signal received, shutting down read side");
      co_return Result<void, NetworkError>{};
    }
    if (stream.woken()) {
      time_out_expired(*state, *context, index, address_text);
    }
  }
}

namespace {

asio::awaitable<void> run_reader(std::unique_ptr<ResponseDecoder> decoder, std::shared_ptr<AsyncStream> read_half,
                                 std::shared_ptr<ConnectionState> state, std::uint64_t index,
                                 asio::ip::tcp::endpoint address, std::shared_ptr<StreamSignals> signals,
                                 std::shared_ptr<NetworkDelegate> delegate) {
  // Whatever way the reader ends, the writer of its stream learns of it.
  struct Ending {
    explicit Ending(std::shared_ptr<StreamSignals> s) : signals(std::move(s)) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    std::shared_ptr<StreamSignals> signals;
    ~Ending() {
      metrics::register_gauge("client.network.connections_open", {}, METRICS_METADATA).decrement(1.0);
      signals->write_shutdown.notify_one();
    }
  };
  std::optional<Ending> ending;
  ending.emplace(signals);
  auto result = co_await handle_responses(*decoder, std::move(read_half), std::move(state), index, address, signals,
                                          std::move(delegate));
  decoder.reset();
  ending.reset();
  log::warn(LOG_TARGET, "read side for connection {}/{} exited with result: {}", index, format_address(address),
            result ? std::string("Ok(())") : "Err(" + result.error().debug_text() + ")");
}

}  // namespace

void spawn_response_reader(std::unique_ptr<ResponseDecoder> decoder, std::shared_ptr<AsyncStream> read_half,
                           std::shared_ptr<ConnectionState> state, std::uint64_t index,
                           asio::ip::tcp::endpoint address, std::shared_ptr<StreamSignals> signals,
                           std::shared_ptr<NetworkDelegate> delegate) {
  log::trace(LOG_TARGET, "Spawning read side for {}", format_address(address));
  metrics::register_gauge("client.network.connections_open", {}, METRICS_METADATA).increment(1.0);
  auto executor = read_half->get_executor();
  async::spawn(executor, run_reader(std::move(decoder), std::move(read_half), std::move(state), index, address,
                                    std::move(signals), std::move(delegate)));
}

}  // namespace kelvane_common::network::client
