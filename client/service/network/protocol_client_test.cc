/*
 * Drives ProtocolClientNetwork against the file-server fixture. The fixture applies fault rules
 * matched by operation or by message index. It records each request it receives with its operation
 * id, slot, user, trace context and connection, and answers resends from a reply cache. Each test
 * builds a client with make_client and sends single requests or batches. It either runs them to
 * completion or starts them as futures, steps the fixture's timers at the expected back-off delays
 * and then collects the result. Assertions then read the recorded requests, captured metrics and
 * logs, hint processors, caches, slot pool and congestion windows.
 */
#include "client/service/network/protocol_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/cache/cache.h"
#include "client/service/hints.h"
#include "client/service/network/client_network.h"
#include "client/service/testing/file_server_fixture.h"
#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"

namespace tamsel_client::service::network {
namespace {

using namespace std::chrono_literals;
using kelvane_common::metrics::Kind;
using kelvane_common::network::NetworkLocationId;
using testing::Fault;
using testing::FaultRule;
using testing::Reply;
namespace fp = kelvane_common::proto::file_protocol;

// Operation variants that fault rules match on and that recorded requests report.
constexpr auto PING = fp::RequestOperation::kPing;
constexpr auto GETATTR = fp::RequestOperation::kGetAttributes;

// Keeps every hint list it is handed.
class RecordingHints final : public ResponseHintProcessor {
 public:
  // Hints can arrive from the client's network side, including the unsolicited batch the test
  // polls for with eventually, so recording and reading both lock; the ticket is ignored.
  void process_response_hints(const ResponseHints& hints, ResponseHintTicket) override {
    std::lock_guard lock(mutex_);
    // One entry per hint, in arrival order; a hint without an inode location records 0, which the
    // unsolicited case below expects.
    for (const auto& hint : hints) inodes_.push_back(hint.inode_location().inode_id());
  }
  std::vector<std::uint64_t> inodes() const {
    std::lock_guard lock(mutex_);
    return inodes_;
  }

 private:
  // Mutable so the const accessor can lock it.
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> inodes_;
};

fp::RequestOperation ping() {
  fp::RequestOperation request;
  // The timestamp only gives the ping body a set field.
  request.mutable_ping()->set_client_send_timestamp_ns(1);
  return request;
}

fp::RequestOperation getattr(std::uint64_t inode) {
  fp::RequestOperation request;
  request.mutable_get_attributes()->mutable_inode_location()->set_inode_id(inode);
  return request;
}

// Two getattr messages with slots of their own, as a batch caller builds them.
RequestMessages two_getattrs(std::uint64_t first_id) {
  RequestMessages messages;
  for (std::uint64_t i = 0; i < 2; ++i) {
    auto message = std::make_shared<kelvane_common::network::raw::RequestMessage>();
    // two_getattrs(7) yields inode 10 with operation id 7 in slot 200, then inode 11 with id 8 in
    // slot 201.
    message->protobuf_message = getattr(10 + i);
    message->protobuf_message.set_operation_id(first_id + i);
    message->protobuf_message.set_slot(static_cast<std::uint32_t>(200 + i));
    messages.push_back(std::move(message));
  }
  return messages;
}

class ProtocolClientTest : public testing::FileServerFixture {
 protected:
  // Starts a single request to location 0 with no user and returns its future, so a test can step
  // timers before waiting on it.
  std::future<MessageResult> send(const ProtocolClientNetwork& client, fp::RequestOperation request,
                                  std::string operation = "ping") {
    return start(client.send_request_with_retry(NetworkLocationId{0}, std::move(operation), std::move(request),
                                                std::nullopt));
  }
};

TEST_F(ProtocolClientTest, ServerTimeoutsAreRetriedWithDoublingBackoffAndCounted) {
  kelvane_common::metrics::testing::ScopedCapture metrics;
  // The rule's count of 3 lets three pings fail with Timeout, so the fourth send gets the normal
  // reply.
  server().add_fault(FaultRule::on(PING, Fault::with_status(fp::Timeout), 3));
  auto client = make_client();
  auto reply = send(client, ping());
  // Each retry waits twice as long as the one before: 20, 40, then 80 ms before the fourth send.
  EXPECT_TRUE(advance_when_next_timer_is(20ms));
  EXPECT_TRUE(advance_when_next_timer_is(40ms));
  EXPECT_TRUE(advance_when_next_timer_is(80ms));
  // Wall-clock bound on the wait, so a client stuck on a timer fails the test instead of hanging
  // it.
  ASSERT_EQ(reply.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
  auto result = reply.get();
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  EXPECT_EQ(result->response_data_case(), fp::ResponseOperation::kPingResponse);
  auto timeouts = metrics->find(Kind::Counter, "client.network.request_timeouts_total");
  ASSERT_TRUE(timeouts.has_value());
  EXPECT_EQ(timeouts->counter, 3u);
  EXPECT_EQ(timeouts->labels, (kelvane_common::metrics::Labels{{"kind", "server_flag"}}));
  // The same request four times: one operation id, one slot.
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 4u);
  // Retries reuse the first send's operation id and slot 0 rather than taking new ones.
  for (const auto& request : requests) {
    EXPECT_EQ(request.operation_id, FIRST_OPERATION_ID);
    EXPECT_EQ(request.slot, std::optional<std::uint32_t>(0));
  }
}

TEST_F(ProtocolClientTest, ATimeoutAfterAnotherReplyIsThatMessagesResult) {
  // Index 1 is the second message; the first has already been answered, so no retry is made, only
  // the second result is the timeout, and the server sees just the two messages.
  server().add_fault(FaultRule::at(1, Fault::with_status(fp::Timeout)));
  auto client = make_client();
  auto results = run(client.send_batch_with_retry(NetworkLocationId{0}, "getattr", two_getattrs(7)));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  ASSERT_TRUE((*results)[0].has_value());
  EXPECT_EQ((*results)[0]->operation_id, 7u);
  ASSERT_FALSE((*results)[1].has_value());
  EXPECT_EQ((*results)[1].error(), err::FileError(err::FileError::Kind::Timeout));
  EXPECT_EQ(server().request_messages(), 2u);
}

TEST_F(ProtocolClientTest, ATimeoutFirstResendsTheWholeBatchAndTheServerReplaysTheRest) {
  // A timeout on message 0 leads to one resend of both messages after 20 ms, giving four requests
  // with the second message sent twice.
  server().add_fault(FaultRule::at(0, Fault::with_status(fp::Timeout)));
  auto client = make_client();
  auto future = start(client.send_batch_with_retry(NetworkLocationId{0}, "getattr", two_getattrs(7)));
  EXPECT_TRUE(advance_when_next_timer_is(20ms));
  auto results = finish_over_short_waits(future);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE((*results)[0].has_value());
  EXPECT_TRUE((*results)[1].has_value());
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 4u);
  // The second message had been applied: its resend is answered from the cache.
  EXPECT_TRUE(requests[3].replayed);
  // Operation id 8 is the second message of two_getattrs(7); a count of 1 shows the resend was not
  // applied again.
  EXPECT_EQ(server().applied(requests[3].client_id, 8), 1u);
}

// Overloaded asks to try later: the whole batch is resent with the same
// back-off, wherever the refused message stands, and the messages the server
// had taken are answered from its reply cache, not applied twice.
TEST_F(ProtocolClientTest, OverloadedIsRetriedWithBackoffWhereverItStands) {
  for (std::size_t at : {0u, 1u}) {
    SCOPED_TRACE(at);
    // The index is offset by the messages the server has already seen, so in the second pass the
    // rule refuses message 1 of that pass's batch, not a message of the first pass.
    server().add_fault(FaultRule::at(server().request_messages() + at, Fault::with_status(fp::Overloaded)));
    auto client = make_client();
    // Taken so the size check counts only this pass's four requests.
    const auto first = server().requests().size();
    auto future = start(client.send_batch_with_retry(NetworkLocationId{0}, "getattr", two_getattrs(7)));
    EXPECT_TRUE(advance_when_next_timer_is(20ms));
    auto results = finish_over_short_waits(future);
    ASSERT_TRUE(results.has_value()) << results.error().debug_text();
    ASSERT_EQ(results->size(), 2u);
    for (const auto& result : *results) EXPECT_TRUE(result.has_value()) << result.error().debug_text();
    auto requests = server().requests();
    ASSERT_EQ(requests.size(), first + 4);
    // Ids 7 and 8 are each applied once under the client id of the pass's last request.
    for (std::uint64_t id : {7u, 8u}) EXPECT_EQ(server().applied(requests.back().client_id, id), 1u) << id;
  }
}

TEST_F(ProtocolClientTest, CrcMismatchResendsAndCounts) {
  kelvane_common::metrics::testing::ScopedCapture metrics;
  kelvane_common::log::Capture logs;
  // One CRC mismatch: the ping is resent after the first 20 ms back-off, the counter reaches 1 and
  // the log names the operation id.
  server().add_fault(FaultRule::on(PING, Fault::with_status(fp::CrcMismatch)));
  auto client = make_client();
  auto reply = send(client, ping());
  EXPECT_TRUE(advance_when_next_timer_is(20ms));
  auto result = finish_over_short_waits(reply);
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  EXPECT_EQ(metrics->find(Kind::Counter, "client.crc_errors")->counter, 1u);
  EXPECT_TRUE(logs.contains(fmt::format("CRC mismatch on operation id {}", FIRST_OPERATION_ID)));
}

// Replies a client cannot use end the call with the exact texts.
TEST_F(ProtocolClientTest, UnusableRepliesGiveTheirTexts) {
  // Each case adds a fault rule on ping and expects the call to end with exactly this error,
  // without any timer being stepped; NoEntry maps to NoSuchFile rather than a server error text.
  struct Case {
    const char* name;
    Fault fault;
    err::FileError expected;
  };
  const std::vector<Case> cases = {
      {"two attachments", Fault::with_attachments(2),
       err::FileError::server_error("Received unexpected number of attachments to ping request: 2")},
      {"two replies", Fault::of(Fault::Kind::ExtraReply),
       err::FileError::server_error("Received unexpected number of responses to ping request: 2")},
      {"raw status 99", Fault::with_status(99), err::FileError::server_error("Unknown response status: 99")},
      {"NoEntry", Fault::with_status(fp::NoEntry), err::FileError(err::FileError::Kind::NoSuchFile)},
  };
  // One client serves every case; each case adds its own rule just before its call.
  auto client = make_client();
  for (const auto& c : cases) {
    server().add_fault(FaultRule::on(PING, c.fault));
    auto result = run(client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  // One attachment is the reply's attachment.
  server().add_fault(FaultRule::on(PING, Fault::with_attachments(1)));
  // With exactly one attachment the call succeeds, and the 16-byte attachment comes back on the
  // result.
  auto one = run(client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt));
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->attachment.has_value());
  EXPECT_EQ(one->attachment->len(), 16u);
}

TEST_F(ProtocolClientTest, UnownedOnADirectConnectionRetriesWithoutRefreshing) {
  kelvane_common::log::Capture logs;
  // On a direct connection the client logs the refresh once and retries after 20 ms; the log must
  // not show a switch to a new endpoint.
  server().add_fault(FaultRule::on(PING, Fault::with_status(fp::FilesystemUnowned)));
  auto client = make_client();
  auto reply = send(client, ping());
  EXPECT_TRUE(advance_when_next_timer_is(20ms));
  auto result = finish_over_short_waits(reply);
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  EXPECT_EQ(logs.count_containing("File system unowned, refreshing endpoint and retrying"), 1u);
  EXPECT_FALSE(logs.contains("trying the new one"));
}

TEST_F(ProtocolClientTest, OperationIdsRunOnFromTheFirstAndCarryUserSlotAndTrace) {
  auto client = make_client();
  // The copy's request therefore gets FIRST_OPERATION_ID + 1, as checked below.
  auto copy = client;  // copies share the counter
  (void)run(client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt));
  (void)run(copy.send_request_with_retry(NetworkLocationId{0}, "getattr", getattr(5),
                                         kelvane_common::types::UnixUserV1{1000, 100},
                                         "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"));
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].operation_id, FIRST_OPERATION_ID);
  EXPECT_EQ(requests[1].operation_id, FIRST_OPERATION_ID + 1);
  EXPECT_FALSE(requests[0].user.has_value());
  EXPECT_FALSE(requests[0].traceparent.has_value());
  EXPECT_EQ(requests[1].user, (std::optional<std::pair<std::uint64_t, std::uint64_t>>({1000, 100})));
  EXPECT_EQ(requests[1].traceparent, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(requests[1].slot, std::optional<std::uint32_t>(0)) << "the first slot came back";
  EXPECT_EQ(requests[1].variant, GETATTR);
  // The slots taken by both calls have been given back.
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);
}

// A reply lost with its connection: the resend (over a new connection) is
// answered from the server's reply cache and applied once.
TEST_F(ProtocolClientTest, AResentRequestIsAnsweredFromTheReplyCache) {
  // Each kind gets a fresh client, and only the last two recorded requests are compared, so the
  // first pass's requests do not disturb the second.
  for (auto kind : {Fault::Kind::Close, Fault::Kind::Reset}) {
    server().add_fault(FaultRule::on(GETATTR, Fault::of(kind)));
    auto client = make_client();
    auto reply = send(client, getattr(9), "getattr");
    auto result = finish_over_short_waits(reply);
    ASSERT_TRUE(result.has_value()) << result.error().debug_text();
    auto requests = server().requests();
    ASSERT_GE(requests.size(), 2u);
    const auto& last = requests.back();
    EXPECT_TRUE(last.replayed);
    EXPECT_NE(last.connection, requests[requests.size() - 2].connection) << "resent over a new connection";
    EXPECT_EQ(server().applied(last.client_id, last.operation_id), 1u);
  }
}

TEST_F(ProtocolClientTest, TheHintSeamReceivesExactlyTheHintsOfOkReplies) {
  auto hints = std::make_shared<RecordingHints>();
  // Inode 10 is answered Ok and inode 11 NoEntry; each reply carries a hint for its inode and a
  // hint without data for inode + 100.
  server().set_responder(GETATTR, [](const fp::RequestOperation& request) {
    const auto inode = request.get_attributes().inode_location().inode_id();
    Reply reply = inode == 10 ? Reply::ok() : Reply::status(fp::NoEntry);
    *reply.response.add_hints() = testing::attributes_hint(inode, true, true);
    *reply.response.add_hints() = testing::hint_without_data(inode + 100);
    return reply;
  });
  auto options = direct_options();
  options.hints = hints;
  auto client = make_client(std::move(options));
  auto results = run(client.send_batch_with_retry(NetworkLocationId{0}, "getattr", two_getattrs(1)));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE((*results)[0].has_value());
  EXPECT_EQ((*results)[0]->hints().size(), 2) << "hints are kept on the response";
  EXPECT_EQ((*results)[1].error(), err::FileError(err::FileError::Kind::NoSuchFile));
  // Only the Ok reply's hints reach the processor: 10 and 110, not 11 and 111.
  EXPECT_EQ(hints->inodes(), (std::vector<std::uint64_t>{10, 110}));

  // Unsolicited batches: the hints of every message that has some, whatever its status.
  kelvane_common::log::Capture logs;
  fp::ResponseOperation plain;
  // Its ServerError status does not keep its hints back: for unsolicited batches the status is not
  // checked.
  fp::ResponseOperation hinted = Reply::status(fp::ServerError).response;
  *hinted.add_hints() = testing::directory_entry_hint(1, "a", 2);
  *hinted.add_hints() = testing::hint_without_location();
  // Of the three responses only the middle one has hints, hence "2 response hints" in the log and
  // two new entries.
  server().send_unsolicited({plain, hinted, plain});
  // Unsolicited delivery is asynchronous, so the test polls for the fourth entry; the hint without
  // a location records inode 0.
  ASSERT_TRUE(testing::eventually([&] { return hints->inodes().size() == 4; }));
  EXPECT_EQ(hints->inodes(), (std::vector<std::uint64_t>{10, 110, 1, 0}));
  EXPECT_EQ(logs.count_containing("Processing 2 response hints from unknown message (request_id: NetworkRequestId("),
            1u);
}

TEST_F(ProtocolClientTest, HintsOfOkRepliesReachTheCaches) {
  // A real cache behind CacheResponseHints, so an Ok reply's hint turns into a cached inode.
  auto cache = *cache::CacheBuilder{}.build(kelvane_common::types::InodeIdV1::ROOT,
                                           filesystem_status::FileSystemStatus::create().first);
  server().set_responder(GETATTR, [](const fp::RequestOperation& request) {
    const auto inode = request.get_attributes().inode_location().inode_id();
    Reply reply = inode == 10 ? Reply::ok() : Reply::status(fp::NoEntry);
    *reply.response.add_hints() = testing::attributes_hint(inode, true, true);
    return reply;
  });
  auto options = direct_options();
  options.hints = std::make_shared<CacheResponseHints>(cache);
  auto client = make_client(std::move(options));
  auto results = run(client.send_batch_with_retry(NetworkLocationId{0}, "getattr", two_getattrs(1)));
  ASSERT_TRUE(results.has_value());
  auto cached = cache.get_inode_ref(kelvane_common::types::InodeIdV1{10});
  ASSERT_TRUE(cached.has_value());
  // 4096 is the size attributes_hint puts into the hint.
  EXPECT_EQ(cached->read()->attributes.size, 4096u);
  EXPECT_TRUE(cache.is_inode_known_to_server(kelvane_common::types::InodeIdV1{10}));
  EXPECT_FALSE(cache.get_inode_ref(kelvane_common::types::InodeIdV1{11}).has_value()) << "a NoEntry reply's hints";
}

// The hints of a reply are the server's state when the request was sent:
// a delegation granted while the reply was on its way keeps them out of the
// caches; the same request sent after the grant brings them in.
TEST_F(ProtocolClientTest, HintsOfARequestSentBeforeAGrantStayOutOfTheCaches) {
  auto cache = *cache::CacheBuilder{}.build(kelvane_common::types::InodeIdV1::ROOT,
                                           filesystem_status::FileSystemStatus::create().first);
  server().set_responder(GETATTR, [](const fp::RequestOperation& request) {
    Reply reply = Reply::ok();
    *reply.response.add_hints() = testing::attributes_hint(request.get_attributes().inode_location().inode_id(), true, true);
    return reply;
  });
  // Hold keeps the getattr reply at the server until release_held.
  server().add_fault(FaultRule::on(GETATTR, Fault::of(Fault::Kind::Hold)));
  auto options = direct_options();
  options.hints = std::make_shared<CacheResponseHints>(cache);
  auto client = make_client(std::move(options));
  auto held = start(client.send_request_with_retry(NetworkLocationId{0}, "getattr", getattr(10), std::nullopt));
  // Waits until the request is held, so the grant falls after the send and before the reply.
  ASSERT_TRUE(testing::eventually([&] { return server().held() == 1; }));
  cache.note_delegation_granted(kelvane_common::types::InodeIdV1::ROOT);
  ASSERT_EQ(server().release_held(), 1u);
  ASSERT_TRUE(finish_over_short_waits(held).has_value());
  EXPECT_FALSE(cache.get_inode_ref(kelvane_common::types::InodeIdV1{10}).has_value());

  // Sent after the grant, the same request's hint does reach the cache.
  ASSERT_TRUE(run(client.send_request_with_retry(NetworkLocationId{0}, "getattr", getattr(10), std::nullopt)));
  EXPECT_TRUE(cache.get_inode_ref(kelvane_common::types::InodeIdV1{10}).has_value());
}

TEST_F(ProtocolClientTest, TheFirstRequestToALocationCreatesItsWindow) {
  auto client = make_client();
  // make_client already leaves one window, for location 0, named rfp_0, with a range of 1 to 64.
  auto windows = client.parts().congestion_windows->snapshot();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows.begin()->first, NetworkLocationId{0});
  EXPECT_EQ(windows.begin()->second->name(), "rfp_0");
  EXPECT_EQ(windows.begin()->second->min_window(), 1u);
  EXPECT_EQ(windows.begin()->second->max_window(), 64u);
  // A direct connection: location 2 is the same server.
  (void)run(client.send_request_with_retry(NetworkLocationId{2}, "ping", ping(), std::nullopt));
  (void)run(client.send_request_with_retry(NetworkLocationId{2}, "ping", ping(), std::nullopt));
  // Location 2 now has its own window, named after its id, created by its first request.
  windows = client.parts().congestion_windows->snapshot();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows.at(NetworkLocationId{2})->name(), "rfp_2");
  EXPECT_EQ(windows.at(NetworkLocationId{2})->get_congestion_window(), 3u) << "1, then +1 per success";
}

TEST_F(ProtocolClientTest, PingCountsAndNothingForZero) {
  auto client = make_client();
  // A count of 0 returns the endpoint name with empty lists and opens no connection.
  auto none = run(client.ping_endpoint(NetworkLocationId{0}, "control", 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->endpoint_name, "control");
  EXPECT_TRUE(none->round_trip_times_ns.empty());
  EXPECT_TRUE(none->server_receive_timestamps_ns.empty());
  EXPECT_EQ(server().connections_accepted(), 0u);
  // Three pings give one round-trip time and one server receive timestamp each.
  auto three = run(client.ping_endpoint(NetworkLocationId{0}, "control", 3));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->round_trip_times_ns.size(), 3u);
  EXPECT_EQ(three->server_receive_timestamps_ns.size(), 3u);
}

}  // namespace
}  // namespace tamsel_client::service::network
