/*
 * Tests the IAM credential helpers against hermetic environments, temporary files and loopback
 * HTTP servers, so nothing depends on the real process environment or network. It covers the RFC
 * 3339 parser and formatter, redaction in debug text, each credential source (environment
 * variables, shared config and credentials files, web identity through STS, container endpoint,
 * instance metadata), and the default chain that tries them in order. Each test points a service
 * endpoint variable at a LoopbackHttpServer. It then checks both the returned credentials and the
 * requests the server recorded. Errors are checked by AwsErrorKind, which separates "nothing
 * configured" (CredentialsNotLoaded), "configured but unusable" (InvalidConfiguration) and "bad
 * answer" (Response).
 */
#include "client/auth/iam/credentials.h"

#include <gtest/gtest.h>

#include "client/auth/iam/testing/aws_test_env.h"
#include "client/auth/iam/testing/loopback_http_server.h"

namespace tamsel_client::auth::iam {
namespace {

using namespace std::chrono;
using testing::hermetic_env;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;

// Shared answer body for the container and instance metadata fakes. Its Expiration is the same
// instant the tests build with utc for the expected expiry, so an equality check proves the
// timestamp was parsed rather than dropped.
constexpr const char* CREDENTIAL_JSON =
    R"({"Code":"Success","AccessKeyId":"ASIAJSON","SecretAccessKey":"json-secret","Token":"json-token",)"
    R"("Expiration":"2030-01-02T03:04:05Z"})";

// Builds a UTC instant from calendar fields through sys_days. Nothing is validated, so callers
// must pass a real date.
kelvane_common::time::SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return kelvane_common::time::SystemTime(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s));
}

TEST(IamCredentials, Rfc3339) {
  EXPECT_EQ(parse_rfc3339("2030-01-02T03:04:05Z"), utc(2030, 1, 2, 3, 4, 5));
  // A fractional part adds to the whole second: ".250" adds 250 ms.
  EXPECT_EQ(parse_rfc3339("2030-01-02T03:04:05.250Z"), utc(2030, 1, 2, 3, 4, 5) + milliseconds(250));
  // An offset is subtracted to reach UTC: 05:04 at +02:00 is 03:04 UTC, and 01:04 at -02:00 is
  // also 03:04 UTC.
  EXPECT_EQ(parse_rfc3339("2030-01-02T05:04:05+02:00"), utc(2030, 1, 2, 3, 4, 5));
  EXPECT_EQ(parse_rfc3339("2030-01-02T01:04:05-02:00"), utc(2030, 1, 2, 3, 4, 5));
  // Rejected in order: empty text, date only, month 13, no zone designator, trailing text after Z,
  // day 30 in February, a dot with no fraction digits, and a non-numeric year.
  for (const char* bad : {"", "2030-01-02", "2030-13-02T03:04:05Z", "2030-01-02T03:04:05", "2030-01-02T03:04:05Zjunk",
                          "2030-02-30T03:04:05Z", "2030-01-02T03:04:05.Z", "abcd-01-02T03:04:05Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
  // Formatting always writes UTC with a Z suffix.
  EXPECT_EQ(format_rfc3339(utc(2030, 1, 2, 3, 4, 5)), "2030-01-02T03:04:05Z");
}

// The clock counts nanoseconds in 64 bits (about 1677-09-21 to 2262-04-11);
// a year outside it must not wrap into a plausible time.
TEST(IamCredentials, Rfc3339RefusesTimesTheClockCannotHold) {
  // Values just inside the clock's range still parse, and the second case shows nanosecond
  // fractions survive unrounded.
  EXPECT_EQ(parse_rfc3339("1678-01-01T00:00:00Z"), utc(1678, 1, 1, 0, 0, 0));
  EXPECT_EQ(parse_rfc3339("2261-12-31T23:59:59.999999999Z"), utc(2261, 12, 31, 23, 59, 59) + nanoseconds(999'999'999));
  // Cases on both sides of the range. The last pairs the maximum year with a negative offset,
  // which pushes the UTC instant even further out.
  for (const char* bad : {"1015-06-01T00:00:00Z", "0000-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2262-12-31T00:00:00Z",
                          "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59-23:59"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(IamCredentials, DebugFormRedactsSecrets) {
  Credentials credentials{"AKIDVISIBLE", "the-secret-key", "the-session-token", utc(2030, 1, 2, 3, 4, 5), "Test"};
  // The debug text must keep the key id and the formatted expiry, but neither the secret nor the
  // token.
  const std::string text = credentials.debug();
  EXPECT_NE(text.find("AKIDVISIBLE"), std::string::npos);
  EXPECT_NE(text.find("2030-01-02T03:04:05Z"), std::string::npos);
  EXPECT_EQ(text.find("the-secret-key"), std::string::npos);
  EXPECT_EQ(text.find("the-session-token"), std::string::npos);
}

TEST(IamCredentials, EnvironmentSource) {
  auto env = hermetic_env();
  // An access key id alone is not enough: both the id and the secret must be set before the source
  // yields anything.
  EXPECT_EQ(environment_credentials(*env).error().kind, AwsErrorKind::CredentialsNotLoaded);
  env->set("AWS_ACCESS_KEY_ID", "AKIDENV");
  EXPECT_EQ(environment_credentials(*env).error().kind, AwsErrorKind::CredentialsNotLoaded);
  env->set("AWS_SECRET_ACCESS_KEY", "env-secret");
  auto credentials = environment_credentials(*env);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->access_key_id, "AKIDENV");
  EXPECT_EQ(credentials->secret_access_key, "env-secret");
  // Environment credentials carry no expiry, and the session token is optional until
  // AWS_SESSION_TOKEN appears.
  EXPECT_FALSE(credentials->session_token.has_value());
  EXPECT_FALSE(credentials->expiry.has_value());
  env->set("AWS_SESSION_TOKEN", "env-token");
  EXPECT_EQ(environment_credentials(*env)->session_token, "env-token");
}

TEST(IamCredentials, ProfileSource) {
  TempDir dir;
  auto env = hermetic_env();
  // Config-file sections use "[profile name]" except for default. The bare "[not-a-profile]"
  // section must therefore be ignored, while the credentials file below uses bare names.
  env->set("AWS_CONFIG_FILE",
           dir.write("config",
                     "[default]\nregion = us-east-1\n"
                     "[profile from-config]\naws_access_key_id = AKIDCONFIG\n"
                     "aws_secret_access_key = config-secret ; comment\n"
                     "[profile both]\naws_access_key_id = AKIDOLD\naws_secret_access_key = old\n"
                     "[profile process]\ncredential_process = /bin/echo\n"
                     "[profile sso]\nsso_session = corp\n"
                     "[profile chained]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = default\n"
                     "[sso-session corp]\nsso_region = us-east-1\n"
                     "[not-a-profile]\naws_access_key_id = AKIDIGNORED\naws_secret_access_key = x\n"));
  env->set("AWS_SHARED_CREDENTIALS_FILE",
           dir.write("credentials",
                     "# comment\n[default]\naws_access_key_id=AKIDDEFAULT\naws_secret_access_key=default-secret\n"
                     "aws_session_token=default-token\n"
                     "[both]\naws_access_key_id = AKIDNEW\naws_secret_access_key = new\n"));

  // One expectation per profile: when key_id is empty, the call must fail with `kind`; otherwise
  // it must return that access key id.
  struct Case {
    std::optional<std::string> profile;
    std::optional<std::string> key_id;  // nothing: an error of `kind`
    AwsErrorKind kind;
  };
  // process, sso and chained describe credentials this source recognises but does not fetch, so
  // they fail as InvalidConfiguration rather than falling through as not loaded.
  const Case cases[] = {
      {std::nullopt, "AKIDDEFAULT", {}},
      {"from-config", "AKIDCONFIG", {}},
      {"both", "AKIDNEW", {}},  // the credentials file wins
      {"process", std::nullopt, AwsErrorKind::InvalidConfiguration},
      {"sso", std::nullopt, AwsErrorKind::InvalidConfiguration},
      {"chained", std::nullopt, AwsErrorKind::InvalidConfiguration},
      {"not-a-profile", std::nullopt, AwsErrorKind::CredentialsNotLoaded},
      {"missing", std::nullopt, AwsErrorKind::CredentialsNotLoaded},
  };
  for (const auto& c : cases) {
    // Labels any failure with the profile under test, since all cases share one loop.
    SCOPED_TRACE(c.profile.value_or("(default)"));
    if (c.profile)
      env->set("AWS_PROFILE", *c.profile);
    else
      env->unset("AWS_PROFILE");
    auto credentials = profile_credentials(*env, std::nullopt);
    if (c.key_id) {
      ASSERT_TRUE(credentials.has_value()) << credentials.error().debug();
      EXPECT_EQ(credentials->access_key_id, *c.key_id);
    } else {
      ASSERT_FALSE(credentials.has_value());
      EXPECT_EQ(credentials.error().kind, c.kind) << credentials.error().debug();
    }
  }
  env->unset("AWS_PROFILE");
  // The default profile's aws_session_token is carried through as the session token.
  auto with_token = profile_credentials(*env, std::nullopt);
  EXPECT_EQ(with_token->session_token, "default-token");
  env->set("AWS_PROFILE", "process");
  // The refusal names the setting that caused it, so the message tells the user what to change.
  EXPECT_NE(profile_credentials(*env, std::nullopt).error().message.find("credential_process"), std::string::npos);
}

TEST(IamCredentials, WebIdentityThroughLoopbackSts) {
  LoopbackHttpServer sts([](const RecordedRequest&) {
    return Reply{200,
                 "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                 "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>ASIAWEB</AccessKeyId>"
                 "<SecretAccessKey>web-secret</SecretAccessKey><SessionToken>web-token</SessionToken>"
                 "<Expiration>2030-01-02T03:04:05Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
                 "</AssumeRoleWithWebIdentityResponse>",
                 "text/xml"};
  });
  TempDir dir;
  auto env = hermetic_env();
  env->set("AWS_ENDPOINT_URL_STS", sts.url());
  // Without a token file the source is simply not configured; with a token file but no role ARN it
  // is misconfigured.
  EXPECT_EQ(web_identity_credentials(*env, "us-east-1").error().kind, AwsErrorKind::CredentialsNotLoaded);
  env->set("AWS_WEB_IDENTITY_TOKEN_FILE", dir.write("token", "the.jwt.token\n"));
  EXPECT_EQ(web_identity_credentials(*env, "us-east-1").error().kind, AwsErrorKind::InvalidConfiguration);
  env->set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web");
  env->set("AWS_ROLE_SESSION_NAME", "session-1");

  // AWS_ENDPOINT_URL_STS sends the STS call to the loopback server, which answers with the
  // AssumeRoleWithWebIdentity XML parsed here.
  auto credentials = web_identity_credentials(*env, "us-east-1");
  ASSERT_TRUE(credentials.has_value()) << credentials.error().debug();
  EXPECT_EQ(credentials->access_key_id, "ASIAWEB");
  EXPECT_EQ(credentials->secret_access_key, "web-secret");
  EXPECT_EQ(credentials->session_token, "web-token");
  EXPECT_EQ(credentials->expiry, utc(2030, 1, 2, 3, 4, 5));

  auto seen = sts.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The request is a form-encoded POST: the ARN's colons and slash are percent-encoded, and the
  // trailing newline from the token file is gone.
  EXPECT_EQ(seen[0].body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%"
            "2Fweb&RoleSessionName=session-1&WebIdentityToken=the.jwt.token");
}

// A 400 XML error must surface as "Code: Message" among the error's causes, while the token text
// never appears anywhere in the error.
TEST(IamCredentials, WebIdentityRefusalCarriesServiceError) {
  LoopbackHttpServer sts([](const RecordedRequest&) {
    return Reply{400,
                 "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                 "<Message>Token expired</Message></Error></ErrorResponse>",
                 "text/xml"};
  });
  TempDir dir;
  auto env = hermetic_env();
  env->set("AWS_ENDPOINT_URL_STS", sts.url());
  env->set("AWS_WEB_IDENTITY_TOKEN_FILE", dir.write("token", "jwt"));
  env->set("AWS_ROLE_ARN", "arn:aws:iam::1:role/web");
  // No region is given here; the endpoint override alone is enough to reach the server.
  auto credentials = web_identity_credentials(*env, std::nullopt);
  ASSERT_FALSE(credentials.has_value());
  EXPECT_NE(credentials.error().text_with_causes().find("InvalidIdentityToken: Token expired"), std::string::npos);
  EXPECT_EQ(credentials.error().full_description().find("jwt"), std::string::npos);
}

TEST(IamCredentials, ContainerSourceSendsAuthorization) {
  LoopbackHttpServer agent([](const RecordedRequest&) { return Reply{200, CREDENTIAL_JSON, "application/json"}; });
  TempDir dir;
  auto env = hermetic_env();
  // With no container URI set, the source reports not loaded rather than an error.
  EXPECT_EQ(container_credentials(*env).error().kind, AwsErrorKind::CredentialsNotLoaded);

  env->set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url() + "/v2/creds");
  env->set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "inline-auth");
  auto credentials = container_credentials(*env);
  ASSERT_TRUE(credentials.has_value()) << credentials.error().debug();
  EXPECT_EQ(credentials->access_key_id, "ASIAJSON");
  EXPECT_EQ(credentials->session_token, "json-token");
  EXPECT_EQ(credentials->expiry, utc(2030, 1, 2, 3, 4, 5));

  // The token file wins over the inline token.
  env->set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir.write("auth", "file-auth\n"));
  ASSERT_TRUE(container_credentials(*env).has_value());
  auto seen = agent.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v2/creds");
  // Header names are recorded in lower case, hence the lookup by "authorization".
  EXPECT_EQ(seen[0].headers["authorization"], "inline-auth");
  EXPECT_EQ(seen[1].headers["authorization"], "file-auth");
}

TEST(IamCredentials, ContainerSourceRefusesUnsafeOrBadAnswers) {
  auto env = hermetic_env();
  // A full URI whose host is not loopback is refused, as is a host that merely begins with
  // "localhost".
  env->set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.10/creds");
  EXPECT_EQ(container_credentials(*env).error().kind, AwsErrorKind::InvalidConfiguration);
  env->set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost.evil.example/creds");
  EXPECT_EQ(container_credentials(*env).error().kind, AwsErrorKind::InvalidConfiguration);

  // Bad answers: not JSON, no secret, an unparsable expiry, expiries outside the clock's range on
  // both sides, and a non-string key id. Each must be reported as a Response error.
  for (const std::string& body : {std::string("not json"), std::string(R"({"AccessKeyId":"A"})"),
                                  std::string(R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"})"),
                                  std::string(R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"1015-01-01T00:00:00Z"})"),
                                  std::string(R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"9999-01-01T00:00:00Z"})"),
                                  std::string(R"({"AccessKeyId":1,"SecretAccessKey":"S"})")}) {
    // A fresh server per body. The lambda captures `body` by reference, which stays valid because
    // the server lives only within this iteration.
    LoopbackHttpServer agent([&](const RecordedRequest&) { return Reply{200, body}; });
    env->set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url() + "/creds");
    auto credentials = container_credentials(*env);
    ASSERT_FALSE(credentials.has_value()) << body;
    EXPECT_EQ(credentials.error().kind, AwsErrorKind::Response) << body;
  }
}

// A fake instance metadata service that insists on IMDSv2 tokens.
class FakeMetadata {
 public:
  // Mimics the session-token protocol. A PUT to the token path needs a TTL header and yields the
  // session token; every other request must carry that token or gets 401. It then serves the role
  // list, the role's credentials and a region.
  FakeMetadata()
      : server_([](const RecordedRequest& request) {
          if (request.method == "PUT" && request.target == "/latest/api/token") {
            if (request.headers.count("x-aws-ec2-metadata-token-ttl-seconds") == 0) return Reply{400, ""};
            return Reply{200, "imds-session"};
          }
          auto token = request.headers.find("x-aws-ec2-metadata-token");
          if (token == request.headers.end() || token->second != "imds-session") return Reply{401, ""};
          // The role name ends in a newline, so the client must trim it before building the
          // credentials path.
          if (request.target == "/latest/meta-data/iam/security-credentials/") return Reply{200, "my-role\n"};
          if (request.target == "/latest/meta-data/iam/security-credentials/my-role")
            return Reply{200, CREDENTIAL_JSON};
          if (request.target == "/latest/meta-data/placement/region") return Reply{200, "ap-south-1"};
          return Reply{404, ""};
        }) {}
  [[nodiscard]] std::string url() const { return server_.url(); }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  LoopbackHttpServer server_;
};

TEST(IamCredentials, InstanceMetadataSourceUsesSessionToken) {
  FakeMetadata metadata;
  auto env = hermetic_env();
  env->set("AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.url());
  // The hermetic environment leaves instance metadata disabled, so the call must fail before any
  // request is sent.
  EXPECT_EQ(instance_metadata_credentials(*env).error().kind, AwsErrorKind::CredentialsNotLoaded);
  EXPECT_TRUE(metadata.requests().empty());  // disabled: not even asked

  env->unset("AWS_EC2_METADATA_DISABLED");
  auto credentials = instance_metadata_credentials(*env);
  ASSERT_TRUE(credentials.has_value()) << credentials.error().debug();
  EXPECT_EQ(credentials->access_key_id, "ASIAJSON");
  EXPECT_EQ(credentials->provider_name, "InstanceMetadata");
  auto seen = metadata.requests();
  // Four requests, starting with the token PUT and ending with the role's credentials.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[3].target, "/latest/meta-data/iam/security-credentials/my-role");
}

TEST(IamCredentials, ChainOrderAndFailures) {
  TempDir dir;
  auto env = hermetic_env();
  env->set("AWS_SHARED_CREDENTIALS_FILE",
           dir.write("credentials", "[default]\naws_access_key_id=AKIDPROFILE\naws_secret_access_key=s\n"));
  // The config file points at a path that does not exist, so only the credentials file supplies a
  // profile.
  env->set("AWS_CONFIG_FILE", dir.path() + "/absent");
  DefaultCredentialsChain chain(env, "us-east-1");
  EXPECT_EQ(chain.provide_credentials()->provider_name, "Profile");
  env->set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env->set("AWS_SECRET_ACCESS_KEY", "s");
  // The same chain object rereads the environment on each call, and environment variables outrank
  // the profile.
  EXPECT_EQ(chain.provide_credentials()->provider_name, "Environment");

  // A configured source that fails ends the chain instead of falling through.
  env->unset("AWS_ACCESS_KEY_ID");
  env->set("AWS_SHARED_CREDENTIALS_FILE", dir.write("credentials2", "[default]\ncredential_process=/bin/true\n"));
  LoopbackHttpServer agent([](const RecordedRequest&) { return Reply{200, CREDENTIAL_JSON}; });
  env->set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url());
  auto failed = chain.provide_credentials();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, AwsErrorKind::InvalidConfiguration);
  // The container agent is configured yet never contacted, proving the chain stopped at the
  // failing profile.
  EXPECT_TRUE(agent.requests().empty());

  // Nothing configured at all: every source is named in the error.
  auto empty = hermetic_env();
  // No region and no variables: every source reports not loaded, and the combined error lists them
  // all.
  auto none = DefaultCredentialsChain(empty, std::nullopt).provide_credentials();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, AwsErrorKind::CredentialsNotLoaded);
  const std::string text = none.error().text_with_causes();
  for (const char* source : {"environment", "profile", "web identity", "container", "instance metadata"}) {
    EXPECT_NE(text.find(source), std::string::npos) << source;
  }
}

}  // namespace
}  // namespace tamsel_client::auth::iam
