/*
 * Checks the STS client without reaching AWS. Endpoint selection is tested against a hermetic
 * environment, and the parsers and error_from_response against fixed XML. A full GetCallerIdentity
 * round trip runs against a loopback HTTP server: AWS_ENDPOINT_URL_STS points at the server, and
 * the single recorded request is then inspected.
 */
#include "client/auth/iam/sts_client.h"

#include <gtest/gtest.h>

#include "client/auth/iam/testing/aws_test_env.h"
#include "client/auth/iam/testing/loopback_http_server.h"

namespace tamsel_client::auth::iam::sts {
namespace {

using testing::hermetic_env;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::Reply;

TEST(IamStsClient, Endpoint) {
  auto env = hermetic_env();
  EXPECT_EQ(*client_endpoint(*env, "eu-west-2"), "https://sts.eu-west-2.amazonaws.com");
  EXPECT_EQ(*client_endpoint(*env, std::nullopt), "https://sts.amazonaws.com");
  // AWS_ENDPOINT_URL applies when AWS_ENDPOINT_URL_STS is unset, and its trailing slash is
  // trimmed.
  env->set("AWS_ENDPOINT_URL", "http://127.0.0.1:1/");
  EXPECT_EQ(*client_endpoint(*env, "eu-west-2"), "http://127.0.0.1:1");
  // The STS-specific variable takes precedence, and its path is kept.
  env->set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:2/sts/");
  EXPECT_EQ(*client_endpoint(*env, "eu-west-2"), "http://127.0.0.1:2/sts");
  // A bad URL in the winning variable is an error; the call does not fall back to
  // AWS_ENDPOINT_URL.
  env->set("AWS_ENDPOINT_URL_STS", "not a url");
  EXPECT_FALSE(client_endpoint(*env, "eu-west-2").has_value());
}

TEST(IamStsClient, ReadsAnswers) {
  auto arn = parse_get_caller_identity_response(
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
      "<Arn>arn:aws:sts::123456789012:assumed-role/r/i-1</Arn><UserId>AROA:i-1</UserId>"
      "<Account>123456789012</Account></GetCallerIdentityResult></GetCallerIdentityResponse>");
  ASSERT_TRUE(arn.has_value());
  EXPECT_EQ(*arn, "arn:aws:sts::123456789012:assumed-role/r/i-1");

  // A result without Arn is a success holding no value, not an error.
  auto no_arn = parse_get_caller_identity_response(
      "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
      "</GetCallerIdentityResponse>");
  ASSERT_TRUE(no_arn.has_value());
  EXPECT_FALSE(no_arn->has_value());

  // Empty input, an unclosed root, a wrong root, a root without a result, and non-XML text must
  // all fail.
  for (const char* bad :
       {"", "<GetCallerIdentityResponse>", "<Other/>", "<GetCallerIdentityResponse/>", "not xml at all"}) {
    EXPECT_FALSE(parse_get_caller_identity_response(bad).has_value()) << bad;
  }

  // Expirations in these years must be refused as malformed, giving a Response error even though
  // both keys are present.
  for (const char* year : {"1015", "2300"}) {
    auto credentials = parse_assume_role_with_web_identity_response(
        std::string("<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                    "<AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
                    "<Expiration>") +
        year + "-01-02T03:04:05Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
               "</AssumeRoleWithWebIdentityResponse>");
    ASSERT_FALSE(credentials.has_value()) << year;
    EXPECT_EQ(credentials.error().kind, AwsErrorKind::Response) << year;
  }

  auto error = error_from_response("GetCallerIdentity", 403,
                                   "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code>"
                                   "<Message>The security token included in the request is invalid.</Message>"
                                   "</Error></ErrorResponse>");
  // The cause is joined after the status text with ": ", and Code and Message are joined the same
  // way.
  EXPECT_EQ(error.text_with_causes(),
            "GetCallerIdentity failed with HTTP status 403: InvalidClientTokenId: The security token included in the "
            "request is invalid.");
  // A body that is not XML adds no cause, leaving only the status text.
  EXPECT_EQ(error_from_response("GetCallerIdentity", 500, "oops").text_with_causes(),
            "GetCallerIdentity failed with HTTP status 500");
}

TEST(IamStsClient, GetCallerIdentitySendsPresignedGet) {
  LoopbackHttpServer sts([](const RecordedRequest&) {
    return Reply{200,
                 "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::1:user/u</Arn>"
                 "</GetCallerIdentityResult></GetCallerIdentityResponse>"};
  });
  auto env = hermetic_env();
  env->set("AWS_ENDPOINT_URL_STS", sts.url());
  // The third field, "token", is expected to appear in the signed query as X-Amz-Security-Token.
  Credentials credentials{"AKIDTEST", "secret", "token", std::nullopt, "test"};
  auto arn = get_caller_identity(*env, "us-east-1", credentials);
  ASSERT_TRUE(arn.has_value()) << arn.error().debug();
  EXPECT_EQ(*arn, "arn:aws:iam::1:user/u");
  auto seen = sts.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The target must start with path "/" and the two query parameters in their given order,
  // followed by the SigV4 algorithm parameter.
  EXPECT_EQ(seen[0].target.rfind("/?Action=GetCallerIdentity&Version=2011-06-15&X-Amz-Algorithm=", 0), 0u);
  EXPECT_NE(seen[0].target.find("X-Amz-Security-Token=token"), std::string::npos);
  EXPECT_NE(seen[0].target.find("X-Amz-Signature="), std::string::npos);
}

}  // namespace
}  // namespace tamsel_client::auth::iam::sts
