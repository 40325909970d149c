/*
 * Tests of MultiplexingNetworkClient against a real loopback TestServer, with one io_context run
 * on the test thread and a fake clock behind every deadline and back-off. Each test builds a
 * client with make_client and starts requests as detached coroutines through start, send or
 * send_once. It then runs the io_context until a condition holds and advances the fake clock to
 * make deadlines pass. Finally it inspects outcomes, captured logs, metrics, spans and the pooled
 * connection's state. TestDelegate supplies the server address and performs a handshake on every
 * new stream. Parameterised suites cover stream breaks and TLS certificate checks, and a last test
 * drives one connection from a multi-threaded Runtime.
 */
#include "common/async/testing/run.h"
#include "common/network/client/multiplexing_client.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/bytes/chain.h"
#include "common/bytes/shared_bytes.h"
#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"
#include "common/network/client/oneshot_client.h"
#include "common/network/testing/test_ca.h"
#include "common/network/testing/test_server.h"
#include "common/network/tls/provider.h"
#include "common/time/clock.h"
#include "common/tracing/span.h"

namespace kelvane_common::network::client {
namespace {

using namespace std::chrono_literals;
using proto::file_protocol::RequestOperation;
using testing::ServerAction;
using testing::ServerRequestBatch;
using testing::TestServer;
using testing::TestServerOptions;
using Outcome = Result<Response, NetworkError>;

// Builds a batch of one message whose operation id the echo handler sends back, so operation_of
// can tell which request an answer belongs to.
raw::RequestBatch request(std::uint64_t operation_id) {
  auto message = std::make_shared<raw::RequestMessage>();
  message->protobuf_message.set_operation_id(operation_id);
  return raw::make_batch<RequestOperation>({message});
}

// A request carrying one attachment of `size` bytes.
raw::RequestBatch request_with_attachment(std::uint64_t operation_id, std::size_t size) {
  // Used to push batches towards the frame limits. For example, 1,000,000 bytes stays under the 2
  // MiB item limit, while 2,097,153 is one byte above 2,097,152.
  auto message = std::make_shared<raw::RequestMessage>();
  message->protobuf_message.set_operation_id(operation_id);
  message->attachments.push_back(raw::Attachment::of(
      raw::FrozenChain::of(bytes::SharedBytes::from_vector(std::vector<std::byte>(size, std::byte{0x5a})))));
  return raw::make_batch<RequestOperation>({message});
}

// Locations map to one server; every new stream does a handshake exchange
// through the one-shot client (unless `hang_handshake`, which never ends).
class TestDelegate final : public NetworkDelegate {
 public:
  // Every location resolves to this one endpoint, so all requests share the pool of the test
  // server.
  explicit TestDelegate(asio::ip::tcp::endpoint address) : address_(address) {}

  // Returns the configured error while one is set, so a test can switch a working delegate into
  // failing without rebuilding the client.
  asio::awaitable<Result<asio::ip::tcp::endpoint, NetworkError>> get_location_address(
      NetworkLocationId /*location*/) override {
    // Taken because the concurrency test calls this from several runtime threads while tests may
    // set the error from the test thread.
    std::lock_guard lock(mutex_);
    if (address_error_) co_return fail(*address_error_);
    co_return address_;
  }

  // Runs once per new stream, so handshakes() counts the streams the client opened successfully,
  // including re-openings after a break.
  asio::awaitable<Result<void, NetworkError>> initialize_connection(OneshotNetworkClient& client,
                                                                    NetworkLocationId /*location*/,
                                                                    std::uint64_t /*index*/) override {
    // Waits on a copy of never_, which no shown code notifies, so the opening attempt stays inside
    // the handshake until it is abandoned; the deadline tests rely on this.
    if (hang_handshake_) {
      async::Notify never = never_;
      (void)co_await never.notified();
      co_return fail(NetworkError::connection_failed("handshake abandoned"));
    }
    // The handshake has its own 10 s deadline and is sent through the one-shot client. The server
    // sees it under the one-shot id, which is what the tests' handlers match to keep answering
    // handshakes while other batches get special treatment.
    auto answer = co_await client.send_request(context::Deadline::from_now(10s), NetworkLocationId{0}, request(999));
    if (!answer) co_return fail(std::move(answer.error()));
    // A handshake that came back without a received answer, for example timed out, fails the
    // opening with ConnectionFailed instead of letting a half-initialised stream into the pool.
    if (!answer->is_received()) co_return fail(NetworkError::connection_failed("no handshake answer"));
    std::lock_guard lock(mutex_);
    // Counted only after a successful answer, so a failed or hanging handshake never raises the
    // count.
    ++handshakes_;
    co_return Result<void, NetworkError>{};
  }

  // Records the id of every answer the client could not match to a pending request; the
  // late-answer test compares this list.
  asio::awaitable<void> handle_unknown_operation(std::vector<raw::DecodedResponse> messages,
                                                 NetworkRequestId request_id) override {
    std::lock_guard lock(mutex_);
    unknown_.push_back(request_id);
    (void)messages;
    co_return;
  }

  // The address is known without waiting: requests that find their pool
  // open skip the race of obtaining a connection.
  std::optional<Result<asio::ip::tcp::endpoint, NetworkError>> location_address_now(
      NetworkLocationId /*location*/) override {
    // While answer_at_once_ is off this returns nullopt, which makes the client fall back to the
    // awaitable get_location_address.
    if (!answer_at_once_) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Mirrors get_location_address: a set error wins over the address, so both lookup paths fail
    // the same way.
    if (address_error_) return Result<asio::ip::tcp::endpoint, NetworkError>(fail(*address_error_));
    return Result<asio::ip::tcp::endpoint, NetworkError>(address_);
  }
  void answer_at_once() { answer_at_once_ = true; }

  void set_address_error(NetworkError error) {
    std::lock_guard lock(mutex_);
    address_error_ = std::move(error);
  }
  void hang_handshake() { hang_handshake_ = true; }
  std::size_t handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }
  std::vector<NetworkRequestId> unknown() const {
    std::lock_guard lock(mutex_);
    return unknown_;
  }

 private:
  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  asio::ip::tcp::endpoint address_;
  std::optional<NetworkError> address_error_;  // guarded by mutex_
  std::size_t handshakes_ = 0;                 // guarded by mutex_
  std::vector<NetworkRequestId> unknown_;      // guarded by mutex_
  // Atomic because the test thread sets it while coroutines read it without taking mutex_.
  std::atomic<bool> hang_handshake_{false};
  std::atomic<bool> answer_at_once_{false};
  async::Notify never_;
};

// Collects the result of one spawned request. failure holds an exception the coroutine threw, or
// the cancellation it ended with; outcome is set only when there is none. done is written last so
// run_until can poll it.
struct Pending {
  std::optional<Outcome> outcome;
  std::exception_ptr failure;
  bool done = false;
};

// One io_context run by the test thread, real loopback sockets, the fake
// clock for every deadline and delay.
class MultiplexingClientTest : public ::testing::Test {
 protected:
  // The TLS suite overrides this with nothing, so it can build a server with a certificate before
  // its client.
  void SetUp() override { make_client(); }

  // Dumps the captured log records only for failing tests, to show what the client did.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& record : logs_.records()) {
        std::fprintf(stderr, "[%s] %s: %s\n", std::string(log::level_name(record.level)).c_str(),
                     record.target.c_str(), record.message.c_str());
      }
    }
    // The client is dropped first and its remaining handlers are polled so its connections wind
    // down before the server goes. restart() is needed because an io_context that ran out of work
    // returns from poll() at once until restarted.
    client_.reset();
    io_.restart();
    io_.poll();
    server_.reset();
    io_.restart();
    io_.poll();
  }

  // Emplacing replaces any previous server, so a test must call this before make_client if it
  // needs its own server options.
  void make_server(TestServerOptions options = {}) { server_.emplace(io_.get_executor(), std::move(options)); }

  // Reuses the existing server if there is one and gives the client a fresh delegate pointing at
  // it. Calling it again replaces the client built in SetUp, which had opened nothing because
  // create opens no connection.
  void make_client(std::uint64_t window = 64, std::optional<std::string> server_name = std::nullopt,
                   std::shared_ptr<const tls::TlsClientConfig> tls_config = nullptr) {
    if (!server_) make_server();
    delegate_ = std::make_shared<TestDelegate>(server_->endpoint());
    MultiplexingNetworkClient::Options options;
    options.protocol = raw::RawProtocol::create(4, context::ContextFactory(std::nullopt));
    // One connection per location keeps request ids and only_connection() deterministic.
    options.connections_per_location = 1;
    options.request_window_size = window;
    options.delegate = delegate_;
    options.tls_server_name = std::move(server_name);
    options.executor = io_.get_executor();
    options.tls_config_override = std::move(tls_config);
    // Dereferences create's result directly, so these tests only use options that create accepts.
    client_ = *MultiplexingNetworkClient::create(std::move(options));
  }

  // Only schedules the coroutine on io_; nothing runs until the test drives io_ through run_until,
  // finish or poll.
  std::shared_ptr<Pending> start(asio::awaitable<Outcome> task) {
    auto pending = std::make_shared<Pending>();
    asio::co_spawn(io_, std::move(task), [pending](std::exception_ptr e, Outcome outcome) {
      pending->failure = e;
      if (!e) pending->outcome.emplace(std::move(outcome));
      pending->done = true;
    });
    return pending;
  }
  // Goes through send_request and so through its retries, on location 0, with a deadline measured
  // on the fake clock.
  std::shared_ptr<Pending> send(std::uint64_t operation_id, time::Duration timeout = 10s) {
    return start(client_->send_request(context::Deadline::from_now(timeout), NetworkLocationId{0}, request(operation_id)));
  }
  // A single attempt through send_request_internal. Obtaining a connection that times out
  // therefore shows up as ConnectionFailed here, where send would retry and end in TimedOut(0).
  std::shared_ptr<Pending> send_once(std::uint64_t operation_id, time::Duration timeout) {
    return start(client_->send_request_internal(context::Deadline::from_now(timeout), NetworkLocationId{0},
                                                request(operation_id)));
  }

  // Runs handlers (waiting for real I/O) until `done` holds. A guard of
  // about 20 s without any handler fails the test instead of hanging it.
  template <typename Done>
  void run_until(Done done) {
    // A tripped guard records a fatal failure, but it returns only from this helper, not from the
    // calling test.
    ASSERT_TRUE(kelvane_common::async::testing::run_until(io_, done));
  }
  // Moves the outcome out of the Pending, so each Pending is finished at most once; an exception
  // from the coroutine is rethrown into the test.
  Outcome finish(const std::shared_ptr<Pending>& pending) {
    run_until([&] { return pending->done; });
    if (pending->failure) std::rethrow_exception(pending->failure);
    return std::move(*pending->outcome);
  }

  // Reads the first response message of a received answer; the echo handler copies the request's
  // operation id into it.
  static std::uint64_t operation_of(const Outcome& outcome) {
    return outcome.value().get_received().messages.at(0).protobuf_message.operation_id();
  }

  // Returns the first capture whose kind, name and full label set all match. An unlabeled lookup
  // does not find a labeled series, so label sets must be spelled out exactly.
  std::optional<metrics::testing::Captured> metric(metrics::Kind kind, std::string_view name,
                                                   metrics::Labels labels = {}) {
    for (auto& captured : metrics_->captured()) {
      if (captured.kind == kind && captured.name == name && captured.labels == labels) return captured;
    }
    return std::nullopt;
  }

  // Looks at a copy of the pool. With connections_per_location 1 an open pool has exactly one
  // connection; at(0) throws std::out_of_range when the pool is missing.
  Connection only_connection() {
    auto pool = client_->pool(server_->endpoint());
    EXPECT_EQ(pool.size(), 1u);
    return std::move(pool.at(0));
  }

  log::Capture logs_;
  metrics::testing::ScopedCapture metrics_;
  asio::io_context io_;
  // Destroyed before the io_context: timers still registered with it hold
  // handlers that track work on the io_context.
  time::ScopedFakeClock clock_;
  // Optional so a test can build a server with its own options before the client is made.
  std::optional<TestServer> server_;
  std::shared_ptr<TestDelegate> delegate_;
  // Declared last so it is destroyed first, before the delegate, the server, the clock and the
  // io_context it runs on.
  std::shared_ptr<MultiplexingNetworkClient> client_;
};

// The first request opens the pool; the second must reuse its connection and continue its request
// ids.
TEST_F(MultiplexingClientTest, FirstRequestOpensThePoolAndTheNextReusesIt) {
  auto first = finish(send(7));
  ASSERT_TRUE(first.has_value()) << first.error().debug_text();
  EXPECT_EQ(operation_of(first), 7u);
  // The pooled connection numbers its own requests from 0; the handshake, sent through the
  // one-shot client, uses none of these ids.
  EXPECT_EQ(first->request_id(), NetworkRequestId{0});
  EXPECT_EQ(client_->pool_size(server_->endpoint()), 1u);

  auto second = finish(send(8));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(operation_of(second), 8u);
  EXPECT_EQ(second->request_id(), NetworkRequestId{1});

  // A single accepted stream and a single handshake prove that the second request reused the
  // connection.
  EXPECT_EQ(server_->connections_accepted(), 1u);
  EXPECT_EQ(delegate_->handshakes(), 1u);
  // The handshake goes first, under the one-shot id; then the ids count up.
  EXPECT_EQ(server_->request_ids(), (std::vector<std::uint64_t>{0xDEADBEEF, 0, 1}));
  EXPECT_TRUE(logs_.contains("Opened connection to 127.0.0.1:"));
  auto open = metric(metrics::Kind::Gauge, "client.network.connections_open");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->gauge, 1.0);
}

// Both sends are queued before io_ runs, so each finds no pool and opens its own; the server
// therefore accepts two streams.
TEST_F(MultiplexingClientTest, SimultaneousFirstRequestsKeepOnePool) {
  auto a = send(1);
  auto b = send(2);
  auto ra = finish(a);
  auto rb = finish(b);
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ(operation_of(ra), 1u);
  EXPECT_EQ(operation_of(rb), 2u);
  EXPECT_EQ(client_->pool_size(server_->endpoint()), 1u);
  // Only one pool is installed; the losing pool's stream closes afterwards, which the following
  // wait checks on the server side.
  EXPECT_EQ(server_->connections_accepted(), 2u);
  // The pool that lost the race is closed.
  run_until([&] { return server_->open_connections() == 1; });
}

// Exercises obtaining a connection whose handshake never ends, first as a single attempt and then
// through send's retry loop.
TEST_F(MultiplexingClientTest, DeadlineWhileOpeningIsConnectionFailedThenTimedOutZero) {
  delegate_->hang_handshake();
  auto once = send_once(1, 1s);
  // Waits until the stream is accepted, so the attempt is inside the hanging handshake before the
  // clock moves.
  run_until([&] { return server_->connections_accepted() == 1; });
  // Advancing exactly the 1 s timeout makes the deadline pass while the connection is still being
  // obtained.
  clock_->advance(1s);
  auto outcome = finish(once);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            NetworkError::connection_failed("Timed out getting connection to location NetworkLocationId(0)"));
  // The abandoned opening is cancelled and its stream closed.
  run_until([&] { return server_->open_connections() == 0; });
  // An opening that never finished leaves no pool behind.
  EXPECT_EQ(client_->pool_size(server_->endpoint()), 0u);

  // With retries: every attempt opens anew until the deadline leaves no room.
  auto retried = send(2, 1s);
  for (int step = 0; step < 10 && !retried->done; ++step) {
    run_until([&] { return server_->connections_accepted() >= static_cast<std::size_t>(2 + step) || retried->done; });
    clock_->advance_to_next_timer();
  }
  auto final_outcome = finish(retried);
  ASSERT_TRUE(final_outcome.has_value());
  EXPECT_TRUE(final_outcome->is_timed_out());
  // The retry loop gives up with TimedOut carrying id 0, not with the ConnectionFailed of its
  // attempts.
  EXPECT_EQ(final_outcome->request_id(), NetworkRequestId{0});
}

TEST_F(MultiplexingClientTest, FullWindowTimesOutLeavingNothingBehind) {
  // A window of one permit lets the first request block the second.
  make_client(/*window=*/1);
  // Answers only the handshake, found by the one-shot id, and stays silent on every other batch,
  // so the holder's permit is never given back.
  server_->set_handler([](const ServerRequestBatch& batch) {
    if (batch.request_id.value == 0xDEADBEEF) return ServerAction::answer(testing::echo_responses(batch));
    return ServerAction::of(ServerAction::Kind::Silent);
  });
  // The 100 s deadline keeps the holder's permit taken for the whole test.
  auto holder = send(1, 100s);
  // Two batches are the handshake plus the holder's request, so the permit is now taken.
  run_until([&] { return server_->batches_received() == 2; });
  auto blocked = send(2, 1s);
  // The clock moves only once the second request is a waiter on the window, so the deadline passes
  // while it waits for a permit.
  run_until([&] { return only_connection().state()->request_window.waiters() == 1; });
  clock_->advance(1s);
  auto outcome = finish(blocked);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_timed_out());
  // Its TimedOut carries id 1 although its batch never reached the server.
  EXPECT_EQ(outcome->request_id(), NetworkRequestId{1});

  auto connection = only_connection();
  {
    // Only the holder's entry is left: the timed-out waiter left nothing in the pending table,
    // nothing in the write queue and sent no batch.
    auto pending = connection.state()->pending.lock();
    EXPECT_EQ(pending->size(), 1u);
    EXPECT_TRUE(pending->contains(NetworkRequestId{0}));
  }
  EXPECT_EQ(connection.state()->write_queue.queued(), 0u);
  EXPECT_EQ(server_->batches_received(), 2u);
  EXPECT_FALSE(holder->done);
}

// With no answer, the waiting request ends at its own 2 s deadline and the pending gauge falls
// from 1 to 0.
TEST_F(MultiplexingClientTest, NoAnswerTimesOutAtTheDeadlineAndClearsThePendingEntry) {
  server_->set_handler([](const ServerRequestBatch& batch) {
    if (batch.request_id.value == 0xDEADBEEF) return ServerAction::answer(testing::echo_responses(batch));
    return ServerAction::of(ServerAction::Kind::Silent);
  });
  auto silent = send(1, 2s);
  run_until([&] { return server_->batches_received() == 2; });
  // Read after the batch reached the server, when the request is registered and waiting.
  auto pending_gauge = metric(metrics::Kind::Gauge, "client.network.pending_requests");
  ASSERT_TRUE(pending_gauge.has_value());
  EXPECT_EQ(pending_gauge->gauge, 1.0);

  clock_->advance(2s);
  auto outcome = finish(silent);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_timed_out());
  EXPECT_EQ(outcome->request_id(), NetworkRequestId{0});
  EXPECT_EQ(metric(metrics::Kind::Gauge, "client.network.pending_requests")->gauge, 0.0);
  // The timed-out request's entry is removed from the connection's table, not merely answered.
  EXPECT_TRUE(only_connection().state()->pending.lock()->empty());
}

// A caller that gives up leaves its pending entry behind; the reader's
// wake-up at the entry's deadline answers it and frees its permit.
TEST_F(MultiplexingClientTest, EntryOfACancelledCallerIsTimedOutByTheReader) {
  server_->set_handler([](const ServerRequestBatch& batch) {
    if (batch.request_id.value == 0xDEADBEEF) return ServerAction::answer(testing::echo_responses(batch));
    return ServerAction::of(ServerAction::Kind::Silent);
  });
  // The cancellation slot is bound to the spawned request, so emitting a terminal cancel ends the
  // coroutine with an exception, which sets cancelled.
  asio::cancellation_signal cancel;
  bool cancelled = false;
  asio::co_spawn(io_, client_->send_request(context::Deadline::from_now(3s), NetworkLocationId{0}, request(1)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Outcome) { cancelled = e != nullptr; }));
  run_until([&] { return server_->batches_received() == 2; });
  cancel.emit(asio::cancellation_type::terminal);
  run_until([&] { return cancelled; });
  // After the caller is gone its entry is still pending; the gauge stays at 1 until the deadline.
  EXPECT_EQ(metric(metrics::Kind::Gauge, "client.network.pending_requests")->gauge, 1.0);

  // Moving the clock to the entry's 3 s deadline lets the reader answer it, which drops the gauge
  // to 0 and counts one client_deadline timeout.
  clock_->advance(3s);
  run_until([&] { return metric(metrics::Kind::Gauge, "client.network.pending_requests")->gauge == 0.0; });
  auto timeouts =
      metric(metrics::Kind::Counter, "client.network.request_timeouts_total", {{"kind", "client_deadline"}});
  ASSERT_TRUE(timeouts.has_value());
  EXPECT_EQ(timeouts->counter, 1u);
  // The window has its permit back: the next request goes through.
  server_->set_handler(testing::echo_handler());
  auto next = finish(send(2));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(operation_of(next), 2u);
}

// The reader's companion sleeps a second when nothing is pending; an entry
// with an earlier deadline added meanwhile still gives its permit back at
// its own deadline.
TEST_F(MultiplexingClientTest, AnEarlierDeadlineWakesTheReaderAtThatDeadline) {
  server_->set_handler([](const ServerRequestBatch& batch) {
    if (batch.request_id.value == 0xDEADBEEF) return ServerAction::answer(testing::echo_responses(batch));
    return ServerAction::of(ServerAction::Kind::Silent);
  });
  asio::cancellation_signal cancel;
  bool cancelled = false;
  asio::co_spawn(io_, client_->send_request(context::Deadline::from_now(200ms), NetworkLocationId{0}, request(1)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Outcome) { cancelled = e != nullptr; }));
  run_until([&] { return server_->batches_received() == 2; });
  cancel.emit(asio::cancellation_type::terminal);
  run_until([&] { return cancelled; });
  EXPECT_EQ(metric(metrics::Kind::Gauge, "client.network.pending_requests")->gauge, 1.0);

  clock_->advance(200ms);
  run_until([&] { return metric(metrics::Kind::Gauge, "client.network.pending_requests")->gauge == 0.0; });
  EXPECT_EQ(metric(metrics::Kind::Counter, "client.network.request_timeouts_total", {{"kind", "client_deadline"}})
                ->counter,
            1u);
}

// Batches queued together are written together only up to one batch's
// size; the one that does not fit opens the next write, and none is lost.
TEST_F(MultiplexingClientTest, LargeBatchesQueuedTogetherAllGoOut) {
  server_->set_handler(testing::echo_handler());
  // Opening the pool first puts all seven batches on the one existing connection instead of racing
  // to open pools.
  ASSERT_TRUE(finish(send(0)).has_value());  // the pool is open
  std::vector<std::shared_ptr<Pending>> sent;
  // Seven 1,000,000-byte attachments are queued before io_ runs, 7,000,000 bytes in all, so the
  // writer has to split them over several writes.
  for (std::uint64_t i = 1; i <= 7; ++i) {
    sent.push_back(start(client_->send_request(context::Deadline::from_now(10s), NetworkLocationId{0},
                                               request_with_attachment(i, 1'000'000))));
  }
  // Finished in order; each answer must carry its own operation id, so a lost or mixed-up batch
  // fails here.
  for (std::uint64_t i = 1; i <= 7; ++i) {
    auto outcome = finish(sent[i - 1]);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    EXPECT_EQ(operation_of(outcome), i);
  }
}

// The writer refuses a batch whose deadline leaves less than 200 µs (the
// fake clock stands still meanwhile): just below it times out with the
// warning, just above it goes out and is answered.
TEST_F(MultiplexingClientTest, TheWriterRefusesBatchesWithLessThan200MicrosecondsLeft) {
  server_->set_handler(testing::echo_handler());
  ASSERT_TRUE(finish(send(0)).has_value());  // the pool is open
  const std::size_t before = server_->batches_received();

  // With the fake clock standing still, the time left at the writer is exactly the timeout: 199 µs
  // is below the 200 µs floor and is refused.
  auto refused = finish(send_once(1, std::chrono::microseconds(199)));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->is_timed_out()) << refused->debug_text();
  EXPECT_TRUE(logs_.contains("timed out due to insufficient deadline time remaining (< 200 microseconds)"));
  // The refused request leaves no pending entry.
  EXPECT_EQ(metric(metrics::Kind::Gauge, "client.network.pending_requests")->gauge, 0.0);

  // At 201 µs the batch is written and answered, and it is the only new batch the server receives.
  auto written = finish(send_once(2, std::chrono::microseconds(201)));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(operation_of(written), 2u);
  EXPECT_EQ(server_->batches_received(), before + 1);
}

// Ordinary requests are echoed only after 3 s of fake time, so their deadline passes before the
// answer comes.
TEST_F(MultiplexingClientTest, AnswerAfterTheTimeOutGoesToTheDelegate) {
  server_->set_handler([](const ServerRequestBatch& batch) {
    if (batch.request_id.value == 0xDEADBEEF) return ServerAction::answer(testing::echo_responses(batch));
    return ServerAction::answer(testing::echo_responses(batch), 3s);
  });
  auto late = send(1, 2s);
  run_until([&] { return server_->batches_received() == 2; });
  // At 2 s the request times out; one more second brings the answer for id 0, which is no longer
  // pending and goes to the delegate.
  clock_->advance(2s);
  auto outcome = finish(late);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_timed_out());

  clock_->advance(1s);
  run_until([&] { return !delegate_->unknown().empty(); });
  EXPECT_EQ(delegate_->unknown(), std::vector<NetworkRequestId>{NetworkRequestId{0}});
  EXPECT_TRUE(logs_.contains("received response for unknown request: NetworkRequestId(0)"));

  // An answer under an id nobody sent takes the same path.
  server_->set_handler([](const ServerRequestBatch& batch) {
    return ServerAction::answer_with_unknown_id(testing::echo_responses(batch), 100);
  });
  auto unanswered = send(2, 1s);
  run_until([&] { return delegate_->unknown().size() == 2; });
  EXPECT_EQ(delegate_->unknown().back(), NetworkRequestId{101});
  // The request itself still gets no answer and ends TimedOut at its own 1 s deadline.
  clock_->advance(1s);
  EXPECT_TRUE(finish(unanswered)->is_timed_out());
}

// The connection breaks while a request waits: the request is answered
// TimedOut once the connection re-opens, and the next request goes out on
// a fresh stream.
struct BreakCase {
  const char* name;
  ServerAction::Kind kind;
  std::optional<std::string> framing_error;  // label of client.network.framing_errors_total
};

class MultiplexingClientBreakTest : public MultiplexingClientTest,
                                    public ::testing::WithParamInterface<BreakCase> {};

// The break hits the first request after the handshake; the pooled connection must re-open itself
// and answer that request TimedOut.
TEST_P(MultiplexingClientBreakTest, PendingRequestFailsAndTheConnectionReopens) {
  const BreakCase& param = GetParam();
  server_->set_handler([kind = param.kind](const ServerRequestBatch& batch) {
    if (batch.request_id.value == 0xDEADBEEF) return ServerAction::answer(testing::echo_responses(batch));
    return ServerAction::of(kind, testing::echo_responses(batch));
  });
  auto broken = send(1, 10s);
  // The "sleeping for 100ms" log shows that the reader saw the break and the connection is in its
  // re-open back-off.
  run_until([&] { return logs_.contains("sleeping for 100ms"); });
  EXPECT_TRUE(logs_.contains("read side for connection 0/127.0.0.1:"));
  // Switched to echo before the re-opening, so the new stream's handshake and the next request are
  // answered.
  server_->set_handler(testing::echo_handler());
  // Advancing the back-off lets the connection re-open; the waiting request is answered TimedOut
  // with its id 0 and counted under kind connection.
  clock_->advance(100ms);
  auto outcome = finish(broken);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_timed_out());
  EXPECT_EQ(outcome->request_id(), NetworkRequestId{0});
  auto timeouts =
      metric(metrics::Kind::Counter, "client.network.request_timeouts_total", {{"kind", "connection"}});
  ASSERT_TRUE(timeouts.has_value());
  EXPECT_EQ(timeouts->counter, 1u);
  // Malformed input is counted as a framing error labeled input; the other kinds end the read side
  // with the "closed" log instead.
  if (param.framing_error) {
    auto framing = metric(metrics::Kind::Counter, "client.network.framing_errors_total", {{"kind", *param.framing_error}});
    ASSERT_TRUE(framing.has_value());
    EXPECT_EQ(framing->counter, 1u);
  } else {
    EXPECT_TRUE(logs_.contains("closed, shutting down read side"));
  }

  auto next = finish(send(2));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(operation_of(next), 2u);
  // Ids continue from 1 because the same pooled connection re-opened itself. Compare the shutdown
  // test, where a new pool starts again at 0.
  EXPECT_EQ(next->request_id(), NetworkRequestId{1});
  EXPECT_EQ(server_->connections_accepted(), 2u);
  // Two accepted streams and two handshakes: the original and the re-opened one.
  EXPECT_EQ(delegate_->handshakes(), 2u);
}

// The third argument names each instance after its case, for example
// Breaks/MultiplexingClientBreakTest.PendingRequestFailsAndTheConnectionReopens/Reset.
INSTANTIATE_TEST_SUITE_P(Breaks, MultiplexingClientBreakTest,
                         ::testing::Values(BreakCase{"Close", ServerAction::Kind::Close, std::nullopt},
                                           BreakCase{"CloseMidBatch", ServerAction::Kind::CloseMidBatch, std::nullopt},
                                           BreakCase{"Reset", ServerAction::Kind::Reset, std::nullopt},
                                           BreakCase{"Malformed", ServerAction::Kind::Malformed, "input"}),
                         [](const ::testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

// Opening a pool runs in "initialize_connections" under the caller's span,
// each connection in "connection-<i>" and each opening attempt in
// "open_connection", all in the caller's trace; a re-opening after a break
// is a new attempt span under the same connection span.
TEST_F(MultiplexingClientTest, OpeningAPoolRunsInSpansOfTheCallersTrace) {
  // Captures every span that ends, or is still open, during the test.
  tracing::SpanCapture spans;
  const tracing::Span caller = tracing::Span::new_root("caller");
  std::shared_ptr<Pending> first;
  {
    tracing::ScopedCurrentSpan scope(caller);
    first = send(1);
  }
  EXPECT_FALSE(tracing::current_span().has_value());
  ASSERT_TRUE(finish(first).has_value());

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& record : spans.records()) out.push_back(record.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"initialize_connections", "connection-0", "open_connection"}));
  for (const auto& record : spans.records()) {
    EXPECT_TRUE(record.ended) << record.name;
    // In a traceparent header the 32 hex digits after "00-" are the trace id, so offset 3 with
    // length 32 picks it out.
    EXPECT_EQ(record.traceparent.substr(3, 32), caller.trace_id()) << record.name;
  }

  // A request on the open pool opens no span.
  ASSERT_TRUE(finish(send(2)).has_value());
  // A request on an open pool adds no spans.
  EXPECT_EQ(spans.records().size(), 3u);

  // Closing the server side starts the connection's re-open after a 100 ms back-off; its new
  // attempt span must join the same trace.
  server_->close_connections();
  run_until([&] { return logs_.contains("sleeping for 100ms"); });
  clock_->advance(100ms);
  run_until([&] { return spans.records().size() == 4 && spans.records()[3].ended; });
  EXPECT_EQ(spans.records()[3].name, "open_connection");
  EXPECT_EQ(spans.records()[3].traceparent.substr(3, 32), caller.trace_id());
}

// A span that is open while an opening attempt waits, and ends when the
// attempt gives up.
TEST_F(MultiplexingClientTest, AttemptSpansEndWithTheAttempt) {
  tracing::SpanCapture spans;
  // The handshake hangs, so the pool span, the connection span and the attempt span all stay open.
  delegate_->hang_handshake();
  auto once = send_once(1, 1s);
  run_until([&] { return server_->connections_accepted() == 1; });
  auto records = spans.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) EXPECT_FALSE(record.ended) << record.name;
  // Once the deadline abandons the opening, every span must end, through the cancellation of the
  // tasks that held them.
  clock_->advance(1s);
  ASSERT_FALSE(finish(once).has_value());
  // The dropped opening is cancelled through its tasks.
  run_until([&] {
    for (const auto& record : spans.records()) {
      if (!record.ended) return false;
    }
    return true;
  });
}

// Every batch but the handshake gets `kind`.
testing::ServerHandler after_handshake(ServerAction::Kind kind) {
  return [kind](const ServerRequestBatch& batch) {
    if (batch.request_id.value == 0xDEADBEEF) return ServerAction::answer(testing::echo_responses(batch));
    return ServerAction::of(kind);
  };
}

// A failed write kills the connection: its reader, healthy until then, is
// told to stop; what was pending times out; a new connection opens.
TEST_F(MultiplexingClientTest, WriteErrorKillsTheConnectionAndStopsItsReader) {
  // Opens the pool and proves the connection works before writes start failing.
  ASSERT_TRUE(finish(send(1)).has_value());
  server_->set_handler(after_handshake(ServerAction::Kind::FailPeerWrites));
  // Request 2 is received (three batches: handshake, request 1, request 2) but never answered; the
  // reader is still running, as the missing shutdown log shows.
  auto unanswered = send(2);
  run_until([&] { return server_->batches_received() == 3; });
  EXPECT_FALSE(logs_.contains("shutting down read side"));
  server_->set_handler(testing::echo_handler());

  // Request 3's write fails; that must kill the connection and signal its reader to stop.
  auto failed_write = send(3);
  run_until([&] { return logs_.contains("sleeping for 100ms") && logs_.contains("exited with result"); });
  EXPECT_TRUE(logs_.contains("Write error on connection 0/127.0.0.1:"));
  EXPECT_TRUE(logs_.contains("killing connection"));
  EXPECT_TRUE(logs_.contains("Shutdown signal received, shutting down read side"));
  EXPECT_TRUE(logs_.contains("read side for connection 0/127.0.0.1:"));

  // After the 100 ms back-off the connection re-opens, and both requests that were pending on the
  // dead stream end TimedOut.
  clock_->advance(100ms);
  for (const auto& pending : {unanswered, failed_write}) {
    auto outcome = finish(pending);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    EXPECT_TRUE(outcome->is_timed_out());
  }
  auto next = finish(send(4));
  ASSERT_TRUE(next.has_value()) << next.error().debug_text();
  EXPECT_EQ(operation_of(next), 4u);
  // The next request is answered over a second accepted stream.
  EXPECT_EQ(server_->connections_accepted(), 2u);
}

// An answer the client cannot decode would come back the same if asked
// again: its request fails with the decoding error, once; the stream it came
// on is abandoned and the next request goes over a new one.
TEST_F(MultiplexingClientTest, AnUndecodableAnswerFailsItsRequestWithTheDecodingError) {
  ASSERT_TRUE(finish(send(1)).has_value());
  server_->set_handler(after_handshake(ServerAction::Kind::Undecodable));
  // The undecodable answer fails request 2 with an InputError; send_request does not retry it.
  auto outcome = finish(send(2));
  ASSERT_FALSE(outcome.has_value()) << outcome->debug_text();
  EXPECT_EQ(outcome.error().kind(), NetworkError::Kind::InputError);
  EXPECT_TRUE(outcome.error().text().starts_with("Failed to decode message from 127.0.0.1:")) << outcome.error().debug_text();
  // Three batches: the handshake, request 1 and request 2 sent once, which confirms there was no
  // retry.
  EXPECT_EQ(server_->batches_received(), 3u);  // handshake, request 1, request 2 once

  server_->set_handler(testing::echo_handler());
  // The stream that delivered the bad answer is abandoned and re-opens after the back-off; the
  // next request goes over the new stream.
  run_until([&] { return logs_.contains("sleeping for 100ms"); });
  clock_->advance(100ms);
  auto next = finish(send(3));
  ASSERT_TRUE(next.has_value()) << next.error().debug_text();
  EXPECT_EQ(operation_of(next), 3u);
  EXPECT_EQ(server_->connections_accepted(), 2u);
}

// Batches the frame format cannot carry fail at once with an InputError,
// unsent: the connection they would have broken serves the next request.
TEST_F(MultiplexingClientTest, BatchesBeyondTheFrameLimitsAreRefusedUnsent) {
  // Sizes the protobuf item through a traceparent string. 2,200,000 bytes is above 2,097,152 (2
  // MiB); 2,000,000 is below it.
  auto with_traceparent = [](std::size_t length) {
    auto message = std::make_shared<raw::RequestMessage>();
    message->protobuf_message.set_operation_id(7);
    message->protobuf_message.set_traceparent(std::string(length, 't'));
    return raw::make_batch<RequestOperation>({message});
  };
  // Two messages, each under the 2 MiB item limit. 2 × 1,600,000 = 3,200,000 is above 3 MiB
  // (3,145,728); 2 × 1,500,000 = 3,000,000 is below it.
  auto two_attachments = [](std::size_t size) {
    std::vector<raw::SharedMessage<RequestOperation>> messages;
    for (std::uint64_t id : {7u, 8u}) messages.push_back(request_with_attachment(id, size)->at(0));
    return raw::make_batch<RequestOperation>(std::move(messages));
  };
  struct Case {
    const char* name;
    raw::RequestBatch batch;
    const char* text;
  };
  const Case cases[] = {
      {"a protobuf item above 2 MiB", with_traceparent(2'200'000), "Request message 0 is too large: "},
      {"an attachment above 2 MiB", request_with_attachment(7, 2'097'153),
       "Attachment of request message 0 is too large: 2097153 bytes (max 2097152)"},
      {"a batch above 3 MiB", two_attachments(1'600'000), "Request batch is too large: "},
  };
  // The pool is opened first, so a refusal can be told apart from a failure to connect.
  ASSERT_TRUE(finish(send(1)).has_value());
  // Each oversized batch fails at once with an InputError whose text begins with the expected
  // prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = finish(start(client_->send_request(context::Deadline::from_now(10s), NetworkLocationId{0}, c.batch)));
    ASSERT_FALSE(outcome.has_value()) << outcome->debug_text();
    EXPECT_EQ(outcome.error().kind(), NetworkError::Kind::InputError);
    EXPECT_TRUE(outcome.error().text().starts_with(c.text)) << outcome.error().debug_text();
  }
  // The largest batches that fit still go out.
  for (const auto& batch : {with_traceparent(2'000'000), two_attachments(1'500'000)}) {
    auto outcome = finish(start(client_->send_request(context::Deadline::from_now(10s), NetworkLocationId{0}, batch)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
  }
  // Four batches and a single accepted stream: the refused batches were never written and did not
  // break the connection.
  EXPECT_EQ(server_->batches_received(), 4u);  // handshake, request 1, the two that fit
  EXPECT_EQ(server_->connections_accepted(), 1u);
}

// A server that reads no more backs the writer up, then the write queue
// (128 batches): a request that finds no room until its deadline times out,
// counted and logged.
TEST_F(MultiplexingClientTest, FullWriteQueueTimesOutCountedAndLogged) {
  // 512 permits exceed the 211 requests below, so only the write queue can hold them back.
  make_client(/*window=*/512);  // the window must not be what stops them
  ASSERT_TRUE(finish(send(0)).has_value());
  // From here the server stops reading, so the socket buffers fill and the writer blocks.
  server_->set_handler(after_handshake(ServerAction::Kind::StopReading));
  std::vector<std::shared_ptr<Pending>> waiting;
  // More than the loopback socket buffers hold.
  for (std::uint64_t i = 1; i <= 10; ++i) {
    waiting.push_back(start(client_->send_request(context::Deadline::from_now(10s), NetworkLocationId{0},
                                                  request_with_attachment(i, 2'000'000))));
  }
  // Two hundred small requests then fill the 128-batch write queue behind the stuck writer.
  for (std::uint64_t i = 100; i < 300; ++i) waiting.push_back(send(i, 10s));
  auto probe = send_once(999, 1s);
  // The third batch is the first one sent after the server stopped reading (handshake, request 0,
  // then it).
  run_until([&] { return server_->batches_received() == 3; });
  // Polls every ready handler without moving the clock, so whatever can make progress has done so;
  // the probe must still be waiting and nothing counted yet.
  io_.restart();
  while (io_.poll() != 0) {
  }
  EXPECT_FALSE(probe->done);
  EXPECT_FALSE(metric(metrics::Kind::Counter, "client.network.write_queue_full_total").has_value());

  // At its 1 s deadline the probe gives up waiting for queue room; the counter shows exactly one
  // such timeout.
  clock_->advance(1s);
  auto outcome = finish(probe);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
  EXPECT_TRUE(outcome->is_timed_out());
  auto full = metric(metrics::Kind::Counter, "client.network.write_queue_full_total");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->counter, 1u);
  EXPECT_TRUE(logs_.contains("Timed out waiting for write queue capacity for request " +
                             fmt::format("{}", outcome->request_id()) + " on connection 0/127.0.0.1:"));
  // The other requests have 9 s left and are still waiting.
  for (const auto& pending : waiting) EXPECT_FALSE(pending->done);

  // Every request ends at its deadline; none may outlive the client.
  clock_->advance(10s);
  run_until([&] {
    for (const auto& pending : waiting) {
      if (!pending->done) return false;
    }
    return true;
  });
  for (const auto& pending : waiting) {
    ASSERT_FALSE(pending->failure);
    ASSERT_TRUE(pending->outcome->has_value());
    EXPECT_TRUE((*pending->outcome)->is_timed_out());
  }
}

TEST_F(MultiplexingClientTest, ShutdownLocationClosesThePoolAndTheNextRequestReopensIt) {
  ASSERT_TRUE(finish(send(1)).has_value());
  // Shutdown returns success and logs the number of connections it closes.
  ASSERT_TRUE(client_->shutdown_location_by_address(server_->endpoint()).has_value());
  EXPECT_EQ(client_->pool_size(server_->endpoint()), 0u);
  EXPECT_TRUE(logs_.contains("Shutting down 1 connections for location 127.0.0.1:"));
  run_until([&] { return server_->open_connections() == 0; });

  // Shutting down an address with no pool still succeeds and only logs that none was found.
  ASSERT_TRUE(client_->shutdown_location_by_address(server_->endpoint()).has_value());
  EXPECT_TRUE(logs_.contains("No connections found for location 127.0.0.1:"));

  auto again = finish(send(2));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(operation_of(again), 2u);
  EXPECT_EQ(again->request_id(), NetworkRequestId{0});  // a new connection counts from 0
  // The second request opened a new stream.
  EXPECT_EQ(server_->connections_accepted(), 2u);
}

TEST_F(MultiplexingClientTest, ShutdownAnswersWaitingRequestsTimedOut) {
  server_->set_handler([](const ServerRequestBatch& batch) {
    if (batch.request_id.value == 0xDEADBEEF) return ServerAction::answer(testing::echo_responses(batch));
    return ServerAction::of(ServerAction::Kind::Silent);
  });
  auto waiting = send(1, 10s);
  run_until([&] { return server_->batches_received() == 2; });
  // The silent server leaves request 1 waiting; shutting the pool down answers it TimedOut with
  // its id 0 at once, without any clock movement.
  ASSERT_TRUE(client_->shutdown_location_by_address(server_->endpoint()).has_value());
  auto outcome = finish(waiting);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_timed_out());
  EXPECT_EQ(outcome->request_id(), NetworkRequestId{0});
  EXPECT_EQ(metric(metrics::Kind::Gauge, "client.network.pending_requests")->gauge, 0.0);
  // The shutdown signal interrupts the reader's read.
  run_until([&] { return logs_.contains("Shutdown signal received, shutting down read side"); });
  EXPECT_EQ(metric(metrics::Kind::Gauge, "client.network.connections_open")->gauge, 0.0);
}

TEST_F(MultiplexingClientTest, DelegateInputErrorIsNotRetried) {
  // An InputError from the address lookup ends the request at once; no stream is ever opened.
  delegate_->set_address_error(NetworkError::input_error("bad location"));
  auto outcome = finish(send(1));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), NetworkError::input_error("bad location"));
  EXPECT_EQ(server_->connections_accepted(), 0u);
}

// A delegate that knows the address at once: the first request still
// opens the pool, later ones go straight to it (the ids keep counting), a
// passed deadline still gives TimedOut, and the delegate's error still ends
// the request without a retry.
TEST_F(MultiplexingClientTest, AnAddressKnownAtOnceGoesStraightToTheOpenPool) {
  // The address is now known without waiting, through location_address_now.
  delegate_->answer_at_once();
  auto first = finish(send(7));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->request_id(), NetworkRequestId{0});
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto next = finish(send(7 + i));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(operation_of(next), 7 + i);
    // Later requests continue the connection's ids 1 to 3 and open no new stream.
    EXPECT_EQ(next->request_id(), NetworkRequestId{i});
  }
  EXPECT_EQ(server_->connections_accepted(), 1u);

  server_->set_handler([](const ServerRequestBatch&) { return ServerAction::of(ServerAction::Kind::Silent); });
  // With every batch ignored, including any handshake, a single attempt must still time out at its
  // deadline.
  auto silent = send_once(20, 1s);
  run_until([&] { return server_->batches_received() == 6; });  // the handshake, four requests, this one
  clock_->advance(1s);
  auto timed_out = finish(silent);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_TRUE(timed_out->is_timed_out());
  // Id 4 because requests 7 to 10 used ids 0 to 3 on this connection.
  EXPECT_EQ(timed_out->request_id(), NetworkRequestId{4});

  // The error is now returned by the immediate lookup too, and it still ends the request without a
  // retry.
  delegate_->set_address_error(NetworkError::input_error("bad location"));
  auto refused = finish(send(30));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), NetworkError::input_error("bad location"));
}

// TLS: the right name passes; a wrong name, an untrusted authority and an
// expired certificate fail every opening attempt with ConnectionFailed, so
// the request's deadline passes while a connection is obtained.
struct TlsCase {
  const char* name;
  std::string leaf_name;
  bool trusted;
  bool expired;
  const char* failure;  // in the opening attempt's error; empty: success
};

class MultiplexingClientTlsTest : public MultiplexingClientTest, public ::testing::WithParamInterface<TlsCase> {
 protected:
  // Empty so each case builds its own server and client with the certificates it needs.
  void SetUp() override {}
};

TEST_P(MultiplexingClientTlsTest, ServerCertificateIsVerified) {
  const TlsCase& param = GetParam();
  // Only trusted_ca's certificate is given to the client as an anchor; leaves issued by other_ca
  // cannot be verified.
  testing::TestCa trusted_ca;
  testing::TestCa other_ca("Untrusted Test CA");
  auto leaf_options = testing::LeafOptions::for_name(param.leaf_name);
  leaf_options.expired = param.expired;
  TestServerOptions options;
  options.tls_identity = (param.trusted ? trusted_ca : other_ca).issue_leaf(leaf_options);
  make_server(std::move(options));
  // The client expects the name files.test, so a leaf issued for other.test fails on its name.
  make_client(64, "files.test",
              tls::TlsClientConfig::create_with_test_anchors(*tls::generate_default_provider(),
                                                             std::vector{trusted_ca.certificate_pem()}));
  auto pending = send_once(5, 1s);
  // An empty failure text marks the case that must succeed.
  if (std::string_view(param.failure).empty()) {
    auto outcome = finish(pending);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    EXPECT_EQ(operation_of(outcome), 5u);
    return;
  }
  // Verification failures are ConnectionFailed; the opening attempt logs them and retries every 10
  // ms until the deadline passes.
  run_until([&] { return logs_.contains("Failed to open connection, retrying in 10ms"); });
  EXPECT_TRUE(logs_.contains("TLS failure when connecting to 127.0.0.1:"));
  EXPECT_TRUE(logs_.contains(param.failure)) << param.name;
  // send_once does not retry, so the request ends with the ConnectionFailed of obtaining a
  // connection when its 1 s deadline passes.
  clock_->advance(1s);
  auto outcome = finish(pending);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), NetworkError::Kind::ConnectionFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, MultiplexingClientTlsTest,
    ::testing::Values(TlsCase{"RightName", "files.test", true, false, ""},
                      TlsCase{"WrongName", "other.test", true, false, "hostname mismatch"},
                      TlsCase{"UntrustedAuthority", "files.test", false, false, "self-signed certificate in certificate chain"},
                      TlsCase{"Expired", "files.test", true, true, "certificate has expired"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

// Many tasks share one connection on a multi-threaded runtime; every answer
// reaches the request that asked for it.
TEST(MultiplexingClientConcurrency, ManyRequestsOverOneConnection) {
  async::Runtime runtime(async::RuntimeOptions{4, 4});
  auto server = std::make_unique<TestServer>(runtime.executor(), TestServerOptions{});
  auto delegate = std::make_shared<TestDelegate>(server->endpoint());
  MultiplexingNetworkClient::Options options;
  // connections_per_location keeps its default of 1, so every request below shares one connection.
  options.protocol = raw::RawProtocol::create(8, context::ContextFactory(std::nullopt));
  options.request_window_size = 64;
  options.delegate = delegate;
  options.executor = runtime.executor();
  auto client = *MultiplexingNetworkClient::create(std::move(options));

  // The pool is opened first: simultaneous first requests would each open one.
  auto warm = asio::co_spawn(runtime.executor(),
                             client->send_request(context::Deadline::from_now(30s), NetworkLocationId{0}, request(1)),
                             asio::use_future)
                  .get();
  ASSERT_TRUE(warm.has_value());

  constexpr int TASKS = 32;
  constexpr int REQUESTS = 40;
  std::vector<std::future<int>> results;
  for (int task = 0; task < TASKS; ++task) {
    // Each task runs on its own strand and sends its requests one after another, so concurrency
    // comes only from the 32 tasks.
    results.push_back(asio::co_spawn(
        asio::make_strand(runtime.executor()),
        [](std::shared_ptr<MultiplexingNetworkClient> client, int task) -> asio::awaitable<int> {
          int matched = 0;
          for (int i = 0; i < REQUESTS; ++i) {
            // task × 1000 + i cannot collide between tasks while i stays below 1000; here i < 40.
            const std::uint64_t id = static_cast<std::uint64_t>(task) * 1000 + static_cast<std::uint64_t>(i);
            auto outcome =
                co_await client->send_request(context::Deadline::from_now(30s), NetworkLocationId{0}, request(id));
            // An answer is counted only if it carries the task's own id, so any answer delivered
            // to the wrong request lowers the total.
            if (outcome && outcome->is_received() &&
                outcome->get_received().messages.at(0).protobuf_message.operation_id() == id) {
              ++matched;
            }
          }
          co_return matched;
        }(client, task),
        asio::use_future));
  }
  int matched = 0;
  for (auto& result : results) matched += result.get();
  // All 32 × 40 = 1,280 answers must reach their own requests, over one accepted stream and one
  // pooled connection.
  EXPECT_EQ(matched, TASKS * REQUESTS);
  EXPECT_EQ(server->connections_accepted(), 1u);
  EXPECT_EQ(client->pool_size(server->endpoint()), 1u);
  // The client is dropped before the server stops and before the runtime whose threads run its
  // connections.
  client.reset();
  server->stop();
  server->wait_until_idle();
  server.reset();
  runtime.stop();
}

}  // namespace
}  // namespace kelvane_common::network::client
