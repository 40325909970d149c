/*
 * Tests parsing against a table of texts, including empty parts, wrong part counts and the exact
 * error message. It also checks that copies of the shared handle point at one object, and that the
 * {:?} and {} formats give the debug record and the original text.
 */
#include "common/environment/environment.h"

#include <gtest/gtest.h>

namespace kelvane_common::environment {
namespace {

TEST(Environment, ParseTable) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view stage, provider, region, cell;
  } cases[] = {
      {"prod.us-east-1.c1", true, "prod", "aws", "us-east-1", "c1"},
      {"prod.gcp.europe-west1.c2", true, "prod", "gcp", "europe-west1", "c2"},
      {Environment::LOCAL, true, "local", "local", "local", "local"},
      {"..", true, "", "aws", "", ""},
      {"a...", true, "a", "", "", ""},
      {"prod.us-east-1", false, {}, {}, {}, {}},
      {"a.b.c.d.e", false, {}, {}, {}, {}},
      {"", false, {}, {}, {}, {}},
  };
  // ".." has three parts and gets the default provider, while "a..." has four, so its provider is
  // empty.
  for (const auto& c : cases) {
    auto env = Environment::parse(c.text);
    ASSERT_EQ(env.has_value(), c.ok) << c.text;
    if (!env) {
      // The error text repeats the input inside the fixed format message.
      EXPECT_EQ(env.error(), fmt::format("Invalid environment format '{}'. Expected format: "
                                         "[stage].[provider.]region.cell",
                                         c.text));
      continue;
    }
    // Two dereferences: the Result holds a shared handle, which holds the Environment.
    const Environment& e = **env;
    EXPECT_EQ(e.stage(), c.stage);
    EXPECT_EQ(e.provider(), c.provider);
    EXPECT_EQ(e.region(), c.region);
    EXPECT_EQ(e.cell(), c.cell);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(Environment, SharedHandleAndDebugText) {
  auto env = Environment::parse("prod.us-east-1.c1");
  ASSERT_TRUE(env);
  SharedEnvironment copy = *env;
  // Copying the handle shares the parsed object instead of making a new one.
  EXPECT_EQ(copy.get(), env->get());
  EXPECT_EQ(fmt::format("{:?}", *copy),
            R"(Environment { stage: "prod", provider: "aws", region: "us-east-1", cell: "c1", text: "prod.us-east-1.c1" })");
  EXPECT_EQ(fmt::format("{}", *copy), "prod.us-east-1.c1");
}

}  // namespace
}  // namespace kelvane_common::environment
