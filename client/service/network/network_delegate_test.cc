/*
 * Exercises TamselNetworkDelegate from the client side of a real TCP connection. Each handshake
 * connects to the fixture's file server, wraps the socket in a one-shot client and runs
 * initialize_connection; the tests then read what the server recorded and what the delegate
 * changed. The delegate's effects are seen through shared fields: two recording fakes for server
 * delegations and immutable-subtree listings, the receiving half of the leaderless flag, the
 * client directory cell and the slot pool. Every delegate is built from the same fields, so
 * several handshakes in one test add to the same recorders and pool. Other tests cover location
 * addresses for a fixed endpoint and for a mount-server grant, and the literal-address parser for
 * read endpoints.
 */
#include "client/service/network/network_delegate.h"

#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "client/auth/mount/testing/runtime_fixture.h"
#include "client/service/testing/file_server_fixture.h"
#include "common/log/log.h"
#include "common/network/client/oneshot_client.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/tcp_stream.h"

namespace tamsel_client::service::network {
namespace {

using namespace std::chrono_literals;
using kelvane_common::network::NetworkError;
using kelvane_common::network::NetworkLocationId;
using testing::HandshakeReply;
namespace fp = kelvane_common::proto::file_protocol;
namespace net = kelvane_common::network;

// Keeps each noted inode as its raw value, in call order, so a test can compare against a plain
// vector such as {42, 42}.
class RecordingDelegations final : public ServerDelegationRecorder {
 public:
  void note_active_delegation_from_server(kelvane_common::types::InodeIdV1 inode) override {
    // The mutex lets the handshake coroutine append while the test body reads, without a data
    // race.
    std::lock_guard lock(mutex_);
    noted_.push_back(inode.value());
  }
  // Returns a copy taken under the lock, so the caller may inspect it while further notes arrive.
  std::vector<std::uint64_t> noted() const {
    std::lock_guard lock(mutex_);
    return noted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> noted_;
};

// Each listing's answer, as (roots, complete), and how many were begun.
class RecordingImmutableSubtrees final : public ImmutableSubtreeRecorder {
 public:
  using Answer = std::pair<std::vector<std::uint64_t>, bool>;
  // Counts every listing begun, even one that is never answered; a refused handshake therefore
  // raises begun() without adding an answer.
  std::unique_ptr<ImmutableSubtreeListing> begin_listing() override {
    struct Listing final : ImmutableSubtreeListing {
      // The listing keeps a reference to its recorder, so the recorder must outlive every listing;
      // the fixture's shared pointer keeps it alive for the whole test.
      explicit Listing(RecordingImmutableSubtrees& owner) : owner(owner) {}
      // Each call appends one Answer, turning the typed roots into raw values; for roots 7 and 9
      // that are not complete it records {{7, 9}, false}.
      void answered(std::span<const kelvane_common::types::InodeIdV1> roots, bool complete) override {
        Answer answer{{}, complete};
        for (const auto root : roots) answer.first.push_back(root.value());
        std::lock_guard lock(owner.mutex_);
        owner.answers_.push_back(std::move(answer));
      }
      RecordingImmutableSubtrees& owner;
    };
    std::lock_guard lock(mutex_);
    ++begun_;
    return std::make_unique<Listing>(*this);
  }
  std::vector<Answer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::size_t begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::size_t begun_ = 0;
};

// One handshake over a fresh connection to the server, through the one-shot
// client the transport hands a delegate.
asio::awaitable<kelvane_common::Result<void, NetworkError>> handshake(std::shared_ptr<TamselNetworkDelegate> delegate,
                                                                      asio::ip::tcp::endpoint server) {
  // The socket is bound to a strand of the awaiting coroutine's executor, and a failed connect
  // ends the coroutine with asio's exception rather than with a NetworkError.
  asio::ip::tcp::socket socket(asio::make_strand(co_await asio::this_coro::executor));
  co_await socket.async_connect(server, asio::use_awaitable);
  net::client::OneshotNetworkClient client(
      std::make_unique<net::TcpStream>(std::move(socket)),
      net::raw::RawProtocol::create(1, kelvane_common::context::ContextFactory(std::nullopt)));
  // Whatever initialize_connection returns, success or NetworkError, is handed straight back to
  // the test.
  co_return co_await delegate->initialize_connection(client, NetworkLocationId{0}, 0);
}

class HandshakeTest : public testing::FileServerFixture {
 protected:
  HandshakeTest() {
    // The sending half goes into the fields for the delegate, while the test keeps the receiver so
    // that borrow() shows whether leaderless reads were switched on.
    auto [flag, receiver] = leaderless::make_leaderless_flag();
    leaderless_receiver_.emplace(std::move(receiver));
    fields_.client_name = "tamsel-node/0.1";
    fields_.hostname = "test-host";
    // A fixed endpoint as the source makes this a direct connection: no grant, and the same
    // address for every location.
    fields_.endpoint_source = server().endpoint(0);
    fields_.delegations = delegations_;
    fields_.immutable_subtrees = immutable_subtrees_;
    fields_.leaderless_reads = std::move(flag);
    // A capacity of 256 is the baseline; a mount response naming 32 concurrent operations is
    // expected to shrink it to 32.
    fields_.slot_pool = SlotPool::create(256);
    fields_.file_system_id = kelvane_common::types::FileSystemId(0xff);
    fields_.client_id = kelvane_common::types::ClientIdV1(4242);
    fields_.client_version = 806;
  }

  // Each call builds a new delegate from a copy of fields_, and the shared pointers inside it
  // still lead to the same recorders, flag and pool.
  std::shared_ptr<TamselNetworkDelegate> delegate() { return std::make_shared<TamselNetworkDelegate>(fields_); }

  std::shared_ptr<RecordingDelegations> delegations_ = std::make_shared<RecordingDelegations>();
  std::shared_ptr<RecordingImmutableSubtrees> immutable_subtrees_ = std::make_shared<RecordingImmutableSubtrees>();
  TamselNetworkDelegateFields fields_;
  std::optional<leaderless::LeaderlessReceiver> leaderless_receiver_;
};

// With no mount response configured, the request must echo the fields (file system id 0xff, name,
// version 806, client id 4242, host), carry protocol version 2 and an explicit false mount flag,
// and leave the flag, directory and pool untouched.
TEST_F(HandshakeTest, ADirectHandshakeSendsTheMountRequestAndChangesNothing) {
  auto result = run(handshake(delegate(), server().endpoint(0)));
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  auto records = server().handshakes();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records.front();
  EXPECT_EQ(record.violation, "");
  EXPECT_EQ(record.operation_id, 0u);
  EXPECT_FALSE(record.traceparent.has_value());
  const auto& request = record.request;
  EXPECT_TRUE(request.mount_server_response().empty());
  EXPECT_EQ(request.file_system_id(), 0xffu);
  EXPECT_EQ(request.protocol_version(), 2u);
  EXPECT_EQ(request.client_name(), "tamsel-node/0.1");
  EXPECT_EQ(request.client_version(), 806u);
  EXPECT_EQ(request.client_id(), 4242u);
  EXPECT_EQ(request.hostname(), "test-host");
  EXPECT_FALSE(request.has_mount_option());
  ASSERT_TRUE(request.has_mount_flag());
  EXPECT_FALSE(request.mount_flag());
  EXPECT_FALSE(leaderless_receiver_->borrow());
  EXPECT_FALSE(fields_.client_directory->lock()->has_value());
  EXPECT_EQ(fields_.slot_pool->usage_snapshot().capacity, 256u);
}

// Each case queues one server reply and runs one handshake on a fresh delegate; the error must
// match exactly, and when logged is non-null exactly one log line must contain that text.
TEST_F(HandshakeTest, RefusalsAndBadRepliesFailWithTheirTexts) {
  struct Case {
    const char* name;
    HandshakeReply reply;
    NetworkError expected;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"raw 99", HandshakeReply::with_status(99),
       NetworkError::connection_failed("Received unknown mount response status: 99"),
       "Received unknown mount response status 99 from server, treating as error"},
      {"PermissionDenied", HandshakeReply::with_status(fp::PermissionDenied),
       NetworkError::connection_failed("Received unexpected mount response: PermissionDenied"), nullptr},
      {"UnsupportedVersion", HandshakeReply::with_status(fp::UnsupportedVersion),
       NetworkError::unsupported_version(err::unsupported_version_message()), "Client version is not supported"},
      {"two messages", HandshakeReply::two_messages(),
       NetworkError::connection_failed("Received unexpected number of responses to mount request: 2"), nullptr},
  };
  for (const auto& c : cases) {
    // A new capture per case, so a log line from an earlier case cannot be counted again.
    kelvane_common::log::Capture logs;
    server().push_handshake_reply(c.reply);
    auto result = run(handshake(delegate(), server().endpoint(0)));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    if (c.logged) EXPECT_EQ(logs.count_containing(c.logged), 1u) << c.name;
  }
  // Four handshakes begin four listings, yet none is answered because each one fails before a
  // mount response is accepted.
  EXPECT_EQ(immutable_subtrees_->begun(), cases.size());
  EXPECT_TRUE(immutable_subtrees_->answers().empty()) << "a refused handshake teaches nothing";
}

// The server never answers; advance_when_next_timer_is only moves the test clock when the pending
// timer is exactly 10 s, which pins the timeout length, and the real-time wait then bounds how
// long the future may take.
TEST_F(HandshakeTest, SilenceTimesOutAfterTenSeconds) {
  server().push_handshake_reply(HandshakeReply::silence());
  auto future = start(handshake(delegate(), server().endpoint(0)));
  EXPECT_TRUE(advance_when_next_timer_is(10s));
  ASSERT_EQ(future.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), NetworkError::connection_failed("Timed out waiting for server response to mount request"));
}

// Two handshakes, one by the original delegate and one by its clone, both receive subtrees 7 and
// 9, directory 42 and a limit of 32 operations.
TEST_F(HandshakeTest, AMountResponseEnablesLeaderlessNotesTheDirectoryAndResizesSlotsOnce) {
  fp::MountResponse response;
  response.add_immutable_subtrees()->set_inode_id(7);
  response.add_immutable_subtrees()->set_inode_id(9);
  response.set_client_directory_inode_id(42);
  response.set_max_concurrent_operations(32);
  server().set_mount_response(response);
  kelvane_common::log::Capture logs;
  auto shared = delegate();
  auto copy = shared->clone();
  ASSERT_TRUE(run(handshake(shared, server().endpoint(0))).has_value());
  ASSERT_TRUE(run(handshake(copy, server().endpoint(0))).has_value());
  EXPECT_TRUE(leaderless_receiver_->borrow());
  // Shared state across the clone: the "first time" line appears once in all, while the
  // preexisting-subtrees line appears once per handshake.
  EXPECT_EQ(logs.count_containing("Leaderless enabled for first time"), 1u);
  EXPECT_EQ(logs.count_containing("Enabling leaderless reads for filesystem with preexisting immutable subtrees"), 2u);
  EXPECT_EQ(*fields_.client_directory->lock(), kelvane_common::types::InodeIdV1(42));
  // Directory 42 is noted as a delegation once per handshake, hence {42, 42}.
  EXPECT_EQ(delegations_->noted(), (std::vector<std::uint64_t>{42, 42}));
  // Usage {0, 32}: nothing in use, capacity resized from 256 to 32, and no resize is refused on
  // the second handshake.
  EXPECT_EQ(fields_.slot_pool->usage_snapshot(), (SlotUsage{0, 32}));
  EXPECT_FALSE(logs.contains("Ignore pool resize"));
  // Any endpoint may answer a handshake: its marks only add.
  const RecordingImmutableSubtrees::Answer learned{{7, 9}, false};
  EXPECT_EQ(immutable_subtrees_->answers(), (std::vector{learned, learned}));
}

// With root_span set, the request must carry a traceparent of 55 characters, the length of a W3C
// traceparent.
TEST_F(HandshakeTest, ARootSpanHandshakeSendsItsOwnTraceparent) {
  fields_.root_span = true;
  ASSERT_TRUE(run(handshake(delegate(), server().endpoint(0))).has_value());
  auto records = server().handshakes();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].traceparent.has_value());
  EXPECT_EQ(records[0].traceparent->size(), 55u);
}

// A direct source ignores the location id: 0, 1 and 7 all map to the single server endpoint.
TEST_F(HandshakeTest, ADirectAddressAnswersEveryLocation) {
  auto shared = delegate();
  for (std::uint64_t location : {0, 1, 7}) {
    auto address = run(shared->get_location_address(NetworkLocationId{location}));
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address, server().endpoint(0));
  }
}

TEST(ReadEndpointAddress, OnlyAddressesAreAcceptedAndNeverResolved) {
  EXPECT_EQ(parse_read_endpoint("10.0.0.5", "9000").value(),
            asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 9000));
  EXPECT_EQ(parse_read_endpoint("[::1]", "9000").value(), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 9000));
  for (auto [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"localhost", "9000"}, {"data.example", "9000"}, {"10.0.0.5", "99999"}, {"10.0.0.5", "9x"}, {"", "1"}}) {
    auto parsed = parse_read_endpoint(host, port);
    ASSERT_FALSE(parsed.has_value()) << host << ":" << port;
    EXPECT_EQ(parsed.error(), NetworkError::connection_failed("Invalid read endpoint address: " + host + ":" + port));
  }
}

// Locations over a grant of the local mount server.
class GrantLocationTest : public auth::mount::testing::MountServerFixture {};

TEST_F(GrantLocationTest, LocationsMapOntoTheGrantsEndpointsEvenWhenStale) {
  auth::mount::testing::GrantOptions grant;
  grant.endpoint = "127.0.0.1";
  grant.endpoint_port = "9000";
  grant.read_endpoints = {{"127.0.0.2", "9001", "r1"}, {"127.0.0.3", "9002", "r2"}};
  server().set_grant(grant);
  // The broadcast carries authentication state changes out of the client; the capacity is the
  // mount module's own constant.
  auto [changes, changes_receiver] =
      kelvane_common::async::make_broadcast<auth::mount::AuthenticationState>(auth::mount::ENDPOINT_CHANGES_CAPACITY);
  auto [flag, flag_receiver] = leaderless::make_leaderless_flag();
  auto created = run(auth::mount::AuthenticationClient::create(
      server().address(), *kelvane_common::types::MountName::parse("acct/disk"),
      std::string(auth::mount::testing::LOCAL_MOUNT_SERVER_TOKEN), std::nullopt, std::nullopt, changes, flag_receiver,
      /*insecure=*/true));
  ASSERT_TRUE(created.has_value()) << created.error().debug_text();
  TamselNetworkDelegateFields fields;
  fields.endpoint_source = *created;
  fields.slot_pool = SlotPool::create(256);
  auto delegate = std::make_shared<TamselNetworkDelegate>(std::move(fields));
  // Advancing the test clock past the grant's lifetime checks that lookups still answer from the
  // held grant instead of failing.
  clock().advance(std::chrono::minutes(10));  // the grant is stale now

  EXPECT_EQ(run(delegate->get_location_address(NetworkLocationId{0})).value(),
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9000));
  EXPECT_EQ(run(delegate->get_location_address(NetworkLocationId{2})).value(),
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.3"), 9002));
  auto beyond = run(delegate->get_location_address(NetworkLocationId{3}));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(),
            NetworkError::connection_failed("Invalid read endpoint index 2 with num_read_endpoints=2, likely a request "
                                            "sent before endpoint state refreshed"));
}

}  // namespace
}  // namespace tamsel_client::service::network
