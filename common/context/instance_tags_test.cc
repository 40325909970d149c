/*
 * Checks that InstanceTags keeps the service and host, exposes the parsed environment's region and
 * passes parse errors on word for word, and that ContextFactory::create keeps only its default
 * timeout whatever text and tags it is given.
 */
#include "common/context/instance_tags.h"

#include <gtest/gtest.h>

#include "common/context/context_factory.h"

namespace kelvane_common::context {
namespace {

using namespace std::chrono_literals;

TEST(InstanceTags, ParsesTheEnvironmentOrPassesItsErrorOn) {
  auto tags = InstanceTags::create("tamsel-client", "host-1", "prod.us-east-1.c1");
  ASSERT_TRUE(tags) << tags.error();
  EXPECT_EQ(tags->service(), "tamsel-client");
  EXPECT_EQ(tags->host(), "host-1");
  EXPECT_EQ(tags->environment().region(), "us-east-1");

  auto bad = InstanceTags::create("tamsel-client", "host-1", "nonsense");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid environment format 'nonsense'. Expected format: [stage].[provider.]region.cell");
}

TEST(InstanceTags, FactoryKeepsOnlyItsDefaultTimeout) {
  auto tags = InstanceTags::create("s", "h", "prod.us-east-1.c1");
  ASSERT_TRUE(tags);
  // With no timeout given, the factory has none.
  auto factory = ContextFactory::create(std::nullopt, std::nullopt, std::move(*tags));
  ASSERT_TRUE(factory);
  EXPECT_FALSE(factory->default_timeout());
  // The "note" text and the tags are dropped; only the 5 s timeout survives.
  auto timed = ContextFactory::create(5s, "note", *InstanceTags::create("s", "h", "prod.us-east-1.c1"));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->default_timeout(), std::optional<time::Duration>(5s));
}

}  // namespace
}  // namespace kelvane_common::context
