#include "client/auth/iam/sigv4.h"

#include <gtest/gtest.h>

namespace tamsel_client::auth::iam::sigv4 {
namespace {

using namespace std::chrono;

// AWS's documented example identity.
constexpr std::string_view EXAMPLE_KEY_ID = "AKIDEXAMPLE";
constexpr std::string_view EXAMPLE_SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

kelvane_common::time::SystemTime at_2015_08_30_123600() {
  return kelvane_common::time::SystemTime(sys_days(year{2015} / August / 30) + hours(12) + minutes(36));
}

TEST(SigV4, SigningKeyMatchesDocumentedDerivation) {
  EXPECT_EQ(hex(signing_key(EXAMPLE_SECRET, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The "get-vanilla" case of AWS's SigV4 test suite.
TEST(SigV4, GetVanillaCanonicalRequestStringToSignAndSignature) {
  const std::string creq =
      canonical_request("GET", "/", "", "host:example.amazonaws.com\nx-amz-date:20150830T123600Z\n", "host;x-amz-date",
                        EMPTY_PAYLOAD_HASH);
  EXPECT_EQ(creq,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string scope = credential_scope("20150830", "us-east-1", "service");
  const std::string to_sign = string_to_sign(amz_date_time(at_2015_08_30_123600()), scope, creq);
  EXPECT_EQ(to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(signature(signing_key(EXAMPLE_SECRET, "20150830", "us-east-1", "service"), to_sign),
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, EncodingAndCanonicalQuery) {
  EXPECT_EQ(uri_encode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(uri_encode("a b+c/d=e&f%"), "a%20b%2Bc%2Fd%3De%26f%25");
  EXPECT_EQ(uri_encode("\xc3\xa9"), "%C3%A9");
  // Sorted by encoded name then value; "X-Amz" sorts after "Version" (upper-case first).
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a", "z"}, {"a", "y"}, {"X-Amz-Date", "1"}, {"Version", "v"}}),
            "Version=v&X-Amz-Date=1&a=y&a=z&b=2");
  EXPECT_EQ(canonical_query({}), "");
}

// Golden URLs generated once, at 2015-08-30T12:36:00Z, by an independent
// SigV4 implementation (botocore's SigV4QueryAuth, expires=900) for
// GET https://HOST/?Action=GetCallerIdentity&Version=2011-06-15 with AWS's
// example identity.
TEST(SigV4, PresignedGetCallerIdentityMatchesGoldenUrls) {
  struct Case {
    std::string region;
    std::string host;
    std::optional<std::string> token;
    std::string url;
  };
  const Case cases[] = {
      {"us-east-1", "sts.us-east-1.amazonaws.com", std::nullopt,
       "https://sts.us-east-1.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15&X-Amz-Algorithm=AWS4-HMAC-"
       "SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Fus-east-1%2Fsts%2Faws4_request&X-Amz-Date=20150830T123600Z&"
       "X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Signature="
       "b8a60026b8fb293184b5bdc008c9ea49cd27b73d135864209c23cb05014051a4"},
      {"eu-west-2", "sts.eu-west-2.amazonaws.com", "FwoGZXIvYXdzE+token/with=special&chars",
       "https://sts.eu-west-2.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15&X-Amz-Algorithm=AWS4-HMAC-"
       "SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Feu-west-2%2Fsts%2Faws4_request&X-Amz-Date=20150830T123600Z&"
       "X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Security-Token=FwoGZXIvYXdzE%2Btoken%2Fwith%3Dspecial%"
       "26chars&X-Amz-Signature=ba5517b485b1ec2c585858229322368a950931739b88ab7840bb3a8d26fb2395"},
      {"zz", "sts.zz.amazonaws.com", std::nullopt,
       "https://sts.zz.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15&X-Amz-Algorithm=AWS4-HMAC-SHA256&"
       "X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Fzz%2Fsts%2Faws4_request&X-Amz-Date=20150830T123600Z&X-Amz-"
       "Expires=900&X-Amz-SignedHeaders=host&X-Amz-Signature="
       "0d8a52aed1439eb9176081bdf9006fa47c1fec96a12f6aaedffd4ef2b2b40416"},
      {"us-east-1", "127.0.0.1:8443", std::nullopt,
       "https://127.0.0.1:8443/?Action=GetCallerIdentity&Version=2011-06-15&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-"
       "Credential=AKIDEXAMPLE%2F20150830%2Fus-east-1%2Fsts%2Faws4_request&X-Amz-Date=20150830T123600Z&X-Amz-"
       "Expires=900&X-Amz-SignedHeaders=host&X-Amz-Signature="
       "f3c39a8a3a08b5cea3efc8db6d997411f4cc9957e108153c2562dd28aea5aecd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.host);
    PresignRequest request;
    request.host = c.host;
    request.query = {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}};
    request.region = c.region;
    request.service = "sts";
    request.time = at_2015_08_30_123600() + milliseconds(999);  // sub-second parts are dropped
    Credentials credentials{std::string(EXAMPLE_KEY_ID), std::string(EXAMPLE_SECRET), c.token, std::nullopt, "test"};
    auto url = presign_url(request, credentials);
    ASSERT_TRUE(url.has_value()) << url.error().debug();
    EXPECT_EQ(*url, c.url);
  }
}

TEST(SigV4, PresignRefusesUnusableInput) {
  PresignRequest request;
  request.host = "sts.us-east-1.amazonaws.com";
  request.region = "us-east-1";
  request.service = "sts";
  Credentials good{"AKID", "secret", std::nullopt, std::nullopt, "test"};

  EXPECT_FALSE(presign_url(request, Credentials{"", "secret", std::nullopt, std::nullopt, "t"}).has_value());
  EXPECT_FALSE(presign_url(request, Credentials{"AKID", "", std::nullopt, std::nullopt, "t"}).has_value());
  auto bad_host = request;
  bad_host.host = "x@evil.example/";
  EXPECT_FALSE(presign_url(bad_host, good).has_value());
  auto no_region = request;
  no_region.region.clear();
  EXPECT_FALSE(presign_url(no_region, good).has_value());
  // The error never carries the secret.
  auto error = presign_url(bad_host, Credentials{"AKID", "very-secret", "session-secret", std::nullopt, "t"});
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().full_description().find("secret\""), std::string::npos);
  EXPECT_EQ(error.error().full_description().find("session-secret"), std::string::npos);
}

}  // namespace
}  // namespace tamsel_client::auth::iam::sigv4
