/*
 * Runs one client connection. A task on a strand opens a stream with growing back-off and hands it
 * to a response reader. It then writes queued request batches to the stream until the stream fails
 * or is signalled to shut down, and opens again. Handles share a ConnectionState holding the
 * pending-request table, the write queue, the request window and the current stream's signals.
 * submit_requests adds a pending entry, queues its batch and waits for the answer that the reader
 * or the deadline sweep delivers. create returns only after the first open succeeds or fails
 * fatally.
 */
#include "common/network/client/connection.h"

#include <asio/experimental/deferred.hpp>
#include <asio/system_error.hpp>

#include <chrono>
#include <random>

#include "common/async/oneshot.h"
#include "common/context/leaf_timer.h"
#include "common/async/race.h"
#include "common/async/sleep.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/network/client/oneshot_client.h"
#include "common/network/client/response_reader.h"
#include "common/network/open_stream.h"
#include "common/network/raw/raw_encoder.h"
#include "common/sync/blocking.h"

namespace kelvane_common::network::client {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view LOG_TARGET = "kelvane_common::network::client";
constexpr metrics::Metadata METRICS_METADATA{LOG_TARGET, LOG_TARGET, log::Level::Info};

// Back-off between failed opens starts at 10ms and doubles after each failure: 10, 20, 40, … 2560,
// then 5120 is capped to 5000ms.
constexpr time::Duration INITIAL_RETRY_DELAY = 10ms;
constexpr time::Duration MAX_RETRY_DELAY = 5s;
// A warning is logged once failures have lasted past 10s, and again each time they pass the next
// 10s step.
constexpr time::Duration WARNING_STEP = 10s;
constexpr time::Duration CLOSE_PAUSE = 100ms;
// Queued batches are gathered into one write up to these bounds. Every
// encoded byte counts: a stream without vectored writes copies the whole
// frame, attachments included, into the write buffer, which must stay
// within one batch's size.
constexpr std::size_t MAX_WRITES_PER_CALL = 64;
constexpr std::uint64_t MAX_BYTES_PER_CALL = raw::MAX_BATCH_MESSAGE_SIZE;

using Ready = Result<void, NetworkError>;

// A wait that ended because the task itself is being cancelled.
[[noreturn]] void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

// Elapsed time as fractional seconds, for log messages.
double seconds_since(time::Instant start) {
  return std::chrono::duration<double>(time::now() - start).count();
}

// One pseudo-random bit per call. Each thread seeds its own generator once, so no lock is needed.
bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

std::uint64_t encoded_length(const raw::RequestBatch& batch) {
  return raw::RawEncoder<proto::file_protocol::RequestOperation>::encoded_len(*batch);
}

std::string optional_address(const std::optional<asio::ip::tcp::endpoint>& address) {
  return address ? "Some(" + format_address(*address) + ")" : std::string("None");
}

}  // namespace

// The table lock is released before the counter is registered, so no metrics call runs while the
// table is held. Returns how many requests were timed out.
std::size_t ConnectionState::fail_all_pending() {
  std::size_t count;
  {
    auto table = pending.lock();
    count = table->timeout_all();
  }
  // A zero count registers nothing.
  if (count != 0) {
    metrics::register_counter("client.network.request_timeouts_total", {{"kind", "connection"}}, METRICS_METADATA)
        .increment(count);
  }
  return count;
}

// Refuses once teardown has begun, so an open that finishes after shut_down_stream cannot install
// signals that no shutdown will reach.
bool ConnectionState::install_stream(std::shared_ptr<StreamSignals> signals) {
  auto current = current_.lock();
  if (current->torn_down) return false;
  current->signals = std::move(signals);
  return true;
}

// Marks the state torn down and copies the current signals under the lock, then notifies outside
// it. The flag makes every later install_stream fail.
void ConnectionState::shut_down_stream() {
  std::shared_ptr<StreamSignals> signals;
  {
    auto current = current_.lock();
    current->torn_down = true;
    signals = current->signals;
  }
  if (signals) {
    signal_write_shutdown(*signals);
    signals->read_shutdown.notify_one();
  }
}

// writer_wake is notified too, because the write loop may be parked on it with an empty queue.
// Waking it makes the loop look at write_shutdown again.
void ConnectionState::signal_write_shutdown(StreamSignals& signals) {
  signals.write_shutdown.notify_one();
  writer_wake.notify_one();
}

// The connection task: opening with back-off, writing, re-opening.
class ConnectionTask {
 public:
  ConnectionTask(Connection handle, async::OneshotSender<Ready> ready, std::shared_ptr<NetworkDelegate> delegate,
                 std::optional<tracing::Span> parent_span)
      : handle_(std::move(handle)),
        ready_(std::move(ready)),
        delegate_(std::move(delegate)),
        parent_span_(std::move(parent_span)),
        queue_(handle_.state_->write_queue.receiver()),
        address_text_(format_address(handle_.address_)) {
    // Reserving one batch's size up front lets writes of that size encode without growing the
    // buffer.
    write_buffer_.reserve(raw::MAX_BATCH_MESSAGE_SIZE);
  }

  // Each pass first times out everything still pending, then opens a stream and, on success, runs
  // the write loop until that stream ends. Only a non-retryable error before the first successful
  // open ends the task normally; any other error is retried, and cancellation ends it by throwing.
  asio::awaitable<void> run() {
    KELVANE_LOG_DEBUG(LOG_TARGET, "Spawning write side for connection {}/{}", handle_.index_, address_text_);
    time::Instant attempt_clock = time::now();
    time::Duration warning_threshold = WARNING_STEP;
    time::Duration delay = INITIAL_RETRY_DELAY;
    for (;;) {
      handle_.state_->fail_all_pending();
      std::optional<tracing::ActiveSpan> attempt_span;
      if (parent_span_) attempt_span.emplace(tracing::Span::child_of(parent_span_, "open_connection"));
      auto opened = co_await handle_.open_connection(delegate_);
      attempt_span.reset();
      if (!opened) {
        const NetworkError& error = opened.error();
        // ready_ exists only until the first open, so a non-retryable error is fatal only then.
        // Later the same error is retried like any other.
        if (!error.is_retryable() && ready_) {
          KELVANE_LOG_ERROR(LOG_TARGET, "Fatal error opening connection to {}: {}", address_text_, error);
          (void)ready_->send(fail(error));
          co_return;
        }
        KELVANE_LOG_DEBUG(LOG_TARGET, "Failed to open connection, retrying in {}: {}", sync::duration_debug_text(delay),
                          error);
        // Example: failures that started 12s ago pass the 10s threshold, so one warning is logged
        // and the threshold becomes 20s.
        if (time::now() - attempt_clock > warning_threshold) {
          KELVANE_LOG_WARN(LOG_TARGET, "Unable to open a connection for {} seconds to {}: {}",
                           std::chrono::duration_cast<std::chrono::seconds>(warning_threshold).count(), address_text_,
                           error);
          warning_threshold += WARNING_STEP;
        }
        auto slept = co_await async::sleep_for(delay);
        // A failed sleep means this coroutine was cancelled, so it throws instead of retrying.
        if (!slept) throw_cancelled();
        delay = std::min(delay * 2, MAX_RETRY_DELAY);
        continue;
      }
      // Back-off restarts at 10ms after every successful open.
      delay = INITIAL_RETRY_DELAY;
      if (ready_) {
        (void)ready_->send(Ready{});
        ready_.reset();
      }
      KELVANE_LOG_INFO(LOG_TARGET, "Opened connection to {}", address_text_);
      co_await write_loop(*opened->stream, *opened->signals, time::now());
      // Drops this task's reference to the stream; the reader spawned for it was given its own.
      opened->stream.reset();
      KELVANE_LOG_WARN(LOG_TARGET, "Connection to {} closed, sleeping for 100ms", address_text_);
      auto slept = co_await async::sleep_for(CLOSE_PAUSE);
      if (!slept) throw_cancelled();
      // Failure time for the warnings is measured from this close, not from the first attempt ever
      // made.
      attempt_clock = time::now();
    }
  }

 private:
  // Writes queued batches until the stream is to be closed.
  asio::awaitable<void> write_loop(AsyncStream& stream, StreamSignals& signals, time::Instant opened_at) {
    for (;;) {
      std::optional<QueuedWrite> item;
      bool shutdown = false;
      // A carried batch goes ahead of anything still queued, which keeps the queue order.
      if (carried_) {
        item = std::move(carried_);
        carried_.reset();
      } else {
        // Both ready: either is taken with equal chances.
        const bool signalled = signals.write_shutdown.has_permit();
        // When shutdown is signalled and an item is also queued, the coin decides which one is
        // handled first. With no signal, the queue is always tried.
        if (!signalled || coin_flip()) {
          auto queued = queue_.try_receive();
          if (queued) item.emplace(std::move(*queued));
        }
        if (!item && signalled) {
          // Consumes the shutdown signal that has_permit reported above.
          auto notified = co_await signals.write_shutdown.notified();
          if (!notified) throw_cancelled();
          shutdown = true;
        }
        if (!item && !shutdown) {
          // Nothing queued: one wait, woken by the next item and by the
          // shutdown signal alike, then both are looked at again.
          auto queued = queue_.try_receive();
          if (queued) {
            item.emplace(std::move(*queued));
          } else {
            if (queued.error() == async::Errc::channel_closed) co_return;  // torn down
            auto woken = co_await handle_.state_->writer_wake.notified();
            if (!woken) throw_cancelled();
            continue;
          }
        }
      }
      if (shutdown) {
        KELVANE_LOG_WARN(LOG_TARGET, "Shutdown signal on connection {}/{} after {}s, waiting for new connection",
                         handle_.index_, address_text_, seconds_since(opened_at));
        co_return;
      }
      // Batches queued meanwhile go out with this one, in one write.
      std::vector<QueuedWrite> items;
      // The first item is always taken, even if it alone reaches the byte bound. More are gathered
      // only while under 64 items and the byte limit, and gathering stops as soon as shutdown is
      // signalled.
      std::uint64_t bytes = encoded_length(item->request.batch);
      items.push_back(std::move(*item));
      while (items.size() < MAX_WRITES_PER_CALL && bytes < MAX_BYTES_PER_CALL && !signals.write_shutdown.has_permit()) {
        auto queued = queue_.try_receive();
        if (!queued) break;
        const std::uint64_t next = encoded_length(queued->request.batch);
        // Example: with a limit of 1000 and 900 gathered, a batch of 200 would make 1100, so it is
        // kept in carried_ rather than dropped.
        if (bytes + next > MAX_BYTES_PER_CALL) {
          // It opens the next write.
          carried_ = std::move(*queued);
          break;
        }
        bytes += next;
        items.push_back(std::move(*queued));
      }
      // False means the stream failed; the loop ends and run opens a new one.
      if (!co_await write_some(std::move(items), stream, signals, opened_at)) co_return;
    }
  }

  // Writes the batches of `items` whose deadline leaves time for it, with one
  // write. False when the stream failed and is to be closed.
  asio::awaitable<bool> write_some(std::vector<QueuedWrite> items, AsyncStream& stream, StreamSignals& signals,
                                   time::Instant opened_at) {
    auto context = context::ContextFactory::new_system_context("connection", "submit_requests");
    const time::Instant start = time::now();
    outgoing_.clear();
    for (auto& item : items) {
      // Releasing the reservation frees queue room for submitters as soon as the item is taken,
      // before its write finishes.
      item.room.release();  // the item has left the queue
      const WriteableRequest& request = item.request;
      context->metrics().add_timer("client.connection.request_queue_time", start - request.enqueued_at);
      // A request with less than MIN_WRITE_TIME_REMAINING left is answered TimedOut through the
      // pending table instead of being written.
      if (!request.deadline.has_available(MIN_WRITE_TIME_REMAINING)) {
        KELVANE_LOG_WARN(
            LOG_TARGET,
            "Request {} timed out due to insufficient deadline time remaining (< {} microseconds), deadline: {}",
            request.request_id, std::chrono::duration_cast<std::chrono::microseconds>(MIN_WRITE_TIME_REMAINING).count(),
            request.deadline.debug_text());
        handle_.state_->pending.lock()->timeout_request(request.request_id);
        continue;
      }
      outgoing_.push_back({request.request_id, request.batch});
    }
    // Every item had expired: nothing is written, and the stream is kept.
    if (outgoing_.empty()) co_return true;
    const std::size_t count = outgoing_.size();
    // All remaining batches are encoded into write_buffer_ and sent on the stream by a single
    // call.
    auto written =
        co_await handle_.protocol_->encoder().encode_all_into(outgoing_, write_buffer_, stream, handle_.address_);
    // Cleared at once, so it holds no batches between writes but keeps its capacity.
    outgoing_.clear();
    // A batch that could not be encoded (too large for one frame) may have
    // grown the buffer; the memory beyond one batch's size goes back.
    if (write_buffer_.capacity() > raw::MAX_BATCH_MESSAGE_SIZE) {
      // Swapping with an empty vector frees the storage, which clear would keep; the reserve then
      // restores the usual size.
      std::vector<std::uint8_t>().swap(write_buffer_);
      write_buffer_.reserve(raw::MAX_BATCH_MESSAGE_SIZE);
    }
    if (!written) {
      KELVANE_LOG_WARN(LOG_TARGET, "Write error on connection {}/{} after {}s, killing connection: {}", handle_.index_,
                       address_text_, seconds_since(opened_at), written.error());
      // The read side is told to shut down as well, so this stream's reader stops together with
      // the writer.
      signals.read_shutdown.notify_one();
      co_return false;
    }
    const time::Duration took = time::now() - start;
    // One sample per written batch, each lasting as long as the whole write, so the timer's count
    // matches the batch count.
    for (std::size_t i = 0; i < count; ++i) context->metrics().add_timer("client.connection.encode_and_write", took);
    co_return true;
  }

  Connection handle_;  // a copy: the task never tears its own connection down
  std::optional<async::OneshotSender<Ready>> ready_;  // until the first open or a fatal error
  std::shared_ptr<NetworkDelegate> delegate_;
  const std::optional<tracing::Span> parent_span_;
  async::Receiver<QueuedWrite> queue_;
  // Taken from the queue but not yet written: by a wait that a shutdown won,
  // or as the first batch that did not fit the previous write.
  std::optional<QueuedWrite> carried_;
  std::vector<std::uint8_t> write_buffer_;  // reused for every write of every stream
  std::vector<OutgoingBatch<proto::file_protocol::RequestOperation>> outgoing_;  // reused likewise
  const std::string address_text_;
};

// Fills a handle, gives a clone of it to the task, and waits on the oneshot for the first open's
// outcome. Only the returned handle owns task_. The task's clone has none, so its destructor tears
// nothing down.
asio::awaitable<Result<Connection, NetworkError>> Connection::create(ConnectionOptions options) {
  Connection handle;
  handle.tls_server_name_ = std::move(options.tls_server_name);
  handle.context_factory_ = options.context_factory;
  handle.address_ = options.address;
  handle.protocol_ = std::move(options.protocol);
  handle.state_ = std::make_shared<ConnectionState>(std::move(options.request_window));
  handle.index_ = options.index;
  handle.location_ = options.location;
  handle.tls_config_ = std::move(options.tls_config);
  handle.strand_ = asio::make_strand(options.executor);

  auto [ready, ready_receiver] = async::make_oneshot<Ready>();
  auto task = std::make_shared<ConnectionTask>(handle.clone(), std::move(ready), std::move(options.delegate),
                                               std::move(options.parent_span));
  handle.task_ = std::make_unique<async::TaskSet>(handle.strand_);
  // The lambda takes the task pointer by value, so the coroutine frame owns the task for its whole
  // run.
  handle.task_->spawn([](std::shared_ptr<ConnectionTask> task) -> asio::awaitable<void> {
    co_await task->run();
  }(std::move(task)));

  auto outcome = co_await ready_receiver.receive();
  if (!outcome) {
    // An aborted receive means this create was cancelled. Any other receive error means the task
    // ended without sending.
    if (outcome.error() == asio::error::operation_aborted) throw_cancelled();
    co_return fail(NetworkError::connection_failed(
        fmt::format("connection task to {} exited before opening", format_address(handle.address_))));
  }
  // The task sent a fatal open error.
  if (!*outcome) co_return fail(std::move(outcome->error()));
  // From the first open on, requests may be pending: their deadlines are
  // kept for the connection's whole life, also between its streams.
  handle.task_->spawn(time_out_pending_requests(handle.state_, handle.index_, handle.address_));
  co_return std::move(handle);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Whatever this handle owned is torn down before it takes over the other's state. The moved-from
  // handle is left without task_, so its destructor does nothing.
  if (this != &other) {
    tear_down();
    tls_server_name_ = std::move(other.tls_server_name_);
    context_factory_ = other.context_factory_;
    address_ = other.address_;
    protocol_ = std::move(other.protocol_);
    state_ = std::move(other.state_);
    index_ = other.index_;
    location_ = other.location_;
    task_ = std::move(other.task_);
    tls_config_ = std::move(other.tls_config_);
    strand_ = std::move(other.strand_);
  }
  return *this;
}

Connection::~Connection() { tear_down(); }

void Connection::tear_down() noexcept {
  // Only a handle that owns task_ acts, and task_ is moved out first, so a second call returns at
  // once.
  if (!task_) return;
  auto task = std::move(task_);
  // Task cancellation comes first; then the stream is shut down, the queue closed and the pending
  // requests failed.
  task->cancel_all();
  // A lock poisoned by a broken invariant refuses these steps; each is
  // logged and the others still run (this runs in destructors).
  auto step = [this](const char* what, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      KELVANE_LOG_ERROR(LOG_TARGET, "connection {}/{}: could not {} while tearing down: {}", index_,
                        format_address(address_), what, e.what());
    }
  };
  step("shut the stream down", [this] { state_->shut_down_stream(); });
  // Closing the queue makes later sends in submit_requests fail, so submitters get an error
  // instead of waiting for a writer.
  step("close the write queue", [this] { state_->write_queue.close(); });
  step("fail pending requests", [this] { (void)state_->fail_all_pending(); });
}

// Copies everything but task_, so a clone shares the state but never tears it down.
Connection Connection::clone() const {
  Connection copy;
  copy.tls_server_name_ = tls_server_name_;
  copy.context_factory_ = context_factory_;
  copy.address_ = address_;
  copy.protocol_ = protocol_;
  copy.state_ = state_;
  copy.index_ = index_;
  copy.location_ = location_;
  copy.tls_config_ = tls_config_;
  copy.strand_ = strand_;
  return copy;
}

asio::awaitable<Result<OpenedConnection, NetworkError>> Connection::open_connection(
    std::shared_ptr<NetworkDelegate> delegate) const {
  auto opened = co_await open_stream(address_, tls_server_name_, tls_config_, strand_);
  if (!opened) co_return fail(std::move(opened.error()));
  auto remote = opened->remote_address;
  auto local = opened->local_address;

  // The address dialled: a stream reset by its peer already no longer knows it.
  OneshotNetworkClient handshake(std::move(opened->stream), protocol_, address_);
  // The delegate's handshake runs over a one-shot client before the stream is shared with the
  // reader and the writer.
  auto initialized = co_await delegate->initialize_connection(handshake, location_, index_);
  if (!initialized) co_return fail(std::move(initialized.error()));
  KELVANE_LOG_TRACE(LOG_TARGET, "Connected to remote_adr={}, local_addr={}", optional_address(remote),
                    optional_address(local));

  std::shared_ptr<AsyncStream> stream(std::move(handshake).into_inner());
  auto signals = std::make_shared<StreamSignals>();
  if (!state_->install_stream(signals)) {
    // Torn down meanwhile: this task is being cancelled; no reader may outlive it.
    co_return fail(NetworkError::connection_closed());
  }
  // The reader is spawned only after install_stream succeeded, so shut_down_stream can always
  // reach its read_shutdown signal.
  spawn_response_reader(protocol_->new_decoder_of<proto::file_protocol::ResponseOperation>(), stream, state_, index_,
                        address_, signals, std::move(delegate));
  co_return OpenedConnection{std::move(stream), std::move(signals)};
}

}  // namespace kelvane_common::network::client

namespace kelvane_common::network::client {

// Steps, in order: a request-window permit, a pending entry, write-queue room, the queue send,
// then the wait for the answer. Each failure after the pending entry exists removes it with
// timeout_request, so its permit is not kept.
asio::awaitable<Result<Response, NetworkError>> Connection::submit_requests(raw::RequestBatch batch,
                                                                          context::Deadline deadline) const {
  auto context = context::ContextFactory::new_system_context("connection", "submit_requests");
  auto timer = context->metrics().new_leaf_timer("client.connection.submit_requests");
  auto [responder, response] = async::make_oneshot<PendingAnswer>();
  // Ids come from an atomic counter in the shared state, so they stay distinct across the streams
  // of one connection.
  const NetworkRequestId request_id{state_->next_request_id.fetch_add(1)};

  auto permit = co_await state_->request_window.acquire(deadline);
  if (!permit) co_return fail(std::move(permit.error()));
  // An error from acquire is returned as a failure. A missing permit means the deadline passed
  // while waiting, and it becomes a TimedOut response rather than an error.
  if (!*permit) {
    KELVANE_LOG_DEBUG(LOG_TARGET, "Timed out waiting for request permit for request {} on connection {}/{}", request_id,
                      index_, format_address(address_));
    co_return Response::timed_out(request_id);
  }
  timer.mark_timer("acquire_request_permit");

  bool wake_reader = false;
  {
    auto pending = state_->pending.lock();
    wake_reader = pending->add(PendingRequest{request_id, std::move(**permit), std::move(responder), deadline, time::now()});
    PendingRequests::raise_gauge();
  }
  // The notification is sent after the table lock is released.
  if (wake_reader) state_->earlier_deadline.notify_one();
  timer.mark_timer("add_pending_request");

  auto room = state_->write_queue.try_reserve();
  // Only a full queue waits. Any other reservation error falls through, and the request fails
  // below as a send failure.
  if (!room && room.error() == async::Errc::no_permits) {
    // Waits for queue room or the deadline, whichever comes first.
    auto raced = co_await async::race_deadline(deadline.instant(),
                                               state_->write_queue.async_reserve(asio::experimental::deferred));
    auto [sleep_error] = raced.a;
    auto [reserve_error, reserved] = std::move(raced.b);
    if (raced.a_first() || reserve_error == asio::error::operation_aborted) {
      if (sleep_error) throw_cancelled();  // the caller is cancelled, not timed out
      metrics::register_counter("client.network.write_queue_full_total", {}, METRICS_METADATA).increment(1);
      KELVANE_LOG_DEBUG(LOG_TARGET, "Timed out waiting for write queue capacity for request {} on connection {}/{}",
                        request_id, index_, format_address(address_));
      state_->pending.lock()->timeout_request(request_id);
      co_return Response::timed_out(request_id);
    }
    if (reserve_error) {
      room = fail(reserve_error);
    } else {
      room = std::move(reserved);
    }
  }
  bool queued = false;
  if (room) {
    queued = state_->write_queue.send(std::move(*room), WriteableRequest{request_id, batch, deadline, time::now()})
                 .has_value();
  }
  // The writer may be parked on writer_wake with an empty queue; this wakes it to take the new
  // item.
  if (queued) state_->writer_wake.notify_one();
  if (!queued) {
    // The connection was torn down. Its pending entry goes now, with its
    // permit and its share of the gauge.
    state_->pending.lock()->timeout_request(request_id);
    co_return fail(NetworkError::transfer_failed("Failed to send message to connection: SendError { .. }"));
  }
  timer.mark_timer("send_to_write_queue");

  // No timer of its own: the connection answers the entry TimedOut at its
  // deadline (time_out_pending_requests), whatever state its stream is in.
  auto answer = response.try_receive();
  // Trying first avoids suspending when the answer has already arrived.
  if (!answer && answer.error() == async::Errc::empty) {
    answer = co_await response.receive();
    // An aborted receive means this coroutine is being cancelled, not that the answer was lost.
    if (!answer && answer.error() == asio::error::operation_aborted) throw_cancelled();
  }
  timer.mark_timer("wait_for_response");
  // A channel closed without an answer is reported as TimedOut, the same as the other ways an
  // answer can go missing.
  if (!answer) {
    KELVANE_LOG_DEBUG(LOG_TARGET,
                      "request_batch={} to connection {}/{} had receiving channel closed, treating as timeout",
                      request_id, index_, format_address(address_));
    co_return Response::timed_out(request_id);
  }
  co_return std::move(*answer);
}

}  // namespace kelvane_common::network::client
