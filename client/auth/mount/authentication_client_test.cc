/*
 * Tests the authentication client against a local mount server fixture on a fake clock:
 * authentication at creation, the cache's 10-second validity, forced refreshes, back-off and
 * retries, permanent refusals, endpoint-change notices, read-endpoint order, the STS identity
 * path, the background loop, TLS refusal and keeping secrets out of logs. Most tests build a
 * client for "acct/disk" with the local token and then check the server's connection count, its
 * recorded request lines, captured log lines and spans. Back-off is driven by advancing the fake
 * clock by the expected delays (100 ms, then doubled). Connection counts add up across the clients
 * a test creates on the same server.
 */
#include "client/auth/mount/authentication_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/auth/iam/testing/aws_test_env.h"
#include "client/auth/iam/testing/loopback_http_server.h"
#include "client/auth/mount/testing/runtime_fixture.h"
#include "client/tracing/trace_context.h"
#include "common/log/log.h"
#include "common/network/open_stream.h"
#include "common/network/testing/test_ca.h"
#include "common/network/tls/provider.h"

namespace tamsel_client::auth::mount {
namespace {

using kelvane_common::network::NetworkError;
using kelvane_common::types::MountName;
using testing::GrantOptions;
using testing::LOCAL_MOUNT_SERVER_TOKEN;
using testing::MountServerReply;
using testing::eventually;
using ClientResult = kelvane_common::Result<AuthenticationClient, NetworkError>;
using StateResult = kelvane_common::Result<AuthenticationState, std::string>;
using namespace std::chrono_literals;

// The channel ends and the leaderless flag ends are held in optionals. Their factories return
// pairs, so they can only be set in the constructor body, and a test can reset leaderless_ to drop
// the flag's only writer.
class AuthenticationClientTest : public testing::MountServerFixture {
 protected:
  AuthenticationClientTest() {
    auto [changes, receiver] = kelvane_common::async::make_broadcast<AuthenticationState>(ENDPOINT_CHANGES_CAPACITY);
    changes_.emplace(std::move(changes));
    changed_.emplace(std::move(receiver));
    auto [flag, flag_receiver] = leaderless::make_leaderless_flag();
    leaderless_.emplace(std::move(flag));
    leaderless_receiver_.emplace(std::move(flag_receiver));
  }

  // Starts AuthenticationClient::create for the disk "acct/disk" on the local server.
  std::future<ClientResult> start_client(std::optional<std::string> token = LOCAL_MOUNT_SERVER_TOKEN,
                                         std::optional<std::string> sts_region = std::nullopt,
                                         std::optional<std::string> branch = std::nullopt,
                                         AuthenticationClientOptions options = {}) {
    // The fixture keeps its own sender and receiver and hands the client copies, so tests can read
    // change notices from changed_ and flip the flag through leaderless_.
    return start(AuthenticationClient::create(server().address(), *MountName::parse("acct/disk"), std::move(token),
                                              std::move(sts_region), std::move(branch), *changes_,
                                              *leaderless_receiver_, /*insecure=*/true, std::move(options)));
  }

  // Fails the test if create is not done within the real-time limit or did not succeed. Otherwise
  // it returns the client, whose background loop is already running.
  AuthenticationClient create_client() {
    auto future = start_client();
    EXPECT_EQ(future.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
    auto client = future.get();
    EXPECT_TRUE(client.has_value()) << client.error().debug_text();
    return std::move(*client);
  }

  // Waits in real time only. Tests that expect back-off must step the fake clock first, or the
  // future never becomes ready.
  static ClientResult finish(std::future<ClientResult>& future) {
    EXPECT_EQ(future.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
    return future.get();
  }

  // Moves the clock past the 10-second validity of any grant.
  void let_grant_lapse() { clock().advance(MAX_GRANT_VALIDITY + 1s); }

  // Receives what the client announces on the endpoint-change broadcast, which is the state that
  // was replaced.
  std::optional<kelvane_common::async::BroadcastSender<AuthenticationState>> changes_;
  std::optional<kelvane_common::async::BroadcastReceiver<AuthenticationState>> changed_;
  std::optional<leaderless::LeaderlessSender> leaderless_;
  std::optional<leaderless::LeaderlessReceiver> leaderless_receiver_;
};

// create makes the only exchange. The unforced call right after is served from the cache with no
// new connection. The grant's valid_until equals the fake clock's now plus 10 s, and advancing 11
// s makes the next call ask again.
TEST_F(AuthenticationClientTest, FirstCallRefreshesOnceThenTheCacheServes) {
  kelvane_common::log::Capture logs;
  AuthenticationClient client = create_client();
  EXPECT_EQ(server().connections(), 1u);
  EXPECT_EQ(logs.count_containing("AuthenticationState has expired or force_refresh=false, refreshing from the control plane"),
            1u);
  auto cached = run(client.get_or_refresh_endpoint(false));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(server().connections(), 1u);
  EXPECT_EQ(cached->file_system_id.to_string(), "dsk-00000000000000ff");
  EXPECT_EQ(kelvane_common::network::format_address(cached->endpoint), "127.0.0.1:9000");
  // The validity is capped at MAX_GRANT_VALIDITY after the refresh, not at the grant's own expiry,
  // which lies further ahead in the default grant.
  EXPECT_EQ(cached->valid_until, UtcDateTime::now().plus(MAX_GRANT_VALIDITY));
  // The reply is kept byte for byte, and its signature is the server's.
  ASSERT_FALSE(cached->raw_response.empty());
  EXPECT_EQ(cached->raw_response.back(), '\n');
  EXPECT_TRUE(server().verify_signature(decode_endpoint_data(cached->raw_response).value()));

  let_grant_lapse();
  auto refreshed = run(client.get_or_refresh_endpoint(false));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(server().connections(), 2u);

  // Named by the disk name until the mount server returned its identifier.
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request names the disk as configured and is flagged as the first mount. It has no
  // Traceparent because it runs inside the caller's span.
  EXPECT_EQ(requests[0],
            R"({"FileSystemId":"acct/disk","AuthenticationStrategy":"token","AuthenticationToken":"local-disk-token",)"
            R"("EnableLeaderlessReads":false,"IsFirstMount":true})");
  // Later refreshes are root spans of their own and send their traceparent.
  const std::string prefix =
      R"({"FileSystemId":"dsk-00000000000000ff","AuthenticationStrategy":"token",)"
      R"("AuthenticationToken":"local-disk-token","EnableLeaderlessReads":false,"IsFirstMount":false,"Traceparent":"00-)";
  ASSERT_EQ(requests[1].substr(0, prefix.size()), prefix);
  // The remainder must be a W3C traceparent (32 hex trace id, 16 hex span id, flags 01) followed
  // by the closing quote and brace. This shows the field is last in the line.
  EXPECT_THAT(requests[1].substr(prefix.size()), ::testing::MatchesRegex(R"([0-9a-f]{32}-[0-9a-f]{16}-01"[}])"))
      << requests[1];
  EXPECT_EQ(client.get_mount_name(), "dsk-00000000000000ff");
  EXPECT_EQ(logs.count_containing("[MOUNT-TIMING] cp_request_response: "), 2u);
  EXPECT_EQ(logs.count_containing("[MOUNT-TIMING] refresh_endpoint_no_retry total: "), 2u);
}

TEST_F(AuthenticationClientTest, LaterRefreshesLastInSpansOfTheirOwn) {
  tracing::SpanCapture spans;
  AuthenticationClient client = create_client();
  // The refresh inside create records no span of its own.
  EXPECT_TRUE(spans.records().empty());  // the first refresh runs in the caller's span

  let_grant_lapse();
  // The next exchange is answered by holding the connection open, so the refresh's span can be
  // inspected while it is in flight.
  server().push_reply(MountServerReply::stall());
  auto refreshed = start(client.get_or_refresh_endpoint(false));
  ASSERT_TRUE(eventually([&] { return server().requests().size() == 2; }));
  // While the server holds the exchange, the refresh's span is open, and its
  // traceparent is the one sent.
  auto open = spans.records();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].name, "client.endpoint_refresh");
  EXPECT_FALSE(open[0].ended);
  EXPECT_NE(server().requests()[1].find(open[0].traceparent), std::string::npos);

  // The stalled attempt's span ends with it; the retry runs in a span of its own.
  ASSERT_TRUE(advance_when_next_timer_is(MOUNT_STAGE_TIMEOUT));
  ASSERT_TRUE(advance_when_next_timer_is(100ms));
  ASSERT_EQ(refreshed.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
  ASSERT_TRUE(refreshed.get().has_value());
  auto all = spans.records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].ended);
  EXPECT_TRUE(all[1].ended);
  // Each attempt opens its own span, so the retry sends a different traceparent from the stalled
  // one. The third request carries the second span's traceparent.
  EXPECT_NE(all[0].traceparent, all[1].traceparent);
  EXPECT_NE(server().requests().at(2).find(all[1].traceparent), std::string::npos);
}

TEST_F(AuthenticationClientTest, CallerBackingOffTakesWhatAnotherCallerStored) {
  AuthenticationClient client = create_client();
  // Refusal code 1000 is retryable, so the waiting caller backs off rather than failing.
  server().set_default_reply(MountServerReply::refuse(1000, "busy"));
  let_grant_lapse();
  kelvane_common::log::Capture logs;
  auto waiting = start(client.get_or_refresh_endpoint(false));
  // The waiting caller has made its refused attempt and now sleeps 100 ms. The next pending timer
  // shows it is in back-off.
  ASSERT_TRUE(eventually([&] { return clock().next_timer() == clock().now() + 100ms; }));
  server().set_default_reply(MountServerReply::grant());
  ASSERT_TRUE(run(client.get_or_refresh_endpoint(false)).has_value());
  // Three connections so far: create's, the waiting caller's refused attempt, and the second
  // caller's successful one.
  EXPECT_EQ(server().connections(), 3u);
  clock().advance(100ms);
  ASSERT_EQ(waiting.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
  // After its back-off, the waiting caller finds the grant the second caller stored and returns
  // it. It does not connect again, and logs the cache line once.
  EXPECT_EQ(server().connections(), 3u);
  EXPECT_EQ(logs.count_containing("Found valid cached authentication state, returning it"), 1u);
}

// A caller that forces a refresh (a file server said the disk moved) gets the
// mount server's current answer, however fresh the stored grant is.
TEST_F(AuthenticationClientTest, ForcedRefreshAsksTheServerEvenWithAFreshGrant) {
  // create's grant is still fresh here, because no clock time passes before the forced call.
  kelvane_common::log::Capture logs;
  AuthenticationClient client = create_client();
  GrantOptions moved;
  moved.endpoint = "127.0.0.2";
  server().set_grant(moved);

  auto forced = run(client.get_or_refresh_endpoint(true));
  ASSERT_TRUE(forced.has_value()) << forced.error();
  EXPECT_EQ(server().connections(), 2u);
  EXPECT_EQ(kelvane_common::network::format_address(forced->endpoint), "127.0.0.2:9000");
  EXPECT_EQ(logs.count_containing("force_refresh=true, refreshing from the control plane"), 1u);
  EXPECT_EQ(logs.count_containing("Endpoint changed from 127.0.0.1:9000 to 127.0.0.2:9000"), 1u);
  auto notice = changed_->try_receive();
  ASSERT_TRUE(notice.has_value() && notice->has_value());
  EXPECT_EQ(kelvane_common::network::format_address((*notice)->endpoint), "127.0.0.1:9000");

  // Right after it, a second forced call asks again; unforced ones are served
  // from what it stored.
  ASSERT_TRUE(run(client.get_or_refresh_endpoint(true)).has_value());
  // A forced call ignores a grant stored before it began, even one stored a moment ago by another
  // forced call.
  EXPECT_EQ(server().connections(), 3u);
  auto cached = run(client.get_or_refresh_endpoint(false));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(kelvane_common::network::format_address(cached->endpoint), "127.0.0.2:9000");
  EXPECT_EQ(server().connections(), 3u);
  // The unforced call is a plain cache hit, which logs nothing. The cache line comes only from a
  // caller that finds a grant after waiting, as in the back-off and queued-caller tests.
  EXPECT_EQ(logs.count_containing("Found valid cached authentication state, returning it"), 0u);
}

// A forced caller that fails retryably backs off and asks again, still
// ignoring the grant it was called about.
TEST_F(AuthenticationClientTest, ForcedRefreshRetriesPastTheStoredGrant) {
  AuthenticationClient client = create_client();
  // Only the next reply is a refusal; the ones after it fall back to the default grant.
  server().push_reply(MountServerReply::refuse(1000, "busy"));
  auto forced = start(client.get_or_refresh_endpoint(true));
  ASSERT_TRUE(advance_when_next_timer_is(100ms));
  ASSERT_EQ(forced.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
  ASSERT_TRUE(forced.get().has_value());
  // Three connections: create, the refused forced attempt, and its retry after 100 ms. The retry
  // asks again even though create's grant is still within its 10 seconds.
  EXPECT_EQ(server().connections(), 3u);
}

TEST_F(AuthenticationClientTest, ExpiryTwoMinutesPastIsStaleAtOnce) {
  kelvane_common::log::Capture logs;
  GrantOptions grant;
  // Two minutes in the past is within the 300 s allowance, so the grant is accepted and stored.
  grant.expiry_from_now = -2min;
  server().set_grant(grant);
  AuthenticationClient client = create_client();
  auto state = client.try_get_cached_endpoint();
  ASSERT_TRUE(state.has_value());
  // valid_until is the earlier of now+10 s and the expiry, which here is 2 minutes before now. The
  // stored state is therefore stale the moment it is stored.
  EXPECT_EQ(state->valid_until, UtcDateTime::now().plus(-2min));
  EXPECT_EQ(logs.count_containing("Control plane returned token with expiry in the past (possible clock skew)"), 1u);
  // Stale: the next caller refreshes.
  server().set_grant(GrantOptions{});
  ASSERT_TRUE(run(client.get_or_refresh_endpoint(false)).has_value());
  EXPECT_EQ(server().connections(), 2u);
}

TEST_F(AuthenticationClientTest, ExpirySixMinutesPastIsRetriedWithBackoff) {
  kelvane_common::log::Capture logs;
  GrantOptions expired;
  // Six minutes past is beyond the 300 s allowance, so each such reply is a retryable failure.
  expired.expiry_from_now = -6min;
  server().set_grant(expired);
  auto future = start_client();
  ASSERT_TRUE(advance_when_next_timer_is(100ms));
  ASSERT_TRUE(advance_when_next_timer_is(200ms));
  // The grant is changed only once the third back-off (400 ms) is pending. This ensures the first
  // three attempts all received the expired grant.
  ASSERT_TRUE(eventually([&] { return clock().next_timer() == clock().now() + 400ms; }));
  server().set_grant(GrantOptions{});
  clock().advance(400ms);
  ASSERT_TRUE(finish(future).has_value());
  // Four connections: three expired replies with back-off 100, 200 and 400 ms, then a fresh grant.
  // Only the third failure's retry line names 400ms.
  EXPECT_EQ(server().connections(), 4u);
  EXPECT_EQ(logs.count_containing("Control plane returned expired authentication token: expiry="), 3u);
  EXPECT_EQ(logs.count_containing(
                "Control plane authentication error: \"Control plane returned expired authentication token\", retrying in "
                "400ms"),
            1u);
}

TEST_F(AuthenticationClientTest, RetryableRepliesAreRetried) {
  struct Case {
    MountServerReply first;
    std::string logged;
  };
  // A complete, well-formed grant whose Endpoint is a host name. It decodes, but the endpoint must
  // parse as a socket address, so the reply is still rejected.
  const std::string host_name_grant =
      R"({"Ok":true,"Username":"u","FileSystemId":"dsk-1","Endpoint":"files.example","EndpointPort":"9000",)"
      R"("EndpointServerName":"x","Expiry":"2099-01-01T00:00:00Z","Signature":"s"})"
      "\n";
  std::vector<Case> cases{
      {MountServerReply::refuse(1000, "busy"), "Control plane authentication error: \"busy\", retrying in 100ms"},
      {MountServerReply::close_without_line(), "Control plane authentication error: \"Could not deserialize endpoint data: "},
      {MountServerReply::raw_line(host_name_grant),
       "Control plane authentication error: \"Could not parse endpoint: invalid socket address syntax\""},
      {MountServerReply::raw_line(R"({"Ok":true,"Username":"u","FileSystemId":"disk one"})" "\n"),
       "Control plane authentication error: \"Could not deserialize endpoint data: missing field `Endpoint`"},
      {MountServerReply::raw_line(std::string(MAX_REPLY_LINE + 1, ' ')),
       "Could not deserialize endpoint data: reply longer than 1048576 bytes without a line end"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    kelvane_common::log::Capture logs;
    // A fresh client per case: the one pushed reply fails, a 100 ms back-off follows, and the
    // default grant succeeds. So each case adds 2 connections, and after case i the total is
    // 2*(i+1).
    server().push_reply(cases[i].first);
    auto future = start_client();
    ASSERT_TRUE(advance_when_next_timer_is(100ms)) << i;
    auto client = finish(future);
    ASSERT_TRUE(client.has_value()) << i << ": " << client.error().debug_text();
    EXPECT_EQ(server().connections(), 2 * (i + 1)) << i;
    EXPECT_EQ(logs.count_containing(cases[i].logged), 1u) << i;
  }
}

TEST_F(AuthenticationClientTest, RefusalsEndAtOnce) {
  struct Case {
    MountServerReply reply;
    std::string message;
  };
  // Codes 1 and 2 are permanent. Code 1's text names the authentication method, and code 2's text
  // quotes the server's explanation after "Error: ".
  std::vector<Case> cases{
      {MountServerReply::refuse(1, "denied"),
       "Authentication failed. Either the file system does not exist, or you are not authorized to access it.\n\n"
       "Authentication method used: Token"},
      {MountServerReply::refuse(2, "abuse"),
       "This file system is blocked from mounting. If you believe this is in error, contact Tamsel support.\nError: "
       "abuse"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    kelvane_common::log::Capture logs;
    server().push_reply(cases[i].reply);
    // Permanent failures need no back-off, so the future completes without any step of the fake
    // clock. Each case adds exactly one connection.
    auto future = start_client();
    auto client = finish(future);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), NetworkError::Kind::ConnectionFailed);
    EXPECT_EQ(client.error().text().rfind(cases[i].message, 0), 0u) << client.error().text();
    EXPECT_EQ(server().connections(), i + 1);
    EXPECT_EQ(logs.count_containing("Permanent authentication failure: "), 1u);
  }
}

TEST_F(AuthenticationClientTest, WrongTokenIsRefusedWithTheMethod) {
  // The local server refuses any token but its own, so this becomes a permanent refusal that tells
  // the user to check Token credentials.
  auto future = start_client(std::string("not-the-token"));
  auto client = finish(future);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().text().find("Ensure that your Token credentials are valid"), std::string::npos);
}

TEST_F(AuthenticationClientTest, ChangedControlEndpointIsAnnouncedOnce) {
  kelvane_common::log::Capture logs;
  AuthenticationClient client = create_client();
  GrantOptions moved;
  moved.endpoint = "127.0.0.2";
  server().set_grant(moved);
  let_grant_lapse();
  ASSERT_TRUE(run(client.get_or_refresh_endpoint(false)).has_value());
  auto notice = changed_->try_receive();
  ASSERT_TRUE(notice.has_value());
  ASSERT_TRUE(notice->has_value());
  EXPECT_EQ(kelvane_common::network::format_address((*notice)->endpoint), "127.0.0.1:9000");
  // Exactly one notice for the move: the old state. The store that brought the new state does not
  // announce again.
  EXPECT_FALSE(changed_->try_receive().has_value());
  EXPECT_EQ(logs.count_containing("Endpoint changed from 127.0.0.1:9000 to 127.0.0.2:9000"), 1u);

  // Same control endpoint, other read endpoints: no notice.
  moved.read_endpoints = {{"10.0.0.9", "9001", "r"}};
  server().set_grant(moved);
  let_grant_lapse();
  ASSERT_TRUE(run(client.get_or_refresh_endpoint(false)).has_value());
  EXPECT_FALSE(changed_->try_receive().has_value());
  EXPECT_EQ(client.get_read_endpoints().size(), 1u);
}

TEST_F(AuthenticationClientTest, ReadEndpointsControlHostFirstThenTextOrder) {
  GrantOptions grant;
  grant.endpoint = "10.0.0.5";
  grant.read_endpoints = {{"10.0.0.7", "1", "a"}, {"10.0.0.12", "2", "b"}, {"10.0.0.5", "3", "c"},
                          {"10.0.0.12", "4", "d"}, {"10.0.0.5", "5", "e"}};
  server().set_grant(grant);
  AuthenticationClient client = create_client();
  std::vector<std::string> order;
  for (const auto& info : client.get_read_endpoints()) order.push_back(info.endpoint + ":" + info.endpoint_port);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.5:3", "10.0.0.5:5", "10.0.0.12:2", "10.0.0.12:4", "10.0.0.7:1"}));
}

TEST_F(AuthenticationClientTest, TokenWithBogusStsRegionTouchesNoAws) {
  // The region is not a valid region, yet create succeeds, because with a token the region is
  // never read.
  auto future = start_client(LOCAL_MOUNT_SERVER_TOKEN, std::string("not a region!"));
  ASSERT_TRUE(finish(future).has_value());
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("Region"), std::string::npos);
  EXPECT_NE(requests[0].find(R"("AuthenticationStrategy":"token")"), std::string::npos);
}

TEST_F(AuthenticationClientTest, IamIdentityThroughSts) {
  using iam::testing::LoopbackHttpServer;
  // A loopback STS that answers every request with a caller identity whose ARN is a role.
  LoopbackHttpServer sts([](const iam::testing::RecordedRequest&) {
    return iam::testing::Reply{200,
                               "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::1:role/mounter"
                               "</Arn></GetCallerIdentityResult></GetCallerIdentityResponse>"};
  });
  // A hermetic environment sends STS calls to the loopback and supplies fixed static keys, so no
  // real AWS configuration or credentials are used.
  auto env = iam::testing::hermetic_env();
  env->set("AWS_ENDPOINT_URL_STS", sts.url());
  env->set("AWS_ACCESS_KEY_ID", "AKIDMOUNT");
  env->set("AWS_SECRET_ACCESS_KEY", "mount-secret");
  AuthenticationClientOptions options;
  options.sts_sources.env = env;
  kelvane_common::log::Capture logs;
  auto future = start_client(std::nullopt, std::string("us-west-2"), std::nullopt, options);
  ASSERT_TRUE(finish(future).has_value());
  // Only the identity check reaches STS. The pre-signed GetCallerIdentity URL is computed locally.
  EXPECT_EQ(sts.requests().size(), 1u);  // the identity check; signing makes no call
  auto request = server().requests().at(0);
  // The signed URL names the regional public STS host, not the loopback endpoint the identity
  // check used.
  EXPECT_NE(request.find(R"("AuthenticationStrategy":"awssts","AuthenticationToken":")"
                         R"(https://sts.us-west-2.amazonaws.com/?Action=GetCallerIdentity&)"),
            std::string::npos)
      << request;
  EXPECT_NE(request.find(R"("Region":"us-west-2","EnableLeaderlessReads":false)"), std::string::npos) << request;
  // The signed URL's signature parameter must appear in no captured log line.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("X-Amz-Signature"), std::string::npos) << record.message;
  }

  // A refusal names the IAM identity.
  server().push_reply(MountServerReply::refuse(1, std::nullopt));
  auto refused = start_client(std::nullopt, std::string("us-west-2"), std::nullopt, options);
  auto failed = finish(refused);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("Authentication method used: IAM role: arn:aws:iam::1:role/mounter\n"),
            std::string::npos);
}

TEST_F(AuthenticationClientTest, NoTokenAndNoAwsIdentityFailsBeforeTheMountServer) {
  AuthenticationClientOptions options;
  // A hermetic environment without credentials, so the STS step fails before any mount server
  // connection.
  options.sts_sources.env = iam::testing::hermetic_env();
  auto future = start_client(std::nullopt, std::string("us-east-1"), std::nullopt, options);
  auto client = finish(future);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), NetworkError::Kind::ConnectionFailed);
  // The error text is the GenericFailure debug text, and it points the user at TAMSEL_DISK_TOKEN
  // as the alternative.
  EXPECT_EQ(client.error().text().rfind("GenericFailure(", 0), 0u) << client.error().text();
  EXPECT_NE(client.error().text().find("TAMSEL_DISK_TOKEN"), std::string::npos);
  EXPECT_EQ(server().connections(), 0u);
}

TEST_F(AuthenticationClientTest, BranchKeepsTheDiskName) {
  auto future = start_client(LOCAL_MOUNT_SERVER_TOKEN, std::nullopt, std::string("feature"));
  auto client = finish(future);
  ASSERT_TRUE(client.has_value());
  // With a branch set, the name stays the configured disk name even after the server has returned
  // its identifier.
  EXPECT_EQ(client->get_mount_name(), "acct/disk");
  EXPECT_NE(server().requests().at(0).find(R"("Branch":"feature")"), std::string::npos);
}

TEST_F(AuthenticationClientTest, SecretsStayOutOfLogs) {
  // Undecodable replies that carry a signature: cut short, escaped so that no
  // literal "Signature" appears, and in the array form, shifted by one so the
  // signature lands where a sequence is expected. None may reach a log line.
  const std::vector<std::string> undecodable{
      R"({"Ok":true,"Signature":"SECRET-SIGNATURE-TEXT",)" "\n",
      R"({"Ok":true,"Sign\u0061ture":"SECRET-SIGNATURE-TEXT","Ok":true})" "\n",
      R"([true,null,0,"u","dsk-1","10.0.0.5","9000","n","","x","SECRET-SIGNATURE-TEXT"])" "\n",
      R"([true,null,0,"u","dsk-1","10.0.0.5","9000","n","","SECRET-SIGNATURE-TEXT",1])" "\n",
  };
  kelvane_common::log::Capture logs;
  // Four undecodable replies in turn, then the default grant. Every failure is retryable, so
  // back-off runs 100, 200, 400 and 800 ms before the fifth attempt succeeds.
  for (const auto& line : undecodable) server().push_reply(MountServerReply::raw_line(line));
  auto future = start_client();
  for (auto delay : {100ms, 200ms, 400ms, 800ms}) ASSERT_TRUE(advance_when_next_timer_is(delay));
  auto client = finish(future);
  ASSERT_TRUE(client.has_value());
  // The real signature is taken from the stored raw reply, so the check below also covers the
  // successful grant's signature, not only the planted one.
  const std::string signature = decode_endpoint_data(client->try_get_cached_endpoint()->raw_response)->signature;
  EXPECT_FALSE(client->try_get_cached_endpoint()->debug_text().empty());
  for (const auto& record : logs.records()) {
    for (const std::string& secret : {std::string(LOCAL_MOUNT_SERVER_TOKEN), signature, std::string("SECRET-SIGNATURE")}) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
  // Each one is logged with its length and where decoding stopped.
  for (const auto& line : undecodable) {
    // Each failure is logged with the reply's byte count and where decoding stopped, never with
    // the reply text.
    EXPECT_EQ(logs.count_containing(fmt::format("Could not deserialize endpoint data ({} bytes): ", line.size())), 1u)
        << line;
  }
  // Two shifted arrays, each in the error line and in the retry warning.
  EXPECT_EQ(logs.count_containing("expected a sequence at line 1 column "), 4u);
  // Only the final, decodable grant logs its expiry.
  EXPECT_EQ(logs.count_containing("Authentication response - expiry: "), 1u);
  EXPECT_EQ(client->debug_text().find(LOCAL_MOUNT_SERVER_TOKEN), std::string::npos);
}

TEST_F(AuthenticationClientTest, BackgroundRefreshOnIntervalAndFlagChange) {
  kelvane_common::log::Capture logs;
  AuthenticationClient client = create_client();
  // The first tick is 300 s after the start, not at once.
  ASSERT_TRUE(advance_when_next_timer_is(BACKGROUND_REFRESH_INTERVAL));
  ASSERT_TRUE(eventually([&] { return server().connections() == 2; }));

  // Switching the flag on (the second call changes nothing): one refresh,
  // which carries the new value.
  leaderless::enable_leaderless_if_disabled(*leaderless_);
  leaderless::enable_leaderless_if_disabled(*leaderless_);
  ASSERT_TRUE(eventually([&] { return server().requests().size() == 3; }));
  EXPECT_NE(server().requests().at(2).find(R"("EnableLeaderlessReads":true)"), std::string::npos);

  // With no writer left (the connection that held them is gone) the task
  // ends: no timer is left, no further request reaches the server, and once
  // the last copy of the client goes nothing of it remains.
  const std::weak_ptr<const kelvane_common::async::TaskSet> refresh = client.background_refresh();
  // Drops the flag's only writer. The loop's async_changed then reports no change, and the loop
  // ends.
  leaderless_.reset();
  // The task set is still alive because the test's client holds it. lock() succeeds here, and the
  // set's size falls to 0 once the loop has finished.
  ASSERT_TRUE(eventually([&] { return refresh.lock()->size() == 0; }));
  EXPECT_TRUE(eventually([&] { return clock().pending_timers() == 0; }));
  // Two full intervals pass with no timer left, and the connection count stays at 3.
  clock().advance(2 * BACKGROUND_REFRESH_INTERVAL);
  EXPECT_EQ(server().connections(), 3u);
  { [[maybe_unused]] AuthenticationClient gone = std::move(client); }
  EXPECT_TRUE(refresh.expired());
}

TEST_F(AuthenticationClientTest, StalledMountServerIsBoundedAndRetried) {
  server().push_reply(MountServerReply::stall());
  auto future = start_client();
  // Once the server holds the request, the exchange's time limit is the only timer.
  ASSERT_TRUE(eventually([&] { return server().requests().size() == 1; }));
  ASSERT_TRUE(advance_when_next_timer_is(MOUNT_STAGE_TIMEOUT));
  ASSERT_TRUE(advance_when_next_timer_is(100ms));
  ASSERT_TRUE(finish(future).has_value());
  EXPECT_EQ(server().connections(), 2u);
}

// A mount server whose certificate the client refuses: the first
// authentication ends at once (no back-off timer ever runs on the fake
// clock), naming the verification error, and no request reaches the server.
class AuthenticationClientTlsTest : public kelvane_common::async::testing::RuntimeFixture {};

// Trust is given only to the trusted CA. Each case's certificate fails verification: issued by
// another CA, issued for another name, or expired. insecure=false, so the certificate is checked.
// The future becomes ready without any fake-clock step, which shows that no back-off ran.
TEST_F(AuthenticationClientTlsTest, RefusedCertificateEndsTheFirstAuthentication) {
  using kelvane_common::network::testing::LeafOptions;
  using kelvane_common::network::testing::TestCa;
  TestCa trusted;
  TestCa stranger("Untrusted Test CA");
  struct Case {
    const char* label;
    TestCa* issuer;
    LeafOptions leaf;
    const char* verification;
  };
  std::vector<Case> cases{
      {"untrusted authority", &stranger, LeafOptions::for_ip("127.0.0.1"), "self-signed certificate in certificate chain"},
      {"wrong name", &trusted, LeafOptions::for_name("other.test"), "IP address mismatch"},
      {"expired", &trusted, LeafOptions::for_ip("127.0.0.1").make_expired(), "certificate has expired"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::MountServerOptions server_options;
    server_options.tls = c.issuer->issue_leaf(c.leaf);
    testing::LocalMountServer server(runtime().executor(), server_options);
    AuthenticationClientOptions options;
    // Builds the client TLS configuration with the trusted CA's certificate as its only trust
    // anchor.
    options.connect.tls_config = [pem = trusted.certificate_pem()] {
      std::vector<std::string> anchors{pem};
      return kelvane_common::network::tls::TlsClientConfig::create_with_test_anchors(
          *kelvane_common::network::tls::generate_default_provider(), anchors);
    };
    auto [changes, changed] = kelvane_common::async::make_broadcast<AuthenticationState>(ENDPOINT_CHANGES_CAPACITY);
    auto [flag, flag_receiver] = leaderless::make_leaderless_flag();
    auto future = start(AuthenticationClient::create(server.address(), *MountName::parse("acct/disk"),
                                                     std::string(LOCAL_MOUNT_SERVER_TOKEN), std::nullopt, std::nullopt,
                                                     changes, flag_receiver, /*insecure=*/false, std::move(options)));
    ASSERT_EQ(future.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
    ClientResult client = future.get();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), NetworkError::Kind::ConnectionFailed);
    EXPECT_NE(client.error().text().find(fmt::format("verification: \"{}\"", c.verification)), std::string::npos)
        << client.error().text();
    // One connection for the handshake, but no request line: the client gives up before sending
    // anything.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_TRUE(server.requests().empty());
    server.stop();
  }
}

TEST(MountConnectionErrors, OnlyARefusedCertificateIsAVerificationFailure) {
  // Only a ConnectionFailed whose text carries a TLS error with a verification field counts. The
  // same text as a transfer failure does not, and neither do a handshake error without
  // verification, a refused connection or a timeout.
  const std::vector<std::pair<NetworkError, bool>> cases = {
      {NetworkError::connection_failed(
           "Could not connect to mount server: TlsError { message: \"certificate verify failed\", verification: "
           "\"certificate has expired\" }"),
       true},
      {NetworkError::connection_failed(
           "Could not connect to mount server: TlsError { message: \"peer closed the connection during the handshake\" }"),
       false},
      {NetworkError::connection_failed("Could not connect to mount server: Connection refused"), false},
      {NetworkError::connection_failed("Could not connect to mount server: TLS handshake timed out after 5000ms"), false},
      {NetworkError::transfer_failed(
           "Could not connect to mount server: TlsError { message: \"x\", verification: \"y\" }"),
       false},
  };
  for (const auto& [error, verification] : cases) {
    EXPECT_EQ(is_certificate_verification_failure(error), verification) << error.debug_text();
  }
}

// Forced callers on several copies at once: those that arrive while a forced
// refresh is under way wait for their turn and take the grant of a refresh
// that started after they arrived, instead of each asking the mount server.
class AuthenticationClientConcurrency : public AuthenticationClientTest {};

TEST_F(AuthenticationClientConcurrency, ForcedCallersQueuedBehindOneShareTheNextRefresh) {
  kelvane_common::log::Capture logs;
  AuthenticationClient client = create_client();
  GrantOptions moved;
  moved.endpoint = "127.0.0.2";
  server().set_grant(moved);
  // The first forced refresh is held by the server, so later forced callers queue behind it.
  server().push_reply(MountServerReply::stall());
  auto first = start(client.get_or_refresh_endpoint(true));
  ASSERT_TRUE(eventually([&] { return server().requests().size() == 2; }));

  // They arrive while the first forced refresh is held by the server: its
  // grant, had it come, would not have been news to them.
  AuthenticationClient copy = client;
  auto second = start(client.get_or_refresh_endpoint(true));
  auto third = start(copy.get_or_refresh_endpoint(true));
  // All three forced calls have started before any reply comes back. The numbers of any later
  // refreshes are therefore higher than any refresh they could have seen.
  ASSERT_TRUE(eventually([&] { return logs.count_containing("force_refresh=true") == 3; }));

  // The held exchange times out and the first caller backs off 100 ms while still holding its
  // turn. Its retry starts after the other two arrived.
  ASSERT_TRUE(advance_when_next_timer_is(MOUNT_STAGE_TIMEOUT));
  ASSERT_TRUE(advance_when_next_timer_is(100ms));
  for (auto* caller : {&first, &second, &third}) {
    ASSERT_EQ(caller->wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
    auto state = caller->get();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(kelvane_common::network::format_address(state->endpoint), "127.0.0.2:9000");
  }
  // The two queued callers take the first caller's retry grant. Its refresh number is above what
  // they saw on arrival, so they make no exchange of their own and each logs the cache line.
  EXPECT_EQ(server().connections(), 3u) << "the stalled exchange and one refresh after it";
  EXPECT_EQ(logs.count_containing("Found valid cached authentication state, returning it"), 2u);
}

}  // namespace
}  // namespace tamsel_client::auth::mount
