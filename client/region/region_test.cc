/*
 * Checks each way of building a region against a scripted resolver, so no test touches DNS. The
 * tests cover parsed parts, derived server names, the endpoint that is kept, exact refusal texts,
 * and the rule that a refusal makes no lookup. The last test runs the real system resolver only on
 * texts that are socket addresses or malformed, which it answers without a lookup.
 */
#include "client/region/region.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/network/open_stream.h"

namespace tamsel_client::region {
namespace {

// Answers every name with one loopback address and records what was asked.
struct RecordingResolver {
  std::vector<std::string> asked;
  bool fail = false;
  bool empty = false;

  Resolver resolver() {
    // The returned function captures this pointer, so the RecordingResolver must outlive every
    // construction that uses it. Each call is recorded before the flags are checked, so failed
    // lookups are counted too.
    return [this](std::string_view address) -> kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string> {
      asked.emplace_back(address);
      if (fail) return kelvane_common::fail(std::string("Name or service not known"));
      if (empty) return std::vector<asio::ip::tcp::endpoint>{};
      return std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.7"), 8100),
                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.8"), 8100)};
    };
  }
};

TEST(Region, RegionTexts) {
  struct Case {
    std::string text, provider, region, cell;
  };
  // "aws-us-central1" shows that "blue" needs gcp as well as us-central1, and "aws-" shows that an
  // empty region after the dash is accepted.
  for (const Case& c : std::vector<Case>{{"aws-us-east-1", "aws", "us-east-1", "green"},
                                         {"gcp-us-central1", "gcp", "us-central1", "blue"},
                                         {"gcp-europe-west1", "gcp", "europe-west1", "green"},
                                         {"aws-us-central1", "aws", "us-central1", "green"},
                                         {"aws-", "aws", "", "green"}}) {
    RecordingResolver names;
    auto region = Region::try_from_region(c.text, names.resolver());
    ASSERT_TRUE(region.has_value()) << c.text << ": " << region.error();
    EXPECT_EQ(region->provider(), c.provider) << c.text;
    EXPECT_EQ(region->region(), c.region) << c.text;
    EXPECT_EQ(region->stage(), "prod");
    EXPECT_EQ(region->cell(), c.cell) << c.text;
    // Each construction makes exactly one lookup, and it is for the same text that
    // get_control_server later reports.
    ASSERT_EQ(names.asked.size(), 1u);
    EXPECT_EQ(names.asked[0], region->get_control_server());
  }
}

TEST(Region, ServerNamesAndResolvedAddress) {
  RecordingResolver names;
  auto region = Region::try_from_region("aws-us-east-1", names.resolver());
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->get_control_server(), std::string("mount.green.us-east-1.aws.prod.") +
                                              std::string(SERVICE_DOMAIN) + ":8100");
  EXPECT_EQ(region->get_tls_hostname(), std::string("data.green.us-east-1.aws.prod.") + std::string(SERVICE_DOMAIN));
  ASSERT_TRUE(region->resolved_control_address().has_value());
  EXPECT_EQ(kelvane_common::network::format_address(*region->resolved_control_address()), "127.0.0.7:8100");
}

TEST(Region, RefusedTexts) {
  struct Case {
    std::string text;
    bool environment;
    std::string error;
  };
  // Refusals cover both parsers: no dash, an unknown provider in each form, and two and five
  // dot-separated parts, which neither the three-part nor the four-part form accepts.
  for (const Case& c : std::vector<Case>{
           {"useast1", false, "Invalid region format 'useast1'. Expected format: provider-region (e.g., aws-us-east-1)"},
           {"azure-eastus", false, "Unsupported provider 'azure'. Supported providers: aws, gcp"},
           {"prod.azure.eastus.green", true, "Unsupported provider 'azure'. Supported providers: aws, gcp"},
           {"prod.green", true,
            "Invalid environment format 'prod.green'. Expected format: [stage].[provider.]region.cell"},
           {"a.b.c.d.e", true,
            "Invalid environment format 'a.b.c.d.e'. Expected format: [stage].[provider.]region.cell"}}) {
    RecordingResolver names;
    auto region = c.environment ? Region::try_from_environment(c.text, names.resolver())
                                : Region::try_from_region(c.text, names.resolver());
    ASSERT_FALSE(region.has_value()) << c.text;
    EXPECT_EQ(region.error(), c.error);
    // Refused texts fail before create runs, so the resolver is never called.
    EXPECT_TRUE(names.asked.empty()) << "no lookup for a refused text";
  }
}

TEST(Region, EnvironmentTexts) {
  RecordingResolver names;
  // Three parts imply provider "aws" and are read as stage, region and cell.
  auto three = Region::try_from_environment("beta.us-west-2.blue", names.resolver());
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->provider(), "aws");
  EXPECT_EQ(three->stage(), "beta");
  EXPECT_EQ(three->region(), "us-west-2");
  EXPECT_EQ(three->cell(), "blue");
  EXPECT_EQ(three->get_control_server(),
            "mount.blue.us-west-2.aws.beta." + std::string(SERVICE_DOMAIN) + ":8100");
  // "integration" is a provider only the four-part form accepts, and the TLS host reuses the same
  // suffix with "data." in front.
  auto four = Region::try_from_environment("dev.integration.local.c1", names.resolver());
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->provider(), "integration");
  EXPECT_EQ(four->get_tls_hostname(), "data.c1.local.integration.dev." + std::string(SERVICE_DOMAIN));
}

TEST(Region, ExplicitHostNames) {
  RecordingResolver names;
  auto region = Region::try_from_hostnames("mount.example.test:9000", "files.example.test", names.resolver());
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->get_control_server(), "mount.example.test:9000");
  EXPECT_EQ(region->get_tls_hostname(), "files.example.test");
  for (const auto* part : {&region->provider(), &region->region(), &region->stage(), &region->cell()}) {
    EXPECT_EQ(*part, "custom");
  }
  // The override reaches the resolver verbatim, port included.
  EXPECT_EQ(names.asked, std::vector<std::string>{"mount.example.test:9000"});
}

TEST(Region, UnresolvableControlServerFailsConstruction) {
  RecordingResolver names;
  names.fail = true;
  auto failed = Region::try_from_region("aws-us-east-1", names.resolver());
  ASSERT_FALSE(failed.has_value());
  // The resolver's own failure text is appended after the address and a colon.
  EXPECT_EQ(failed.error(), "Invalid control server address mount.green.us-east-1.aws.prod." +
                                std::string(SERVICE_DOMAIN) + ":8100: Name or service not known");
  names.fail = false;
  names.empty = true;
  // An empty answer fails even though the resolver itself reported success.
  auto empty = Region::try_from_hostnames("mount.example.test:9000", "x", names.resolver());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Invalid control server address: no address found for mount.example.test:9000");
}

TEST(Resolver, SocketAddressesNeedNoLookup) {
  auto resolve = system_resolver();
  // Every input here is a socket address or malformed, so the real resolver answers without asking
  // the operating system.
  auto v4 = resolve("10.1.2.3:8100");
  ASSERT_TRUE(v4.has_value());
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(kelvane_common::network::format_address(v4->front()), "10.1.2.3:8100");
  auto v6 = resolve("[::1]:8100");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(kelvane_common::network::format_address(v6->front()), "[::1]:8100");
  // "no-colon" has no port separator, "host:" has an empty port, and 99999 does not fit a 16-bit
  // port. All three are refused before any lookup.
  EXPECT_EQ(resolve("no-colon").error(), "invalid socket address");
  EXPECT_EQ(resolve("host:").error(), "invalid port value");
  EXPECT_EQ(resolve("host:99999").error(), "invalid port value");
  // A host name or a missing port is not a socket address, whatever a lookup would make of it.
  EXPECT_FALSE(parse_socket_address("mount.example.test:8100").has_value());
  EXPECT_FALSE(parse_socket_address("10.0.0.1").has_value());
}

}  // namespace
}  // namespace tamsel_client::region
