#include "common/network/client/response_reader.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/context/context_factory.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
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

// What the reader and its watcher share; both run on the stream's strand.
// The watcher turns the shutdown signal into an interrupt of the decoder's
// wait in progress (a read, or a wait for attachment memory), through a
// cancellation slot of that wait alone. An interrupted read took no byte and
// is reported as cancelled, which makes the decoder give up the call with
// its state and buffered bytes intact; a read that completed is always
// reported, also when the signal fired at the same moment (the reader checks
// the flag after handling it). Nothing is raced per read: the wake-ups for
// deadlines live in time_out_pending_requests and never touch a read.
struct ReaderEvents {
  raw::WaitInterrupt interrupt;              // the decoder's waits
  asio::cancellation_signal watcher_cancel;  // ends the watcher while it waits
  // Set when the reader ended: a watcher that had not started waiting yet
  // when the reader signalled it sees this instead.
  bool reader_ended = false;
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
    KELVANE_LOG_DEBUG(LOG_TARGET, "Connection {}/{} read side timed out {} pending request(s)", index, address, count);
  }
}

asio::awaitable<void> deliver(raw::DecodedResponseBatch batch, ConnectionState& state, const context::Context& context,
                              std::uint64_t index, const std::string& address, NetworkDelegate& delegate) {
  std::optional<PendingRequest> waiting;
  bool last_pending = false;
  {
    auto pending = state.pending.lock();
    waiting = pending->remove(batch.request_id);
    last_pending = pending->empty();
  }
  if (waiting) {
    context.metrics().add_timer("client.connection.round_trip", time::now() - waiting->sent_at);
    auto responder = std::move(waiting->responder);
    waiting.reset();  // the entry, with its window permit, goes back before the waiter resumes
    Response response = Response::received(std::move(batch.messages), batch.request_id);
    // A waiter that went away loses its answer silently. When it was the
    // connection's only request, nothing else waits on this reader, and the
    // waiter resumes here at once: queued, it would wait behind the reactor
    // that this thread runs next, and the scheduler would wake another idle
    // worker to take the reactor over. With requests still pending, the
    // reader goes on reading and the waiter is queued.
    if (last_pending) {
      (void)responder.send_here(std::move(response));
    } else {
      (void)responder.send(std::move(response));
    }
    co_return;
  }
  KELVANE_LOG_DEBUG(LOG_TARGET, "connection {}/{} received response for unknown request: {}", index, address,
                    batch.request_id);
  co_await delegate.handle_unknown_operation(std::move(batch.messages), batch.request_id);
}

// A batch that could not be decoded ends the request it answers with the
// decoding error: asked again, the server would send the same bytes, and
// the request would be retried without end. A batch whose header was
// already refused names no request; its requests are failed with the
// others of the stream, as after any stream failure.
void fail_undecodable(const ResponseDecoder& decoder, const NetworkError& error, ConnectionState& state,
                      std::uint64_t index, const std::string& address) {
  const auto& decoding = decoder.state();
  if (decoding.phase == raw::DecodePhase::None) return;
  const NetworkRequestId request_id{decoding.request_id};
  std::optional<PendingRequest> waiting;
  {
    auto pending = state.pending.lock();
    waiting = pending->remove(request_id);
  }
  if (!waiting) return;
  KELVANE_LOG_WARN(LOG_TARGET, "connection {}/{} could not decode the response to request {}, failing it: {}", index,
                   address, request_id, error);
  (void)waiting->responder.send(fail(error));
}

// The reader's companion on the same strand: turns the shutdown signal into
// an interrupted read. Ends on the signal, or when the reader ends
// (`watcher_cancel`).
asio::awaitable<void> watch_reader(std::shared_ptr<ReaderEvents> events, std::shared_ptr<StreamSignals> signals) {
  if (events->reader_ended) co_return;
  auto [shutdown_error] = co_await signals->read_shutdown.async_notified(
      asio::experimental::as_tuple(asio::use_awaitable));
  // A wake-up taken from the notifier is never dropped: it ends the reader.
  if (!shutdown_error) events->interrupt.interrupt();
}

asio::awaitable<Result<void, NetworkError>> read_responses(ResponseDecoder& decoder, AsyncStream& stream,
                                                          ReaderEvents& events, ConnectionState& state,
                                                          std::uint64_t index, asio::ip::tcp::endpoint address,
                                                          const std::string& address_text, NetworkDelegate& delegate) {
  for (;;) {
    std::optional<Result<raw::DecodedResponseBatch, NetworkError>> read;
    try {
      read.emplace(co_await decoder.decode_from(stream, address, &events.interrupt));
    } catch (const asio::system_error& e) {
      // Otherwise cancelled from outside the reader (the runtime is stopping) or by a close.
      if (e.code() != asio::error::operation_aborted || !events.interrupt.interrupted) throw;
    }
    if (read) {
      if (!*read) {
        NetworkError error = std::move(read->error());
        if (error.kind() == NetworkError::Kind::ConnectionClosed) {
          KELVANE_LOG_WARN(LOG_TARGET, "Connection {}/{} closed, shutting down read side", index, address_text);
          co_return Result<void, NetworkError>{};
        }
        metrics::register_counter("client.network.framing_errors_total",
                                  {{"kind", std::string(framing_error_kind(error))}}, METRICS_METADATA)
            .increment(1);
        if (error.kind() == NetworkError::Kind::InputError) fail_undecodable(decoder, error, state, index, address_text);
        co_return fail(std::move(error));
      }
      auto context = context::ContextFactory::new_system_context("connection", "handle_responses");
      co_await deliver(std::move(**read), state, *context, index, address_text, delegate);
    }
    if (events.interrupt.interrupted) {
      KELVANE_LOG_WARN(LOG_TARGET, "Shutdown signal received, shutting down read side");
      co_return Result<void, NetworkError>{};
    }
  }
}

}  // namespace

asio::awaitable<Result<void, NetworkError>> handle_responses(ResponseDecoder& decoder,
                                                            std::shared_ptr<AsyncStream> read_half,
                                                            std::shared_ptr<ConnectionState> state,
                                                            std::uint64_t index, asio::ip::tcp::endpoint address,
                                                            std::shared_ptr<StreamSignals> signals,
                                                            std::shared_ptr<NetworkDelegate> delegate) {
  const std::string address_text = format_address(address);
  auto events = std::make_shared<ReaderEvents>();
  auto executor = co_await asio::this_coro::executor;
  async::spawn_on(executor, watch_reader(events, std::move(signals)), [](async::TaskResult<void>) {},
                  events->watcher_cancel.slot());
  // The watcher ends with the reader. Only a reader that runs to its end
  // stops it: when the runtime destroys the suspended tasks instead, the
  // watcher's operations may be gone already and must not be signalled.
  std::optional<Result<void, NetworkError>> result;
  try {
    result.emplace(co_await read_responses(decoder, *read_half, *events, *state, index, address, address_text, *delegate));
  } catch (...) {
    events->reader_ended = true;
    events->watcher_cancel.emit(asio::cancellation_type::terminal);
    throw;
  }
  events->reader_ended = true;
  events->watcher_cancel.emit(asio::cancellation_type::terminal);
  co_return std::move(*result);
}

asio::awaitable<void> time_out_pending_requests(std::shared_ptr<ConnectionState> state, std::uint64_t index,
                                                asio::ip::tcp::endpoint address) {
  const std::string address_text = format_address(address);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    time::Instant wake_up;
    {
      auto pending = state->pending.lock();
      wake_up = pending->plan_wake_up(time::now() + IDLE_WAKE_UP);
    }
    // The sleep ends early when a request with an earlier deadline arrives.
    auto raced = co_await async::race(async::async_sleep_until(executor, wake_up, asio::experimental::deferred),
                                      state->earlier_deadline.async_notified(asio::experimental::deferred));
    auto [sleep_error] = raced.a;
    auto [earlier_error] = raced.b;
    if (sleep_error && earlier_error) co_return;  // cancelled: the connection is torn down
    auto context = context::ContextFactory::new_system_context("connection", "handle_responses");
    time_out_expired(*state, *context, index, address_text);
  }
}

namespace {

asio::awaitable<void> run_reader(std::unique_ptr<ResponseDecoder> decoder, std::shared_ptr<AsyncStream> read_half,
                                 std::shared_ptr<ConnectionState> state, std::uint64_t index,
                                 asio::ip::tcp::endpoint address, std::shared_ptr<StreamSignals> signals,
                                 std::shared_ptr<NetworkDelegate> delegate) {
  // Whatever way the reader ends, the writer of its stream learns of it.
  struct Ending {
    Ending(std::shared_ptr<ConnectionState> c, std::shared_ptr<StreamSignals> s)
        : state(std::move(c)), signals(std::move(s)) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    std::shared_ptr<ConnectionState> state;
    std::shared_ptr<StreamSignals> signals;
    ~Ending() {
      metrics::register_gauge("client.network.connections_open", {}, METRICS_METADATA).decrement(1.0);
      state->signal_write_shutdown(*signals);
    }
  };
  std::optional<Ending> ending;
  ending.emplace(state, signals);
  auto result = co_await handle_responses(*decoder, std::move(read_half), std::move(state), index, address, signals,
                                          std::move(delegate));
  decoder.reset();
  ending.reset();
  KELVANE_LOG_WARN(LOG_TARGET, "read side for connection {}/{} exited with result: {}", index, format_address(address),
                   result ? std::string("Ok(())") : "Err(" + result.error().debug_text() + ")");
}

}  // namespace

void spawn_response_reader(std::unique_ptr<ResponseDecoder> decoder, std::shared_ptr<AsyncStream> read_half,
                           std::shared_ptr<ConnectionState> state, std::uint64_t index,
                           asio::ip::tcp::endpoint address, std::shared_ptr<StreamSignals> signals,
                           std::shared_ptr<NetworkDelegate> delegate) {
  KELVANE_LOG_TRACE(LOG_TARGET, "Spawning read side for {}", format_address(address));
  metrics::register_gauge("client.network.connections_open", {}, METRICS_METADATA).increment(1.0);
  auto executor = read_half->get_executor();
  async::spawn_on(executor, run_reader(std::move(decoder), std::move(read_half), std::move(state), index, address,
                                       std::move(signals), std::move(delegate)),
                  [](async::TaskResult<void>) {});
}

}  // namespace kelvane_common::network::client
