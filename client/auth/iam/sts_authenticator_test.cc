#include "client/auth/iam/sts_authenticator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "client/auth/iam/sigv4.h"
#include "client/auth/iam/testing/aws_test_env.h"
#include "client/auth/iam/testing/loopback_http_server.h"
#include "common/async/runtime.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::iam {
namespace {

using namespace std::chrono;
using kelvane_common::time::ScopedFakeClock;
using testing::hermetic_env;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::Reply;

// Gives scripted answers and counts the calls.
class ScriptedProvider final : public CredentialsProvider {
 public:
  void push(kelvane_common::Result<Credentials, AwsError> answer) { answers_.push_back(std::move(answer)); }
  [[nodiscard]] int calls() const { return calls_; }
  [[nodiscard]] kelvane_common::Result<Credentials, AwsError> provide_credentials() const override {
    ++calls_;
    if (answers_.empty()) return kelvane_common::fail(aws_error(AwsErrorKind::CredentialsNotLoaded, "script ended"));
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

 private:
  mutable std::deque<kelvane_common::Result<Credentials, AwsError>> answers_;
  mutable std::atomic<int> calls_{0};
};

Credentials keys(std::string id, std::optional<kelvane_common::time::SystemTime> expiry = std::nullopt) {
  return Credentials{std::move(id), "secret-" + std::string("key"), "session-token-value", expiry, "Scripted"};
}

std::shared_ptr<StsAuthenticator> make(std::optional<std::string> region, std::shared_ptr<ScriptedProvider> provider,
                                       std::shared_ptr<MapEnv> env = hermetic_env()) {
  auto authenticator = StsAuthenticator::create_blocking(std::move(region), {env, provider});
  EXPECT_TRUE(authenticator.has_value()) << (authenticator ? "" : authenticator.error().debug_text());
  return authenticator ? *authenticator : nullptr;
}

TEST(StsAuthenticator, RegionSelection) {
  auto env = hermetic_env();
  env->set("AWS_REGION", "eu-west-2");
  env->set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env->set("AWS_SECRET_ACCESS_KEY", "s");

  // A given STS region wins over the environment, even when it is no real region.
  auto given = StsAuthenticator::create_blocking("zz-fake-9", {env, nullptr});
  ASSERT_TRUE(given.has_value()) << given.error().debug_text();
  EXPECT_EQ((*given)->get_region(), "zz-fake-9");

  auto from_env = StsAuthenticator::create_blocking(std::nullopt, {env, nullptr});
  ASSERT_TRUE(from_env.has_value()) << from_env.error().debug_text();
  EXPECT_EQ((*from_env)->get_region(), "eu-west-2");

  // A region that would change the URL's host is refused.
  for (const char* bad : {"x@evil.example/", "evil.example", "US-EAST-1", ""}) {
    auto refused = StsAuthenticator::create_blocking(std::string(bad), {env, nullptr});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind(), err::FileError::Kind::GenericFailure);
    EXPECT_NE(refused.error().message().find("Invalid STS region"), std::string::npos);
  }

  env->unset("AWS_REGION");
  auto none = StsAuthenticator::create_blocking(std::nullopt, {env, nullptr});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Unable to determine the correct AWS region for pre-signing STS requests.");
}

TEST(StsAuthenticator, NoCredentialsGivesTheLongMessage) {
  auto result = StsAuthenticator::create_blocking("us-east-1", {hermetic_env(), nullptr});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), err::FileError::Kind::GenericFailure);
  const std::string& message = result.error().message();
  const std::string expected_start =
      "Unable to mount Tamsel disk because the instance does not have a valid IAM role.\n\nIf you are mounting Tamsel "
      "from an AWS instance, this indicates that you haven't attached an IAM role to the instance. You can manually "
      "check if your instance has an IAM role attached by running `aws sts get-caller-identity` on this instance.\n\n"
      "If you are mounting Tamsel from a non-AWS instance, or are attempting to use token-based authentication, set "
      "the TAMSEL_DISK_TOKEN environment variable before mounting.\n\nFor more information about disk "
      "authorization, see the documentation: https://docs.tamsel.dev/disks/users\n\nDetailed error: no credential "
      "source in the chain gave credentials: [environment: ";
  EXPECT_EQ(message.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(message.find("(AwsError { kind: CredentialsNotLoaded"), std::string::npos);
}

TEST(StsAuthenticator, EndpointPartitions) {
  struct Case {
    std::string region;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"us-east-1", "https://sts.us-east-1.amazonaws.com"},
      {"eu-west-2", "https://sts.eu-west-2.amazonaws.com"},
      {"zz", "https://sts.zz.amazonaws.com"},
      {"cn", "https://sts.cn.amazonaws.com"},  // two letters: always accepted
      {"us-gov-west-1", std::nullopt},
      {"cn-north-1", std::nullopt},
      {"us-iso-east-1", std::nullopt},
      {"us-isob-east-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    auto endpoint = StsAuthenticator::sts_endpoint_for_region(c.region);
    if (c.endpoint) {
      ASSERT_TRUE(endpoint.has_value());
      EXPECT_EQ(*endpoint, *c.endpoint);
    } else {
      ASSERT_FALSE(endpoint.has_value());
      EXPECT_EQ(endpoint.error().message(), "Unsupported region for STS endpoint: " + c.region);
    }
    // Signing follows the endpoint's verdict.
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(keys("AKID"));
    auto authenticator = make(c.region, provider);
    ASSERT_NE(authenticator, nullptr);
    auto url = authenticator->sign_get_caller_identity_blocking();
    EXPECT_EQ(url.has_value(), c.endpoint.has_value());
    if (!c.endpoint) {
      EXPECT_EQ(url.error().message(), "Unsupported region for STS endpoint: " + c.region);
    }
  }
  EXPECT_FALSE(StsAuthenticator::sts_endpoint_for_region("x@evil.example/").has_value());
}

TEST(StsAuthenticator, SignedUrlShape) {
  ScopedFakeClock clock;
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(keys("AKIDSIGN"));
  auto authenticator = make("us-east-1", provider);
  ASSERT_NE(authenticator, nullptr);
  auto url = authenticator->sign_get_caller_identity_blocking();
  ASSERT_TRUE(url.has_value()) << url.error().debug_text();

  const std::string prefix = "https://sts.us-east-1.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15&";
  EXPECT_EQ(url->substr(0, prefix.size()), prefix);
  EXPECT_NE(url->find("&X-Amz-Expires=900&"), std::string::npos);
  EXPECT_NE(url->find("&X-Amz-Date=" + sigv4::amz_date_time(clock->system_now()) + "&"), std::string::npos);
  EXPECT_NE(url->find("&X-Amz-SignedHeaders=host&"), std::string::npos);
  EXPECT_NE(url->find("&X-Amz-Security-Token=session-token-value&"), std::string::npos);

  sigv4::PresignRequest expected;
  expected.host = "sts.us-east-1.amazonaws.com";
  expected.query = {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}};
  expected.region = "us-east-1";
  expected.service = "sts";
  expected.time = clock->system_now();
  EXPECT_EQ(*url, *sigv4::presign_url(expected, keys("AKIDSIGN")));

  // Neither the debug text nor the logs' form of the authenticator shows secrets.
  const std::string debug = authenticator->debug();
  EXPECT_NE(debug.find("AKIDSIGN"), std::string::npos);
  EXPECT_EQ(debug.find("secret-key"), std::string::npos);
  EXPECT_EQ(debug.find("session-token-value"), std::string::npos);
}

TEST(StsAuthenticator, CredentialExpiryMargin) {
  ScopedFakeClock clock;
  const auto now = clock->system_now();
  struct Case {
    std::string name;
    std::optional<kelvane_common::time::SystemTime> expiry;
    bool refreshed;
  };
  const Case cases[] = {
      {"no expiry", std::nullopt, false},
      {"expires in 30 s", now + seconds(30), true},
      {"expires in 31 s", now + seconds(31), false},
      {"already expired", now - seconds(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(keys("AKIDFIRST", c.expiry));
    provider->push(keys("AKIDSECOND", now + hours(1)));
    auto authenticator = make("us-east-1", provider);
    ASSERT_NE(authenticator, nullptr);
    auto credentials = authenticator->get_credentials_for_signing_blocking();
    ASSERT_TRUE(credentials.has_value()) << credentials.error().debug_text();
    EXPECT_EQ(credentials->access_key_id, c.refreshed ? "AKIDSECOND" : "AKIDFIRST");
    EXPECT_EQ(provider->calls(), c.refreshed ? 2 : 1);
    // Refreshed credentials are kept and reused.
    EXPECT_EQ(authenticator->get_credentials_for_signing_blocking()->access_key_id, credentials->access_key_id);
    EXPECT_EQ(provider->calls(), c.refreshed ? 2 : 1);
  }

  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(keys("AKIDFIRST", now + seconds(60)));
  provider->push(kelvane_common::fail(aws_error(AwsErrorKind::Transport, "metadata went away")));
  auto authenticator = make("us-east-1", provider);
  ASSERT_NE(authenticator, nullptr);
  clock->advance(seconds(30));
  auto failed = authenticator->sign_get_caller_identity_blocking();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), err::FileError::generic_failure("Unable to refresh AWS credentials: metadata went away"));
}

TEST(StsAuthenticator, ValidateIdentityAgainstLoopbackSts) {
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> role;  // nothing: failure naming TAMSEL_DISK_TOKEN
  };
  const Case cases[] = {
      {"arn",
       {200,
        "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::1:role/r</Arn>"
        "</GetCallerIdentityResult></GetCallerIdentityResponse>"},
       "arn:aws:iam::1:role/r"},
      {"no arn",
       {200,
        "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account>"
        "</GetCallerIdentityResult></GetCallerIdentityResponse>"},
       "unknown"},
      {"refused",
       {403, "<ErrorResponse><Error><Code>InvalidClientTokenId</Code><Message>bad</Message></Error></ErrorResponse>"},
       std::nullopt},
      {"garbage", {200, "<html>"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer sts([&](const RecordedRequest&) { return c.reply; });
    auto env = hermetic_env();
    env->set("AWS_ENDPOINT_URL_STS", sts.url());
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(keys("AKIDCHECK"));
    auto authenticator = make("us-east-1", provider, env);
    ASSERT_NE(authenticator, nullptr);
    auto role = authenticator->validate_identity_blocking();
    if (c.role) {
      ASSERT_TRUE(role.has_value()) << role.error().debug_text();
      EXPECT_EQ(*role, *c.role);
    } else {
      ASSERT_FALSE(role.has_value());
      EXPECT_NE(role.error().message().find("TAMSEL_DISK_TOKEN"), std::string::npos);
      EXPECT_EQ(role.error().debug_text().find("secret-key"), std::string::npos);
      EXPECT_EQ(role.error().debug_text().find("X-Amz-Signature"), std::string::npos);
    }
    EXPECT_EQ(sts.requests().size(), 1u);
  }
}

// Short-lived credentials make every signing refresh them; signings from
// several threads share one authenticator.
class AlwaysExpiringProvider final : public CredentialsProvider {
 public:
  [[nodiscard]] kelvane_common::Result<Credentials, AwsError> provide_credentials() const override {
    const int n = ++calls_;
    return keys("AKID" + std::to_string(n), kelvane_common::time::system_now() + seconds(10));
  }
  mutable std::atomic<int> calls_{0};
};

TEST(StsAuthenticatorConcurrency, ParallelSigningWithRefresh) {
  auto provider = std::make_shared<AlwaysExpiringProvider>();
  auto authenticator = StsAuthenticator::create_blocking("us-east-1", {hermetic_env(), provider});
  ASSERT_TRUE(authenticator.has_value());
  std::atomic<int> signed_urls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if ((*authenticator)->sign_get_caller_identity_blocking().has_value()) ++signed_urls;
        (void)(*authenticator)->debug();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(signed_urls.load(), 200);
  EXPECT_EQ(provider->calls_.load(), 201);
}

// The asynchronous forms run on the blocking pool and resume on the runtime.
TEST(StsAuthenticatorConcurrency, AsynchronousOperationsOnTheRuntime) {
  LoopbackHttpServer sts([](const RecordedRequest&) {
    return Reply{200,
                 "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::1:user/async</Arn>"
                 "</GetCallerIdentityResult></GetCallerIdentityResponse>"};
  });
  auto env = hermetic_env();
  env->set("AWS_ENDPOINT_URL_STS", sts.url());
  env->set("AWS_ACCESS_KEY_ID", "AKIDASYNC");
  env->set("AWS_SECRET_ACCESS_KEY", "async-secret");

  struct Outcome {
    std::string role;
    std::string key_id;
    bool signed_url = false;
    std::string failure;
  };
  kelvane_common::async::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  std::promise<Outcome> done;
  kelvane_common::async::spawn(
      runtime.executor(),
      [](std::shared_ptr<MapEnv> env) -> asio::awaitable<Outcome> {
        Outcome outcome;
        // The call made apart from the co_await: g++ 12 destroys twice the
        // argument temporaries of a full expression that holds co_await.
        auto creating = StsAuthenticator::create("us-east-1", {env, nullptr});
        auto authenticator = co_await std::move(creating);
        if (!authenticator) {
          outcome.failure = authenticator.error().debug_text();
          co_return outcome;
        }
        auto role = co_await (*authenticator)->validate_identity();
        outcome.role = role ? *role : "failed: " + role.error().debug_text();
        auto credentials = co_await (*authenticator)->get_credentials_for_signing();
        if (credentials) outcome.key_id = credentials->access_key_id;
        auto url = co_await (*authenticator)->sign_get_caller_identity();
        outcome.signed_url = url.has_value();
        co_return outcome;
      }(env),
      [&](kelvane_common::async::TaskResult<Outcome> result) {
        done.set_value(result ? *result : Outcome{"", "", false, result.error().debug_text()});
      });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(seconds(30)), std::future_status::ready);
  const Outcome outcome = future.get();
  runtime.stop();
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.role, "arn:aws:iam::1:user/async");
  EXPECT_EQ(outcome.key_id, "AKIDASYNC");
  EXPECT_TRUE(outcome.signed_url);
}

}  // namespace
}  // namespace tamsel_client::auth::iam
