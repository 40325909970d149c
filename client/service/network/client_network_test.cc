/*
 * Exercises get_client_network against the local file server fixture. The tests cover the gauge
 * task on the fixture's clock, failure reports and endpoint changes over their channels, the
 * stopping of every task by close, a ping over TLS, the mount-server grant and FilesystemUnowned
 * refresh path, and slot and congestion-window accounting under concurrent and cancelled calls.
 * Each test builds its client with make_client, from the fixture's direct_options unless it sets
 * its own. It drives coroutines with run, start and eventually.
 */
#include "client/service/network/client_network.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "client/auth/mount/endpoint_data.h"
#include "client/auth/mount/testing/local_mount_server.h"
#include "client/service/testing/file_server_fixture.h"
#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"
#include "common/network/testing/test_ca.h"
#include "common/network/tls/config.h"
#include "common/network/tls/provider.h"

namespace tamsel_client::service::network {
namespace {

using namespace std::chrono_literals;
using kelvane_common::metrics::Kind;
using kelvane_common::network::NetworkLocationId;
namespace fp = kelvane_common::proto::file_protocol;

// A request whose only operation is an empty ping, used as the cheapest round trip.
fp::RequestOperation ping() {
  fp::RequestOperation request;
  request.mutable_ping();
  return request;
}

// A notice that carries only an endpoint, which is the one field the endpoint task reads.
auth::mount::AuthenticationState state_at(const asio::ip::tcp::endpoint& endpoint) {
  auth::mount::AuthenticationState state;
  state.endpoint = endpoint;
  return state;
}

class ClientNetworkTest : public testing::FileServerFixture {};

// No gauge exists right after creation, because the task's first step is the 60 s sleep; advancing
// the clock to that timer lets one round run.
TEST_F(ClientNetworkTest, GaugesAppearSixtySecondsAfterCreation) {
  kelvane_common::metrics::testing::ScopedCapture metrics;
  auto client = make_client();
  EXPECT_FALSE(metrics->find(Kind::Gauge, "client.network.slot_pool_max").has_value());
  ASSERT_TRUE(advance_when_next_timer_is(60s));
  // A record appears at registration, its value with the update after it.
  ASSERT_TRUE(testing::eventually([&] {
    auto max = metrics->find(Kind::Gauge, "client.network.slot_pool_max");
    return max.has_value() && max->gauge == 256.0;
  }));
  // One window exists, location 0's, still at its starting size of 1; no slot is in use out of the
  // 256 the pool starts with.
  EXPECT_EQ(metrics->find(Kind::Gauge, "client.network.congestion_window")->gauge, 1.0);
  EXPECT_EQ(metrics->find(Kind::Gauge, "client.network.slot_pool_in_use")->gauge, 0.0);
  EXPECT_EQ(metrics->find(Kind::Gauge, "client.network.slot_pool_max")->gauge, 256.0);
  // And again every 60 s.
  EXPECT_TRUE(advance_when_next_timer_is(60s));
}

// The first notice carries a done sender, and awaiting its receiver shows that the first report
// was sent before the task moved on. The second, dated 5 s before the epoch, checks that such a
// time is sent as 0.
TEST_F(ClientNetworkTest, FailureReportsAreSentAndCompletedBeforeTheNext) {
  auto [sender, receiver] = kelvane_common::async::make_channel<filesystem_status::FailureNotification>();
  auto options = direct_options();
  options.failure_notifications = std::move(receiver);
  kelvane_common::log::Capture logs;
  auto client = make_client(std::move(options));

  auto [done, done_receiver] = kelvane_common::async::make_oneshot<std::monostate>();
  (void)sender.send(filesystem_status::FailureNotification{
      "disk broke", "frame 1", kelvane_common::time::SystemTime(std::chrono::seconds(1700000000)), std::move(done)});
  (void)sender.send(filesystem_status::FailureNotification{
      "before the epoch", "", kelvane_common::time::SystemTime(std::chrono::seconds(-5)), std::nullopt});
  // run returns once the task has fired done, which it does only after the first report's send has
  // returned.
  auto completed = run(done_receiver.receive());
  EXPECT_TRUE(completed.has_value());
  // The second notice has no done sender, so the test polls the server until both reports have
  // arrived.
  ASSERT_TRUE(testing::eventually([&] { return server().failure_reports().size() == 2; }));
  auto reports = server().failure_reports();
  EXPECT_EQ(reports[0].reason(), "disk broke");
  EXPECT_EQ(reports[0].backtrace(), "frame 1");
  EXPECT_EQ(reports[0].failure_time(), 1700000000u);
  EXPECT_EQ(reports[1].failure_time(), 0u);
  EXPECT_TRUE(logs.contains("Sending failure report to server: disk broke"));
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  // Reports go to location 0 and carry no user.
  EXPECT_EQ(requests[0].location, 0u);
  EXPECT_FALSE(requests[0].user.has_value());

  { auto dropped = std::move(sender); }
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("Failure notification channel closed, exiting task"); }));
}

// A receiver more than 16 notices behind logs the lag and keeps serving.
TEST_F(ClientNetworkTest, EndpointChangesSurviveALagAndEndOnlyWhenClosed) {
  // Twenty notices are queued before the task reads any, so with the capacity of 16 given above, 4
  // are missed and the lag line must report exactly that number.
  auto [changes, receiver] =
      kelvane_common::async::make_broadcast<auth::mount::AuthenticationState>(auth::mount::ENDPOINT_CHANGES_CAPACITY);
  const asio::ip::tcp::endpoint elsewhere(asio::ip::make_address("127.0.0.9"), 1);
  for (int i = 0; i < 20; ++i) (void)changes.send(state_at(elsewhere));
  auto options = direct_options();
  options.endpoint_changes = std::move(receiver);
  kelvane_common::log::Capture logs;
  auto client = make_client(std::move(options));
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("Endpoint changed notices lagged, 4 missed; continuing"); }));

  // After the lag, a ping opens one connection; a notice naming that server's endpoint must then
  // close it, which shows the task kept serving.
  ASSERT_TRUE(run(client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt)).has_value());
  ASSERT_EQ(server().open_connections(), 1u);
  (void)changes.send(state_at(server().endpoint(0)));
  ASSERT_TRUE(testing::eventually([&] { return server().open_connections() == 0; }));

  { auto dropped = std::move(changes); }
  ASSERT_TRUE(testing::eventually([&] {
    return logs.contains(
        "Endpoint changed channel closed, exiting task: InternalError(Failed to receive endpoint changed: Closed)");
  }));
}

// close on one copy cancels the task set shared by every caller's copy, so the tasks of the
// original client stop too.
TEST_F(ClientNetworkTest, ADirectConnectionStartsAllThreeTasksAndCloseStopsThem) {
  auto [changes, receiver] = kelvane_common::async::make_broadcast<auth::mount::AuthenticationState>(16);
  auto [sender, failures] = kelvane_common::async::make_channel<filesystem_status::FailureNotification>();
  auto options = direct_options();
  options.endpoint_changes = std::move(receiver);
  options.failure_notifications = std::move(failures);
  auto client = make_client(std::move(options));
  // Tasks hold their own copies: a caller's copy is all that keeps the task set.
  auto copy = client;
  copy.close();
  // Closed: the gauge task's minute-long sleep is gone from the clock.
  ASSERT_TRUE(testing::eventually([&] { return clock().pending_timers() == 0; }));
  const auto& sender_of_changes = changes;
  // A receiver count of zero shows the endpoint task has dropped its receiver.
  EXPECT_TRUE(testing::eventually([&] { return sender_of_changes.receiver_count() == 0; }));
}

// Plain and TLS: the whole stack pings the local file server.
TEST_F(ClientNetworkTest, PingsOverTls) {
  // The server presents a leaf for data.local.test issued by a test CA; the client trusts only
  // that CA's certificate through tls_config_override, and its tls_server_name matches the leaf.
  kelvane_common::network::testing::TestCa ca;
  testing::LocalFileServerOptions options;
  options.tls = ca.issue_leaf(kelvane_common::network::testing::LeafOptions::for_name("data.local.test"));
  testing::LocalFileServer tls_server(runtime().executor(), std::move(options));
  auto client_options = direct_options();
  client_options.endpoint_source = tls_server.endpoint(0);
  client_options.tls_server_name = "data.local.test";
  const std::vector<std::string> anchors{ca.certificate_pem()};
  client_options.tls_config_override = kelvane_common::network::tls::TlsClientConfig::create_with_test_anchors(
      *kelvane_common::network::tls::generate_default_provider(), anchors);
  auto client = make_client(std::move(client_options));
  // Two pings of the control endpoint must yield two round-trip times over a single TLS handshake.
  auto pinged = run(client.ping_endpoint(NetworkLocationId{0}, "control", 2));
  ASSERT_TRUE(pinged.has_value()) << pinged.error().debug_text();
  EXPECT_EQ(pinged->round_trip_times_ns.size(), 2u);
  EXPECT_EQ(tls_server.handshakes().size(), 1u);
  // The server is stopped and must reach idle before the test ends.
  tls_server.stop();
  EXPECT_TRUE(tls_server.wait_until_idle());
}

// Beside a local mount server: handshakes present the grant, which the file
// server checks, and FilesystemUnowned refreshes the grant and follows the
// disk to its new control endpoint.
TEST_F(ClientNetworkTest, UnownedBesideTheMountServerRefreshesAndFollowsTheNewEndpoint) {
  // Both file servers accept a handshake only if its proof line decodes as endpoint data that this
  // mount server signed.
  auth::mount::testing::LocalMountServer mount_server(runtime().executor());
  auto check = testing::grant_proof_check([&mount_server](const std::string& line) {
    auto grant = auth::mount::decode_endpoint_data(line);
    return grant.has_value() && mount_server.verify_signature(*grant);
  });
  testing::LocalFileServerOptions first_options;
  first_options.proof_check = check;
  testing::LocalFileServer first(runtime().executor(), first_options);
  testing::LocalFileServerOptions second_options;
  second_options.proof_check = check;
  testing::LocalFileServer second(runtime().executor(), second_options);
  // Builds a grant that points at a server's first endpoint on 127.0.0.1.
  auto grant_for = [](const testing::LocalFileServer& server) {
    auth::mount::testing::GrantOptions grant;
    grant.endpoint = "127.0.0.1";
    grant.endpoint_port = std::to_string(server.endpoint(0).port());
    return grant;
  };
  // At first the mount server directs the client to the first file server.
  mount_server.set_grant(grant_for(first));

  auto [changes, changes_receiver] =
      kelvane_common::async::make_broadcast<auth::mount::AuthenticationState>(auth::mount::ENDPOINT_CHANGES_CAPACITY);
  auto [flag, flag_receiver] = leaderless::make_leaderless_flag();
  auto auth_client = run(auth::mount::AuthenticationClient::create(
      mount_server.address(), *kelvane_common::types::MountName::parse("acct/disk"),
      std::string(auth::mount::testing::LOCAL_MOUNT_SERVER_TOKEN), std::nullopt, std::nullopt, changes, flag_receiver,
      /*insecure=*/true));
  ASSERT_TRUE(auth_client.has_value()) << auth_client.error().debug_text();
  auto options = direct_options();
  options.endpoint_source = *auth_client;
  options.endpoint_changes = changes_receiver;
  options.leaderless_reads = flag;
  auto client = make_client(std::move(options));

  // The first request's handshake must carry a non-empty mount server response, because that grant
  // is what the server checks.
  ASSERT_TRUE(run(client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt)).has_value());
  ASSERT_EQ(first.handshakes().size(), 1u);
  EXPECT_FALSE(first.handshakes()[0].request.mount_server_response().empty()) << "the grant is the proof";

  kelvane_common::log::Capture logs;
  // From here every ping to the first server answers FilesystemUnowned, while the mount server now
  // grants the second server.
  first.add_fault(testing::FaultRule::on(fp::RequestOperation::kPing, testing::Fault::with_status(fp::FilesystemUnowned)));
  mount_server.set_grant(grant_for(second));
  // The cached grant is still fresh: only the forced refresh learns the move.
  const auto connections_before = mount_server.connections();
  // The reply succeeds only if the retry reached the second server: one extra mount-server
  // connection for the forced refresh, one log line for each step, and one handshake and one
  // request seen by the second server.
  auto reply = start(client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt));
  auto result = finish_over_short_waits(reply);
  ASSERT_TRUE(result.has_value()) << result.error().debug_text();
  EXPECT_EQ(mount_server.connections(), connections_before + 1) << "one forced refresh";
  EXPECT_EQ(logs.count_containing("File system unowned, refreshing endpoint and retrying"), 1u);
  EXPECT_EQ(logs.count_containing(fmt::format("change from Some(127.0.0.1:{}) to 127.0.0.1:{}, trying the new one",
                                              first.endpoint(0).port(), second.endpoint(0).port())),
            1u);
  EXPECT_EQ(second.handshakes().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u) << "the resend went to the new control endpoint";

  // A proof that is not the mount server's (none, or unsigned) is refused.
  EXPECT_FALSE(check(""));
  EXPECT_FALSE(check("{\"Ok\":true}\n"));
  // Both servers are stopped and must reach idle before the test ends.
  first.stop();
  second.stop();
  EXPECT_TRUE(first.wait_until_idle());
  EXPECT_TRUE(second.wait_until_idle());
}

// Many concurrent requests through the slots and windows while the first
// handshake shrinks the pool: the server never sees a slot twice in flight
// or beyond its limit, and everything comes back.
class ClientNetworkConcurrency : public testing::FileServerFixture {
 protected:
  // Every test of this fixture runs against a server whose mount response limits concurrent
  // operations to 8.
  ClientNetworkConcurrency() : FileServerFixture(limited(), 4) {}
  static testing::LocalFileServerOptions limited() {
    testing::LocalFileServerOptions options;
    fp::MountResponse response;
    response.set_max_concurrent_operations(8);
    options.mount_response = response;
    return options;
  }
};

// Callers that give up (their tasks cancelled while replies never come)
// leave no slot, permit or request behind.
TEST_F(ClientNetworkConcurrency, CancelledCallsReleaseTheirSlotsAndPermits) {
  // One ping first completes the handshake, so the pool has its server-given size of 8 before the
  // load starts.
  auto client = make_client();
  ASSERT_TRUE(run(client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt)).has_value());
  // From here the server drops pings, so the callers' requests wait on replies that never come.
  server().add_fault(testing::FaultRule::on(fp::RequestOperation::kPing, testing::Fault::of(testing::Fault::Kind::Drop), 1000));
  kelvane_common::async::TaskSet callers(runtime().executor());
  for (int i = 0; i < 24; ++i) {
    callers.spawn([](ProtocolClientNetwork client) -> asio::awaitable<void> {
      (void)co_await client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt);
    }(client));
  }
  // 8 slots: eight requests are out, sixteen wait for a slot.
  ASSERT_TRUE(testing::eventually([&] { return client.parts().slot_pool->waiters() == 16; }));
  // Cancelling all callers must release the slots and window permits of the eight sent requests as
  // well as the sixteen queued waits.
  callers.cancel_all();
  ASSERT_TRUE(testing::eventually([&] { return callers.size() == 0; }));
  // All 8 slots are free again, and neither the pool nor location 0's window has a request or a
  // waiter left.
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot(), (SlotUsage{0, 8}));
  EXPECT_EQ(client.parts().slot_pool->waiters(), 0u);
  auto window = client.parts().congestion_windows->get_or_create(NetworkLocationId{0});
  EXPECT_EQ(window->state().requests_in_flight, 0u);
  EXPECT_EQ(window->waiters(), 0u);
  // With the faults cleared, one more ping must succeed, showing nothing is still held.
  server().clear_faults();
  EXPECT_TRUE(run(client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt)).has_value());
}

// A first wave of 6 single pings crosses the handshake that shrinks the pool; then 32 tasks of 20
// pings each must all succeed, 640 in all, with no slot violations reported by the server.
TEST_F(ClientNetworkConcurrency, ManyRequestsKeepToTheServersSlotLimit) {
  auto client = make_client();
  constexpr int FIRST_WAVE = 6;  // in flight across the first handshake
  constexpr int TASKS = 32;
  constexpr int REQUESTS = 20;
  auto pings = [](ProtocolClientNetwork client, int count) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
      auto result = co_await client.send_request_with_retry(NetworkLocationId{0}, "ping", ping(), std::nullopt);
      if (result) ++ok;
    }
    co_return ok;
  };
  std::vector<std::future<int>> first;
  for (int t = 0; t < FIRST_WAVE; ++t) first.push_back(start(pings(client, 1)));
  for (auto& f : first) EXPECT_EQ(f.get(), 1);
  std::vector<std::future<int>> load;
  for (int t = 0; t < TASKS; ++t) load.push_back(start(pings(client, REQUESTS)));
  int total = 0;
  for (auto& f : load) {
    // Each task must finish within REAL_TIME_LIMIT; a task still stuck waiting on a slot fails
    // here instead of hanging.
    ASSERT_EQ(f.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
    total += f.get();
  }
  EXPECT_EQ(total, TASKS * REQUESTS);
  EXPECT_EQ(server().slot_violations(), std::vector<std::string>{});
  // After the load every slot is back in the pool, with none in use.
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot(), (SlotUsage{0, 8}));
  std::set<std::uint32_t> slots;
  // A request without a slot is recorded as 999, which fails the bound below; every slot number
  // seen must lie under 8.
  for (const auto& request : server().requests()) slots.insert(request.slot.value_or(999));
  EXPECT_LT(*slots.rbegin(), 8u);
}

}  // namespace
}  // namespace tamsel_client::service::network
