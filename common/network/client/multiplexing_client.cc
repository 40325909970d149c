// g++ 12 reports a false -Wmismatched-new-delete when it inlines the race
// helper's coroutine frame (allocated and freed by Asio's own frame
// operators) into the caller; the pragma must precede the includes to cover
// the inlined header code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "common/network/client/multiplexing_client.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <random>

#include "common/async/channel.h"
#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/network/client/deferred_task.h"
#include "common/network/open_stream.h"
#include "common/network/raw/raw_encoder.h"
#include "common/proto/codec.h"
#include "common/network/tls/provider.h"

namespace kelvane_common::network::client {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view LOG_TARGET = "kelvane_common::network::client";

// Turns a cancelled wait into an exception, so cancellation leaves the coroutine instead of
// becoming a NetworkError result.
[[noreturn]] void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

std::size_t random_index(std::size_t size) {
  // One generator per thread, seeded once, so picks from different threads share no state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // The caller passes a non-empty size: pooled_connection checks for an empty pool first.
  return std::uniform_int_distribution<std::size_t>(0, size - 1)(generator);
}

NetworkError join_failure(const std::string& what) {
  return NetworkError::connection_failed(fmt::format("failed to join against connection initialization: {}", what));
}

using Opened = Result<Connection, NetworkError>;

// The connection's own span is open until it has opened or failed.
asio::awaitable<void> open_one(ConnectionOptions options, async::Sender<Opened> results) {
  // initialize_connections always sets parent_span, so the dereference has a span to enter.
  tracing::ActiveSpan span(*options.parent_span);
  auto opened = co_await Connection::create(std::move(options));
  // A collector that gave up no longer listens: the connection closes here.
  (void)results.send(std::move(opened));
}

// A batch the frame format cannot carry: the encoder, or the server's
// decoder, would refuse it on every attempt, each refusal costing the
// connection it was sent on. Refused once, before it reaches one.
Result<void, NetworkError> check_frame_limits(const raw::RequestBatch& batch) {
  // The message count is checked first, so the per-message loops below run over a bounded batch.
  if (batch->size() > raw::MAX_MESSAGES_PER_BATCH) {
    return fail(NetworkError::input_error(fmt::format("Request batch has too many messages: {} (max {})",
                                                      batch->size(), raw::MAX_MESSAGES_PER_BATCH)));
  }
  for (std::size_t i = 0; i < batch->size(); ++i) {
    const auto& message = *(*batch)[i];
    // Each message body and each attachment is checked alone against MAX_ITEM_SIZE before the
    // whole framed batch is measured.
    const std::uint64_t encoded = proto::encoded_len(message.protobuf_message);
    if (encoded > raw::MAX_ITEM_SIZE) {
      return fail(NetworkError::input_error(fmt::format("Request message {} is too large: {} bytes (max {})", i,
                                                        encoded, raw::MAX_ITEM_SIZE)));
    }
    for (const auto& attachment : message.attachments) {
      if (attachment.length > raw::MAX_ITEM_SIZE) {
        return fail(NetworkError::input_error(fmt::format("Attachment of request message {} is too large: {} bytes (max {})",
                                                          i, attachment.length, raw::MAX_ITEM_SIZE)));
      }
    }
  }
  // The framed size counts the encoder's framing as well, so a batch whose items all fit can still
  // be refused here.
  const std::uint64_t framed = raw::RawEncoder<proto::file_protocol::RequestOperation>::encoded_len(*batch);
  if (framed > raw::MAX_BATCH_MESSAGE_SIZE) {
    return fail(NetworkError::input_error(
        fmt::format("Request batch is too large: {} bytes (max {})", framed, raw::MAX_BATCH_MESSAGE_SIZE)));
  }
  return {};
}

}  // namespace

retry::ExponentialBackoffStrategy default_request_retry_strategy() {
  retry::ExponentialBackoffStrategy::Options options;
  // There is no attempt limit, so retrying ends only when next_delay gives no delay for the
  // deadline. With these values the delays are 100 ms, 200 ms, 400 ms and 800 ms, then 1 s for
  // every later attempt.
  options.max_attempts = std::nullopt;
  options.initial_delay = 100ms;
  options.multiplier = 2.0;
  options.max_delay = 1s;
  options.min_time_remaining = 200us;
  options.jitter = false;
  return retry::ExponentialBackoffStrategy(options);
}

Result<std::shared_ptr<MultiplexingNetworkClient>, NetworkError> MultiplexingNetworkClient::create(Options options) {
  KELVANE_ENSURE(options.connections_per_location >= 1, "connections_per_location must be at least 1");
  KELVANE_ENSURE(options.delegate != nullptr && options.protocol != nullptr,
                 "the network client needs a delegate and a protocol");
  std::shared_ptr<const tls::TlsClientConfig> tls_config;
  // A TLS config exists only when a server name is given; an override takes the place of the
  // default provider's config.
  if (options.tls_server_name) {
    tls_config = options.tls_config_override ? options.tls_config_override
                                             : tls::TlsClientConfig::create(*tls::generate_default_provider());
  } else {
    KELVANE_LOG_WARN(LOG_TARGET, "TLS client disabled, will try to use insecure connections");
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<MultiplexingNetworkClient>(new MultiplexingNetworkClient(std::move(options), tls_config));
}

MultiplexingNetworkClient::MultiplexingNetworkClient(Options options,
                                                     std::shared_ptr<const tls::TlsClientConfig> tls_config)
    : delegate_(std::move(options.delegate)),
      tls_server_name_(std::move(options.tls_server_name)),
      context_factory_(options.context_factory),
      protocol_(std::move(options.protocol)),
      connections_(std::make_shared<sync::blocking::Mutex<Pools>>()),
      connections_per_location_(options.connections_per_location),
      request_window_size_(options.request_window_size),
      tls_config_(std::move(tls_config)),
      executor_(std::move(options.executor)),
      default_retry_(default_request_retry_strategy()) {}

MultiplexingNetworkClient::~MultiplexingNetworkClient() {
  // The connections close outside the map's lock.
  Pools pools;
  try {
    // The pools are moved out under the lock and destroyed when `pools` leaves scope at the end of
    // the destructor. Tearing the connections down therefore happens after the guard is released.
    auto guard = connections_->lock();
    pools = std::move(*guard);
  } catch (const std::exception& e) {
    // Poisoned by a broken invariant: the pools close with the map instead.
    KELVANE_LOG_ERROR("kelvane_common::network::client", "closing the connection pools: {}", e.what());
  }
}

// The caller's span is taken here, while the calling thread is still the
// caller's: a coroutine body may start and resume anywhere.
asio::awaitable<Result<Response, NetworkError>> MultiplexingNetworkClient::send_request(context::Deadline deadline,
                                                                                      NetworkLocationId location,
                                                                                      raw::RequestBatch batch) {
  return send_with_retry(tracing::current_span(), deadline, location, std::move(batch), default_retry_);
}

asio::awaitable<Result<Response, NetworkError>> MultiplexingNetworkClient::send_request_with_retry(
    context::Deadline deadline, NetworkLocationId location, raw::RequestBatch batch,
    const retry::RetryStrategy& strategy) {
  // The strategy is held by reference for the whole retry loop, so it must stay alive until the
  // returned awaitable completes.
  return send_with_retry(tracing::current_span(), deadline, location, std::move(batch), strategy);
}

asio::awaitable<Result<Response, NetworkError>> MultiplexingNetworkClient::send_with_retry(
    std::optional<tracing::Span> parent_span, context::Deadline deadline, NetworkLocationId location,
    raw::RequestBatch batch, const retry::RetryStrategy& strategy) {
  // Checked once, before any attempt, so a batch that can never be framed fails with input_error
  // without using a connection.
  if (auto sendable = check_frame_limits(batch); !sendable) co_return fail(std::move(sendable.error()));
  for (std::uint64_t attempt = 0;; ++attempt) {
    // The batch is passed again on each attempt, not moved away, so it is still there for the next
    // one.
    auto result = co_await send_request_internal(deadline, location, batch, parent_span);
    // Success, or an error that is not retryable, returns at once without consulting the strategy.
    if (result || !result.error().is_retryable()) co_return result;
    // Attempts count from 0, so with the default strategy the first retry sleeps 100 ms.
    auto delay = strategy.next_delay(attempt, deadline.instant());
    // When the strategy gives no further delay, the result is a timeout with request id 0, which
    // is not the id of any attempt.
    if (!delay) co_return Response::timed_out(NetworkRequestId{0});
    auto slept = co_await async::sleep_for(*delay);
    // A sleep that ends early means the caller was cancelled, which propagates as an exception.
    if (!slept) throw_cancelled();
  }
}

asio::awaitable<Result<Response, NetworkError>> MultiplexingNetworkClient::send_request_internal(
    context::Deadline deadline, NetworkLocationId location, raw::RequestBatch batch,
    std::optional<tracing::Span> parent_span) {
  // Phase A without waiting: an address known at once and an open pool leave
  // nothing to race, so no task is spawned and no timer started. A deadline
  // that has passed already takes the race below, where either side may win.
  if (!deadline.expired()) {
    // An empty optional means the address is not known without waiting; a known lookup error is
    // returned as it stands.
    if (auto address = delegate_->location_address_now(location)) {
      if (!*address) co_return fail(std::move(address->error()));
      if (auto connection = pooled_connection(**address)) {
        // The pooled path needs no race: submit_requests bounds each of its own waits by the
        // deadline.
        co_return co_await connection->submit_requests(std::move(batch), deadline);
      }
    }
  }
  auto executor = co_await asio::this_coro::executor;
  // The deadline timer races the lookup and the opening of the pool; the side that loses is
  // cancelled.
  auto raced = co_await async::race_deadline(
      deadline.instant(), deferred_task(executor, obtain_connection(location, std::move(parent_span))));
  auto [sleep_error] = raced.a;
  // Both sides' results are unpacked, but only the winner's are used below.
  auto [failure, connection] = std::move(raced.b);
  if (raced.a_first()) {
    // An error from the deadline's timer means the race itself was cancelled, not that the
    // deadline passed.
    if (sleep_error) throw_cancelled();
    // Whatever phase A had started is gone with the race, pools being
    // opened included.
    std::string text = fmt::format("Timed out getting connection to location {}", location);
    KELVANE_LOG_DEBUG(LOG_TARGET, "{}", text);
    co_return fail(NetworkError::connection_failed(std::move(text)));
  }
  // An exception thrown inside obtain_connection is passed on to the caller.
  if (failure) std::rethrow_exception(failure);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return co_await connection->submit_requests(std::move(batch), deadline);
}

asio::awaitable<Result<Connection, NetworkError>> MultiplexingNetworkClient::obtain_connection(
    NetworkLocationId location, std::optional<tracing::Span> parent_span) {
  auto address = co_await delegate_->get_location_address(location);
  if (!address) co_return fail(std::move(address.error()));
  for (;;) {
    // The pool is looked up again after each initialization, because the pool installed may be
    // another request's, or may have been shut down in the meantime.
    if (auto connection = pooled_connection(*address)) co_return std::move(*connection);
    auto initialized = co_await initialize_connections(location, *address, parent_span);
    if (!initialized) co_return fail(std::move(initialized.error()));
  }
}

std::optional<Connection> MultiplexingNetworkClient::pooled_connection(const asio::ip::tcp::endpoint& address) const {
  auto pools = connections_->lock();
  auto found = pools->find(address);
  // A location with no entry and a location with an empty list are both treated as having no pool.
  if (found == pools->end() || found->second.empty()) return std::nullopt;
  // The clone shares the state but does not own the task, so dropping it leaves the pooled
  // connection open.
  return found->second[random_index(found->second.size())].clone();
}

asio::awaitable<Result<void, NetworkError>> MultiplexingNetworkClient::initialize_connections(
    NetworkLocationId location, asio::ip::tcp::endpoint address, std::optional<tracing::Span> parent_span) {
  // Open until the pool is installed or the opening fails or is dropped.
  tracing::ActiveSpan span(tracing::Span::child_of(parent_span, "initialize_connections"));
  std::vector<Connection> opened;
  opened.reserve(connections_per_location_);
  // A single window is shared by every connection of the new pool, so its size limits the requests
  // of the whole location.
  RequestWindow window(request_window_size_);
  auto channel = async::make_channel<Opened>();
  async::Sender<Opened> results = std::move(channel.first);
  async::Receiver<Opened> collector = std::move(channel.second);
  // Dropped on every way out, which cancels the openings still running.
  async::TaskSet tasks(executor_);
  for (std::uint64_t index = 0; index < connections_per_location_; ++index) {
    ConnectionOptions options{.index = index,
                              .location = location,
                              .address = address,
                              .delegate = delegate_,
                              .tls_server_name = tls_server_name_,
                              .protocol = protocol_,
                              .request_window = window,
                              .context_factory = context_factory_,
                              .tls_config = tls_config_,
                              .executor = executor_,
                              .parent_span = tracing::Span::child_of(span.span(), fmt::format("connection-{}", index))};
    // When an opening task ends without returning normally, a join failure is sent in its place,
    // so the collector never waits for a result that will not come.
    tasks.spawn(open_one(std::move(options), results), [results](async::TaskResult<void> done) mutable {
      if (!done) (void)results.send(fail(join_failure(done.error().debug_text())));
    });
  }
  // The first failure returns at once. That drops the connections already opened and, through
  // `tasks`, cancels the openings still running.
  while (opened.size() < connections_per_location_) {
    auto next = co_await collector.receive();
    if (!next) {
      // An aborted receive means this coroutine was cancelled, so it leaves as a cancellation
      // rather than as a connection error.
      if (next.error() == asio::error::operation_aborted) throw_cancelled();
      co_return fail(join_failure(next.error().message()));
    }
    if (!*next) co_return fail(std::move(next->error()));
    opened.push_back(std::move(**next));
  }
  {
    auto pools = connections_->lock();
    // Another request may have installed a pool meanwhile: it stays, and
    // this list closes when it goes out of scope, after the lock.
    auto [entry, inserted] = pools->try_emplace(address, std::move(opened));
    (void)entry;
    (void)inserted;
  }
  co_return Result<void, NetworkError>{};
}

Result<void, NetworkError> MultiplexingNetworkClient::shutdown_location_by_address(
    const asio::ip::tcp::endpoint& address) {
  std::optional<std::vector<Connection>> removed;
  {
    auto pools = connections_->lock();
    // The entry is taken out under the lock, and the connections are torn down only when `removed`
    // is reset after the lock is released. Requests still holding copies then fail.
    auto node = pools->extract(address);
    if (node) removed = std::move(node.mapped());
  }
  if (removed) {
    KELVANE_LOG_INFO(LOG_TARGET, "Shutting down {} connections for location {}", removed->size(),
                     format_address(address));
    removed.reset();
  } else {
    KELVANE_LOG_DEBUG(LOG_TARGET, "No connections found for location {}", format_address(address));
  }
  // Always returns success, whether or not the address had a pool.
  return {};
}

std::size_t MultiplexingNetworkClient::pool_size(const asio::ip::tcp::endpoint& address) const {
  auto pools = connections_->lock();
  auto found = pools->find(address);
  // An address without a pool counts as 0.
  return found == pools->end() ? 0 : found->second.size();
}

std::vector<Connection> MultiplexingNetworkClient::pool(const asio::ip::tcp::endpoint& address) const {
  std::vector<Connection> copies;
  auto pools = connections_->lock();
  auto found = pools->find(address);
  if (found != pools->end()) {
    // The copies are clones that do not own the task, taken under the lock; they stay usable until
    // the pool's owning handles are dropped.
    for (const auto& connection : found->second) copies.push_back(connection.clone());
  }
  return copies;
}

}  // namespace kelvane_common::network::client
