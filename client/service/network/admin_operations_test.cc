/*
 * Checks the control-endpoint operations of ProtocolClientNetwork against the fixture's scripted
 * server. Each test registers a responder per request variant through answer, which also records
 * every request in seen_. It then compares the decoded results, the requests the server saw (their
 * fields, location and whether a user was attached), and the exact error texts. The ping tests
 * also count the server's requests to show how many pings went out and where the sequence stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/service/network/protocol_client.h"
#include "client/service/testing/operations_fixture.h"

namespace tamsel_client::service::network {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using testing::Reply;
using testing::SeenRequests;
using Kind = err::FileError::Kind;
using RequestCase = fp::RequestOperation::RequestDataCase;

// Any user value will do; the tests only check whether one reached the server.
const OptionalUser USER = UnixUserV1{1000, 100};

// A reply with no status set, whose response is filled by the given callback.
Reply with_data(const std::function<void(fp::ResponseOperation&)>& fill) {
  Reply reply;
  fill(reply.response);
  return reply;
}

// A control endpoint and two read endpoints.
class AdminOperationsTest : public testing::OperationsFixture {
 protected:
  // Three endpoints: location 0 for control and two read endpoints.
  AdminOperationsTest() : OperationsFixture(3) {}

  // Replaces any earlier responder for the variant. seen_.keep records each request before the
  // reply is built.
  void answer(RequestCase variant, std::function<void(fp::ResponseOperation&)> fill) {
    server().set_responder(variant, seen_.keep([fill](const fp::RequestOperation&) { return with_data(fill); }));
  }

  SeenRequests seen_;
};

// Each of these four requests is answered with ping data; all still succeed because their reply
// content is ignored.
TEST_F(AdminOperationsTest, DelegationAndImmutabilityRequestsIgnoreTheReplyContent) {
  auto client = make_client();
  for (auto variant : {fp::RequestOperation::kCheckoutInodeSubtree, fp::RequestOperation::kCheckinInodeSubtree,
                       fp::RequestOperation::kSetImmutable, fp::RequestOperation::kSetMutable}) {
    // Whatever data a successful reply carries.
    answer(variant, [](fp::ResponseOperation& response) { response.mutable_ping_response(); });
  }
  ASSERT_TRUE(run(client.checkout(InodeIdV1(12), true, USER)).has_value());
  ASSERT_TRUE(run(client.checkin(InodeIdV1(13), USER)).has_value());
  ASSERT_TRUE(run(client.set_immutable(InodeIdV1(14))).has_value());
  ASSERT_TRUE(run(client.set_mutable(InodeIdV1(15))).has_value());

  const auto seen = seen_.all();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].checkout_inode_subtree().inode_id(), 12u);
  EXPECT_TRUE(seen[0].checkout_inode_subtree().force());
  EXPECT_EQ(seen[1].checkin_inode_subtree().inode_id(), 13u);
  EXPECT_EQ(seen[2].set_immutable().inode_location().inode_id(), 14u);
  EXPECT_EQ(seen[3].set_mutable().inode_location().inode_id(), 15u);
  const auto records = server().requests();
  // The records follow call order: checkout and checkin carry USER, and the two immutability
  // requests carry none.
  EXPECT_TRUE(records[0].user.has_value());
  EXPECT_TRUE(records[1].user.has_value());
  EXPECT_FALSE(records[2].user.has_value());
  EXPECT_FALSE(records[3].user.has_value());

  // The InodeDelegationUnavailable status reaches the caller as a DelegationConflict error.
  server().set_responder(fp::RequestOperation::kCheckinInodeSubtree,
                         [](const fp::RequestOperation&) { return Reply::status(fp::InodeDelegationUnavailable); });
  auto refused = run(client.checkin(InodeIdV1(13), USER));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::DelegationConflict);
}

TEST_F(AdminOperationsTest, RepliesWithTheirResults) {
  auto client = make_client();
  answer(fp::RequestOperation::kReserveInodeIds, [](fp::ResponseOperation& response) {
    response.mutable_reserve_inode_ids_response()->set_start_inode_id(1000);
    response.mutable_reserve_inode_ids_response()->set_inode_id_count(64);
  });
  answer(fp::RequestOperation::kCheckinAllDelegations,
         [](fp::ResponseOperation& response) { response.mutable_checkin_all_delegations_response()->set_count(3); });
  answer(fp::RequestOperation::kListImmutableSubtrees, [](fp::ResponseOperation& response) {
    for (std::uint64_t inode : {9, 4, 7}) {
      response.mutable_list_immutable_subtrees_response()->add_immutable_subtrees()->set_inode_id(inode);
    }
  });

  auto reserved = run(client.reserve_inodes(64));
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(reserved->first_inode_id, 1000u);
  EXPECT_EQ(reserved->count, 64u);
  // The requested count goes over the wire as given, and no user is attached.
  EXPECT_EQ(seen_.all()[0].reserve_inode_ids().count(), 64u);
  EXPECT_FALSE(server().requests()[0].user.has_value());

  auto count = run(client.checkin_all());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3u);

  auto subtrees = run(client.list_immutable_subtrees());
  ASSERT_TRUE(subtrees.has_value());
  ASSERT_EQ(subtrees->size(), 3u);
  // The subtrees come back in the server's order (9, 4, 7), not sorted.
  EXPECT_EQ((*subtrees)[0].inode_id(), 9u);
  EXPECT_EQ((*subtrees)[2].inode_id(), 7u);

  // A count the server left out is 0.
  answer(fp::RequestOperation::kCheckinAllDelegations,
         [](fp::ResponseOperation& response) { response.mutable_checkin_all_delegations_response(); });
  auto zero = run(client.checkin_all());
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0u);
}

TEST_F(AdminOperationsTest, WrongVariantTexts) {
  auto client = make_client();
  for (auto variant : {fp::RequestOperation::kReserveInodeIds, fp::RequestOperation::kListImmutableSubtrees,
                       fp::RequestOperation::kCreateCheckpoint}) {
    answer(variant, [](fp::ResponseOperation& response) { response.mutable_get_attributes_response(); });
  }
  auto expect_text = [](const auto& result, const std::string& text) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::ServerError);
    EXPECT_EQ(result.error().message(), text);
  };
  // The debug form of the wrong reply. It appears inside the two long error texts, while
  // create_checkpoint's text does not quote it.
  const std::string got = "Some(GetAttributesResponse(GetAttributesResponse { attributes: None, journal_nonce: None }))";
  expect_text(run(client.reserve_inodes(1)), "Received un expected response " + got + " from server for ReserveInodeIds");
  expect_text(run(client.list_immutable_subtrees()),
              "Received unexpected response " + got + " from server for ListImmutableSubtrees");
  expect_text(run(client.create_checkpoint("c")), "unexpected response for create_checkpoint");
  // No response data at all.
  expect_text(run(client.checkin_all()), "Received un expected response None from server for CheckinAllDelegations");
}

TEST_F(AdminOperationsTest, CheckpointsCarryAFreshVersionFourUuid) {
  auto client = make_client();
  answer(fp::RequestOperation::kCreateCheckpoint, [](fp::ResponseOperation& response) {
    response.mutable_create_checkpoint_response()->mutable_journal_nonce()->set_epoch(4);
    response.mutable_create_checkpoint_response()->mutable_journal_nonce()->set_nonce(40);
  });
  auto first = run(client.create_checkpoint("nightly"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (vfs::JournalNonce{4, 40}));
  ASSERT_TRUE(run(client.create_checkpoint("nightly")).has_value());

  const auto seen = seen_.all();
  ASSERT_EQ(seen.size(), 2u);
  // Matches the bits random_uuid_v4 sets: '4' opens the third group and 8, 9, a or b opens the
  // fourth.
  const auto uuid_v4 = ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& request : seen) {
    EXPECT_EQ(request.create_checkpoint().name(), "nightly");
    EXPECT_THAT(request.create_checkpoint().request_uuid(), uuid_v4);
  }
  // Two calls with the same name still send different UUIDs.
  EXPECT_NE(seen[0].create_checkpoint().request_uuid(), seen[1].create_checkpoint().request_uuid());

  // A checkpoint reply without a journal nonce is an error rather than a zero nonce.
  answer(fp::RequestOperation::kCreateCheckpoint,
         [](fp::ResponseOperation& response) { response.mutable_create_checkpoint_response(); });
  auto without_nonce = run(client.create_checkpoint("nightly"));
  ASSERT_FALSE(without_nonce.has_value());
  EXPECT_EQ(without_nonce.error().kind(), Kind::ServerError);
  EXPECT_EQ(without_nonce.error().message(), "missing journal_nonce in checkpoint response");
}

TEST_F(AdminOperationsTest, PingsVisitEveryEndpointInOrder) {
  // Two read endpoints, so pings go to locations 0, 1 and 2.
  auto client = mounted_client(2);
  auto results = run(client.ping_all_endpoints(3));
  ASSERT_TRUE(results.has_value()) << results.error().debug_text();
  ASSERT_EQ(results->size(), 3u);
  const char* names[] = {"file system", "read-1", "read-2"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*results)[i].endpoint_name, names[i]);
    EXPECT_EQ((*results)[i].round_trip_times_ns.size(), 3u);
    EXPECT_EQ((*results)[i].server_receive_timestamps_ns.size(), 3u);
  }
  const auto records = server().requests();
  // Three endpoints times three pings gives nine requests. Request i goes to location i / 3, so
  // each endpoint is finished before the next starts.
  ASSERT_EQ(records.size(), 9u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].location, i / 3) << "ping " << i;
    EXPECT_EQ(records[i].variant, fp::RequestOperation::kPing);
    EXPECT_FALSE(records[i].user.has_value());
  }

  // A count of 0 still yields one result per endpoint, each with empty timing lists.
  auto none = run(client.ping_all_endpoints(0));
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->size(), 3u);
  for (const auto& result : *none) EXPECT_TRUE(result.round_trip_times_ns.empty());
  EXPECT_EQ(server().requests().size(), 9u) << "a count of 0 sends nothing";

  // The first failing ping ends the operation with its error.
  server().add_fault(testing::FaultRule::at(server().request_messages() + 4,
                                            testing::Fault::with_status(fp::PermissionDenied)));
  auto failed = run(client.ping_all_endpoints(3));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(server().requests().size(), 9u + 5u) << "no ping after the failing one";
}

// Unlike mounted_client, this client yields a single result, for the control endpoint, with one
// round trip per requested ping.
TEST_F(AdminOperationsTest, PingsOfADirectConnectionVisitTheControlEndpointOnly) {
  auto client = make_client();
  auto results = run(client.ping_all_endpoints(2));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].endpoint_name, "file system");
  EXPECT_EQ((*results)[0].round_trip_times_ns.size(), 2u);
}

}  // namespace
}  // namespace tamsel_client::service::network
