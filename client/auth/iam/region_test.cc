/*
 * Tests the region chain. It checks which names pass the format check and that each
 * higher-priority source overrides those below it. It also checks that instance metadata is
 * consulted last, with the metadata served by a loopback HTTP server.
 */
#include "client/auth/iam/region.h"

#include <gtest/gtest.h>

#include "client/auth/iam/testing/aws_test_env.h"
#include "client/auth/iam/testing/loopback_http_server.h"

namespace tamsel_client::auth::iam {
namespace {

using testing::hermetic_env;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;

TEST(IamRegion, WellFormedNames) {
  for (const char* good : {"us-east-1", "eu-west-2", "zz", "local-test-9"}) EXPECT_TRUE(is_well_formed_region(good));
  // Upper case, spaces, dots, colons, URL characters and non-ASCII bytes each fail the check.
  for (const char* bad : {"", "US-EAST-1", "x@evil.example/", "us east", "us-east-1.", "a:1", "é"}) {
    EXPECT_FALSE(is_well_formed_region(bad)) << bad;
  }
}

// Sources are added from lowest to highest priority, so each set call must change the answer.
TEST(IamRegion, ChainOrder) {
  TempDir dir;
  auto env = hermetic_env();
  env->set("AWS_CONFIG_FILE",
           dir.write("config", "[default]\nregion = eu-central-1\n[profile other]\nregion=sa-east-1\n"));
  // Pointing the credentials file at a path that does not exist shows that an absent file is read
  // as empty.
  env->set("AWS_SHARED_CREDENTIALS_FILE", dir.path() + "/absent");
  EXPECT_EQ(*resolve_region(*env), "eu-central-1");
  env->set("AWS_PROFILE", "other");
  EXPECT_EQ(*resolve_region(*env), "sa-east-1");
  env->set("AWS_DEFAULT_REGION", "us-west-2");
  EXPECT_EQ(*resolve_region(*env), "us-west-2");
  env->set("AWS_REGION", "eu-west-2");
  EXPECT_EQ(*resolve_region(*env), "eu-west-2");

  // A malformed top-priority value is refused, not skipped in favour of AWS_DEFAULT_REGION, and
  // the error names AWS_REGION.
  env->set("AWS_REGION", "x@evil.example/");
  auto refused = resolve_region(*env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("AWS_REGION"), std::string::npos);

  // With no source at all, the result is a present but empty optional, not an error.
  auto empty = hermetic_env();
  auto none = resolve_region(*empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(IamRegion, InstanceMetadataIsLast) {
  LoopbackHttpServer metadata([](const RecordedRequest& request) {
    if (request.method == "PUT") return Reply{200, "tok"};
    if (request.target == "/latest/meta-data/placement/region") return Reply{200, "ap-south-1\n"};
    return Reply{404, ""};
  });
  auto env = hermetic_env();
  env->unset("AWS_EC2_METADATA_DISABLED");
  // The trailing "/" checks that endpoint strips it before "/latest/..." is appended.
  env->set("AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.url() + "/");
  EXPECT_EQ(*resolve_region(*env), "ap-south-1");
  env->set("AWS_EC2_METADATA_DISABLED", "TRUE");
  EXPECT_FALSE(resolve_region(*env)->has_value());
  // Both requests, the PUT and the GET, come from the first call; with metadata disabled, the
  // second call sends none.
  EXPECT_EQ(metadata.requests().size(), 2u);
}

}  // namespace
}  // namespace tamsel_client::auth::iam
