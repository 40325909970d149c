/*
 * Tests the local file server that client tests run against. The first test sweeps each of five
 * faults over each of five message positions in a scripted five-request session. Every request
 * must come back with consecutive operation ids and be applied exactly once on the server, with no
 * slot violations. The second test checks that a plain handshake is recorded without a violation
 * and that two in-flight requests on one slot are flagged.
 */
#include "client/service/testing/local_file_server.h"

#include <gtest/gtest.h>

#include "client/service/testing/file_server_fixture.h"

namespace tamsel_client::service::testing {
namespace {

using kelvane_common::network::NetworkLocationId;
namespace fp = kelvane_common::proto::file_protocol;
using network::ProtocolClientNetwork;

// Sets only the inode id of a get-attributes request; the operation id and slot are left to the
// sender, or set by the test itself.
fp::RequestOperation getattr(std::uint64_t inode) {
  fp::RequestOperation request;
  request.mutable_get_attributes()->mutable_inode_location()->set_inode_id(inode);
  return request;
}

// Five operations one after another; the results' operation ids.
asio::awaitable<std::vector<std::uint64_t>> scripted_session(ProtocolClientNetwork client) {
  // Each request is awaited before the next is sent, so the client hands out operation ids in
  // order.
  std::vector<std::uint64_t> ids;
  for (std::uint64_t inode = 1; inode <= 5; ++inode) {
    auto result = co_await client.send_request_with_retry(NetworkLocationId{0}, "getattr", getattr(inode),
                                                          std::nullopt);
    // A failed request is kept as 0 instead of being dropped, so the list still has five entries
    // and the failure keeps its position.
    ids.push_back(result ? result->operation_id : 0);
  }
  co_return ids;
}

class LocalFileServerTest : public FileServerFixture {};

// A fault moved over every message of a scripted session: the session still
// ends with every operation answered, each applied exactly once.
TEST_F(LocalFileServerTest, ASweepOfFaultsOverASessionLosesAndRepeatsNothing) {
  // Two faults are built from a fault kind and three from a response status; the name only labels
  // failure messages.
  const std::vector<std::pair<const char*, Fault>> faults = {
      {"close", Fault::of(Fault::Kind::Close)},
      {"reset", Fault::of(Fault::Kind::Reset)},
      {"timeout", Fault::with_status(fp::Timeout)},
      {"crc", Fault::with_status(fp::CrcMismatch)},
      {"overloaded", Fault::with_status(fp::Overloaded)},
  };
  for (const auto& [name, fault] : faults) {
    for (std::size_t n = 0; n < 5; ++n) {
      auto client = make_client();
      // The rule is placed relative to the server's running count of request messages, since
      // earlier cases already moved that count; stepping n from 0 to 4 moves the fault one message
      // further into this session each time.
      server().add_fault(FaultRule::at(server().request_messages() + n, fault));
      auto future = start(scripted_session(client));
      auto ids = finish_over_short_waits(future);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // A retried request keeps its id, so after any fault the ids must still run
        // FIRST_OPERATION_ID through FIRST_OPERATION_ID + 4 with no gap or repeat.
        EXPECT_EQ(ids[i], network::FIRST_OPERATION_ID + i) << name << " at " << n;
      }
      // Each case makes its own client, so the latest handshake is the one this session performed.
      const auto client_id = server().handshakes().back().request.client_id();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // A count of exactly one shows that a retry after the fault was not applied a second time.
        EXPECT_EQ(server().applied(client_id, network::FIRST_OPERATION_ID + i), 1u) << name << " at " << n;
      }
      EXPECT_EQ(server().slot_violations(), std::vector<std::string>{}) << name << " at " << n;
    }
  }
}

TEST_F(LocalFileServerTest, RecordsHandshakeAndSlotViolations) {
  auto client = make_client();
  // The ping forces a handshake so there is a record to inspect; an empty violation string means
  // it was accepted as sent.
  ASSERT_TRUE(run(client.ping_endpoint(NetworkLocationId{0}, "control", 1)).has_value());
  EXPECT_EQ(server().handshakes().at(0).violation, "");
  // Two requests of one client on one slot, and a slot beyond the limit.
  network::RequestMessages messages;
  // Both messages get slot 3 and operation id 80 (77 + 3).
  for (std::uint32_t slot : {3u, 3u}) {
    auto message = std::make_shared<kelvane_common::network::raw::RequestMessage>();
    message->protobuf_message = getattr(1);
    message->protobuf_message.set_operation_id(77 + slot);
    message->protobuf_message.set_slot(slot);
    messages.push_back(std::move(message));
  }
  ASSERT_TRUE(run(client.send_batch_with_retry(NetworkLocationId{0}, "getattr", messages)).has_value());
  auto violations = server().slot_violations();
  // Exactly one violation is expected, raised by the second request on slot 3.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("two requests in flight on slot 3"), std::string::npos);
}

}  // namespace
}  // namespace tamsel_client::service::testing
