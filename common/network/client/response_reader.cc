#include "common/network/client/response_reader.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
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

// The read half as the decoder sees it: each low-level read can be
// interrupted by the reader's wake-up instant and its shutdown signal. Both
// are watched by operations that outlive single reads (the wake-up timer is
// restarted only when the wake-up instant moves earlier); when one of them
// fires during a read, the read is cancelled and, if it took no byte,
// reported as cancelled, which makes the decoder give up the call with its
// state and buffered bytes intact. A read that completed is always
// reported, also when an event fired at the same moment; the event is
// remembered and handled after it. An event that fires between reads
// interrupts the next read before it starts.
//
// Everything here runs on the reader's strand.
class InterruptibleRead final : public AsyncStream {
 public:
  InterruptibleRead(std::shared_ptr<AsyncStream> inner, async::Notify shutdown)
      : inner_(std::move(inner)), shutdown_(std::move(shutdown)), events_(std::make_shared<Events>()) {}
  InterruptibleRead(const InterruptibleRead&) = delete;
  InterruptibleRead& operator=(const InterruptibleRead&) = delete;

  ~InterruptibleRead() override {
    events_->closed = true;
    if (events_->timer_cancel) events_->timer_cancel->emit(asio::cancellation_type::all);
    if (events_->shutdown_cancel) events_->shutdown_cancel->emit(asio::cancellation_type::all);
  }

  void arm(time::Instant wake_up) {
    events_->wake_up = wake_up;
    events_->wake_pending = false;
    woken_ = false;
  }
  [[nodiscard]] bool woken() const { return woken_; }
  [[nodiscard]] bool shut_down() const { return shut_down_; }
  [[nodiscard]] bool interrupted() const { return woken_ || shut_down_; }

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  asio::awaitable<Result<std::size_t, std::error_code>> read_some(asio::mutable_buffer buffer) override {
    take_events();
    if (interrupted()) co_return fail(std::error_code(asio::error::operation_aborted));
    auto executor = co_await asio::this_coro::executor;
    watch(executor);
    take_events();
    if (interrupted()) co_return fail(std::error_code(asio::error::operation_aborted));

    // Cancellation from outside the reader reaches the read as well.
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    auto read_cancel = std::make_shared<asio::cancellation_signal>();
    if (outer.is_connected()) {
      outer.assign([read_cancel](asio::cancellation_type type) { read_cancel->emit(type); });
    }
    struct Reading {
      Events& events;
      asio::cancellation_slot outer;
      ~Reading() {
        events.read_cancel.reset();
        if (outer.is_connected()) outer.clear();
      }
    } reading{*events_, outer};
    events_->read_cancel = read_cancel;
    auto [read_failure, read] = co_await asio::co_spawn(
        executor, inner_->read_some(buffer),
        asio::bind_cancellation_slot(read_cancel->slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    take_events();
    if (read_failure) {
      try {
        std::rethrow_exception(read_failure);
      } catch (const asio::system_error& e) {
        if (e.code() != asio::error::operation_aborted || !interrupted()) throw;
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
  // Shared with the watching operations, which may complete after the
  // reader is gone.
  struct Events {
    bool closed = false;
    time::Instant wake_up{};
    bool wake_pending = false;      // the wake-up instant passed outside a read
    bool shutdown_pending = false;  // the shutdown signal fired outside a read
    std::shared_ptr<asio::cancellation_signal> read_cancel;  // set while a read runs
    bool timer_running = false;
    std::uint64_t timer_generation = 0;
    time::Instant timer_at{};
    std::shared_ptr<asio::cancellation_signal> timer_cancel;
    bool watching_shutdown = false;
    std::shared_ptr<asio::cancellation_signal> shutdown_cancel;
  };

  void take_events() {
    if (events_->wake_pending) woken_ = true;
    if (events_->shutdown_pending) shut_down_ = true;
    events_->wake_pending = false;
  }

  void watch(const asio::any_io_executor& executor) {
    if (!events_->watching_shutdown) {
      events_->watching_shutdown = true;
      events_->shutdown_cancel = std::make_shared<asio::cancellation_signal>();
      shutdown_.async_notified(asio::bind_cancellation_slot(
          events_->shutdown_cancel->slot(),
          asio::bind_executor(executor, [events = events_](std::error_code error) {
            events->shutdown_cancel.reset();
            if (error || events->closed) return;
            // A wake-up taken from the notifier is never dropped: it ends the reader.
            events->shutdown_pending = true;
            if (events->read_cancel) events->read_cancel->emit(asio::cancellation_type::all);
          })));
    }
    if (!events_->timer_running || events_->wake_up < events_->timer_at) start_timer(executor, events_);
  }

  static void start_timer(const asio::any_io_executor& executor, const std::shared_ptr<Events>& events) {
    if (events->timer_cancel) events->timer_cancel->emit(asio::cancellation_type::all);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    events->timer_cancel = cancel;
    events->timer_running = true;
    events->timer_at = events->wake_up;
    const std::uint64_t generation = ++events->timer_generation;
    async::async_sleep_until(
        executor, events->timer_at,
        asio::bind_cancellation_slot(
            cancel->slot(), asio::bind_executor(executor, [events, executor, cancel, generation](std::error_code error) {
              if (events->closed || generation != events->timer_generation) return;
              events->timer_running = false;
              events->timer_cancel.reset();
              if (error) return;
              if (events->timer_at < events->wake_up) {
                // The wake-up instant moved later meanwhile.
                start_timer(executor, events);
                return;
              }
              events->wake_pending = true;
              if (events->read_cancel) events->read_cancel->emit(asio::cancellation_type::all);
            })));
  }

  std::shared_ptr<AsyncStream> inner_;
  async::Notify shutdown_;
  std::shared_ptr<Events> events_;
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
