/*
 * Drives OneshotNetworkClient over an in-memory stream pair, with the test acting as the peer: it
 * decodes the request the client wrote and encodes a response back onto the same stream. Each test
 * starts send_request as a coroutine on a single io_context and drains it. It then advances a fake
 * clock, writes a reply or drops the peer, and drains again before checking the outcome the
 * completion handler captured. Besides the outcome, tests check the client's locked and poisoned
 * flags, the stream's write count, the stream handed back by into_inner and the fake clock's
 * pending timers.
 */
#include "common/network/client/oneshot_client.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "common/async/testing/run.h"
#include "common/network/testing/memory_stream.h"

namespace kelvane_common::network::client {
namespace {

using namespace std::chrono_literals;
using async::testing::drain;
using proto::file_protocol::RequestOperation;
using proto::file_protocol::ResponseOperation;
using SendOutcome = Result<Response, NetworkError>;

class OneshotNetworkClientTest : public ::testing::Test {
 protected:
  // The client owns one end of the pair. The raw pointer `stream` keeps that end's identity for
  // the into_inner and write-count checks, while `peer` is the end the test reads and writes as
  // the server.
  OneshotNetworkClientTest() {
    protocol = raw::RawProtocol::create(2, context::ContextFactory(std::nullopt));
    auto [a, b] = testing::make_memory_stream_pair(io.get_executor());
    stream = a.get();
    peer = std::move(b);
    client.emplace(std::move(a), protocol);
  }

  // Builds a one-message request batch whose only set field is operation_id, so a test can
  // recognise the message after the peer decodes it.
  static raw::RequestBatch request(std::uint64_t operation_id) {
    auto message = std::make_shared<raw::RequestMessage>();
    message->protobuf_message.set_operation_id(operation_id);
    return raw::make_batch<RequestOperation>({message});
  }

  // Starts a request; its outcome lands in `outcome`.
  void start(std::optional<SendOutcome>& outcome, context::Deadline deadline, std::uint64_t operation_id = 1) {
    asio::co_spawn(io, client->send_request(deadline, NetworkLocationId{0}, request(operation_id)),
                   [&outcome](std::exception_ptr e, SendOutcome result) {
                     // Only a normal completion is recorded. An exception also leaves `outcome`
                     // empty, which the tests read as not finished.
                     if (!e) outcome.emplace(std::move(result));
                   });
    // Drains the context so the coroutine runs as far as it can before start returns; anything
    // waiting on the fake clock or on the peer stays pending.
    drain(io);
  }

  // The peer reads one request batch.
  raw::DecodedBatch<RequestOperation> read_request() {
    // Decodes with a decoder from a separate protocol instance, reading the peer end. A failed
    // decode is recorded as a test failure and an empty batch is returned, so the caller can reach
    // its own assertions.
    auto batch = async::testing::run_to_completion(io, peer_decoder->decode_from(*peer, {}));
    EXPECT_TRUE(batch.has_value());
    return batch ? std::move(*batch) : raw::DecodedBatch<RequestOperation>{};
  }

  void reply(std::uint64_t request_id, std::uint64_t operation_id) {
    auto message = std::make_shared<raw::Message<ResponseOperation>>();
    message->protobuf_message.set_operation_id(operation_id);
    std::vector<std::uint8_t> buffer;
    raw::RawEncoder<ResponseOperation> encoder;
    // Encodes the response batch under `request_id` and writes it straight onto the peer end;
    // `sent` fails the test if encoding or writing fails.
    auto sent = async::testing::run_to_completion(
        io, encoder.encode_into(NetworkRequestId{request_id}, raw::make_batch<ResponseOperation>({message}), buffer,
                                *peer, {}));
    ASSERT_TRUE(sent.has_value());
  }

  // Declared first, so the fake clock is in place before the client and its timers exist, and it
  // is destroyed last, after the members declared below it.
  time::ScopedFakeClock clock;
  asio::io_context io;
  std::shared_ptr<raw::RawProtocol> protocol;
  // Non-owning. It points at the client's end of the pair, which stays alive inside the client or
  // inside the stream returned by into_inner.
  testing::MemoryStream* stream = nullptr;
  std::unique_ptr<testing::MemoryStream> peer;
  std::unique_ptr<raw::RawDecoder<RequestOperation>> peer_decoder =
      raw::RawProtocol::create(1, context::ContextFactory(std::nullopt))->new_decoder_of<RequestOperation>();
  // Optional so the fixture can build it after the stream pair exists, and tests can re-emplace it
  // with a different stream.
  std::optional<OneshotNetworkClient> client;
};

// The request goes out under 0xDEADBEEF; the first batch back is the answer
// whatever its id; the stream comes back unlocked and usable.
TEST_F(OneshotNetworkClientTest, ExchangeThenIntoInner) {
  std::optional<SendOutcome> outcome;
  // Operation id 42 is echoed in the reply, so the outcome can be matched to this request.
  start(outcome, context::Deadline::from_now(10s), 42);
  auto request = read_request();
  EXPECT_EQ(request.request_id, NetworkRequestId{3735928559});
  ASSERT_EQ(request.messages.size(), 1u);
  EXPECT_EQ(request.messages[0].protobuf_message.operation_id(), 42u);
  // The reply uses request id 5, which differs from the id the client sent. The client still takes
  // it as its answer and reports id 5.
  reply(5, 42);
  drain(io);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().debug_text();
  ASSERT_TRUE((*outcome)->is_received());
  EXPECT_EQ((*outcome)->request_id(), NetworkRequestId{5});
  EXPECT_EQ((*outcome)->get_received().messages[0].protobuf_message.operation_id(), 42u);
  EXPECT_FALSE(client->is_locked());

  // into_inner consumes the client. The returned pointer must be the very stream the fixture
  // created.
  auto back = std::move(*client).into_inner();
  EXPECT_EQ(back.get(), stream);
}

TEST_F(OneshotNetworkClientTest, ASilentPeerGivesTimedOutAndFreesTheLock) {
  std::optional<SendOutcome> first, second;
  start(first, context::Deadline::from_now(10s));
  start(second, context::Deadline::from_now(5s));  // waits for the lock
  EXPECT_TRUE(client->is_locked());
  // At 5s only the second call's deadline is due. It fails while still waiting for the lock, so it
  // never wrote anything.
  clock->advance(5s);
  drain(io);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value().debug_text(), "TimedOut(NetworkRequestId(3735928559))");
  // The first call still holds the lock and waits for a response that never comes.
  EXPECT_FALSE(first.has_value());
  // A total of 10s reaches the first deadline, so the lock is freed without poisoning the client.
  clock->advance(5s);
  drain(io);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value().debug_text(), "TimedOut(NetworkRequestId(3735928559))");
  EXPECT_FALSE(client->is_locked());
  EXPECT_FALSE(client->is_poisoned());
  // Every deadline timer the two calls armed has fired or been cancelled.
  EXPECT_EQ(clock->pending_timers(), 0u);
  // Only the first request touched the stream.
  EXPECT_EQ(stream->write_calls(), 1u);
}

TEST_F(OneshotNetworkClientTest, APeerThatClosesGivesConnectionClosed) {
  std::optional<SendOutcome> outcome;
  start(outcome, context::Deadline::from_now(10s));
  (void)read_request();
  // Dropping the peer closes the in-memory pair while the client waits for the response.
  peer.reset();
  drain(io);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  // A closed connection is an error result rather than a TimedOut response. It leaves the client
  // neither locked nor poisoned.
  EXPECT_EQ(outcome->error(), NetworkError::connection_closed());
  EXPECT_FALSE(client->is_locked());
  EXPECT_FALSE(client->is_poisoned());
}

// After the stream broke, later calls get its error at once instead of
// waiting out their deadline.
TEST_F(OneshotNetworkClientTest, ABrokenStreamFailsLaterCallsAtOnce) {
  std::optional<SendOutcome> first;
  start(first, context::Deadline::from_now(10s));
  (void)read_request();
  peer.reset();
  drain(io);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), NetworkError::connection_closed());
  // Both later calls complete within start's drain, with no clock advance, and both see the same
  // closed error. The broken state persists instead of being consumed by the first caller.
  for (int call = 0; call < 2; ++call) {
    std::optional<SendOutcome> later;
    start(later, context::Deadline::from_now(10s));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->error(), NetworkError::connection_closed());
  }
  EXPECT_FALSE(client->is_locked());
}

// A stream reset by its peer can no longer name it (a memory stream never
// can): the error texts name the address the opener passed.
TEST_F(OneshotNetworkClientTest, ErrorsNameThePeerTheOpenerPassed) {
  // A fresh pair whose client end fails every write with connection_reset and reports no remote
  // endpoint.
  auto [a, b] = testing::make_memory_stream_pair(io.get_executor());
  a->fail_writes(std::make_error_code(std::errc::connection_reset));
  ASSERT_FALSE(a->remote_endpoint().has_value());
  const asio::ip::tcp::endpoint peer_address(asio::ip::make_address("127.0.0.9"), 4711);
  // Re-emplacing destroys the fixture's client first. The third argument is the address that error
  // texts name.
  client.emplace(std::move(a), protocol, peer_address);
  std::optional<SendOutcome> outcome;
  start(outcome, context::Deadline::from_now(10s));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  // Only the prefix naming the passed address and port is pinned; the rest of the text comes from
  // the system error.
  EXPECT_EQ(outcome->error().kind(), NetworkError::Kind::TransferFailed);
  EXPECT_TRUE(outcome->error().text().starts_with("Failed to write message to 127.0.0.9:4711: "))
      << outcome->error().debug_text();
}

TEST_F(OneshotNetworkClientTest, APassedDeadlineGivesTimedOut) {
  std::optional<SendOutcome> outcome;
  // A deadline equal to the fake clock's reading is already over. The call completes within
  // start's drain and leaves the lock free.
  start(outcome, context::Deadline(time::now()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->value().debug_text(), "TimedOut(NetworkRequestId(3735928559))");
  EXPECT_FALSE(client->is_locked());
}

}  // namespace
}  // namespace kelvane_common::network::client
