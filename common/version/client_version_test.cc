/*
 * Checks encode_client_version against a table of texts, expected numbers and the exact warnings
 * each text logs, with a fresh log capture per case to compare level, target and message.
 */
#include "common/version/client_version.h"

#include <gtest/gtest.h>

#include "common/log/log.h"

namespace kelvane_common::version {
namespace {

TEST(ClientVersion, EncodeTable) {
  struct Case {
    std::string_view text;
    std::uint32_t encoded;
    // The expected warning messages, in order; "1.99.0" encodes to 19900 with or without clamping,
    // so only its warning shows the clamp ran.
    std::vector<std::string> warnings;
  } cases[] = {
      {"0.8.6", 806, {}},
      {"1.2.3-beta.4", 10203, {}},
      {"v1.2.3-beta.4", 10203, {}},
      {"v1.v2.v3", 10203, {}},
      {"+1.+2.+3", 10203, {}},
      {"2", 20000, {}},
      {"v2", 20000, {}},
      {"1.2", 10200, {}},
      {"1.x.3", 10003, {}},
      {"1.2.3.4", 10203, {}},
      {"1.98.98", 19898, {}},
      {"", 0, {}},
      {"-1.2.3", 0, {}},
      {"1.-2.3", 10000, {}},
      {"vv1.2.3", 203, {}},
      {"1..3", 10003, {}},
      {"1.4294967296.3", 10003, {}},  // minor overflows 32 bits: reads as 0
      {"1.99.0", 19900, {"Version minor field 99 exceeds maximum of 98, clamping to 99"}},
      {"1.150.250",
       19999,
       {"Version minor field 150 exceeds maximum of 98, clamping to 99",
        "Version patch field 250 exceeds maximum of 98, clamping to 99"}},
      {"429497.0.0", static_cast<std::uint32_t>(429497ull * 10000), {}},  // wraps
  };
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_EQ(encode_client_version(c.text), c.encoded) << c.text;
    auto records = capture.records();
    // A wrong warning count ends the whole test here, so later cases do not run and records is
    // never indexed past its end.
    ASSERT_EQ(records.size(), c.warnings.size()) << c.text;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, log::Level::Warn);
      EXPECT_EQ(records[i].target, "kelvane_common::version");
      EXPECT_EQ(records[i].message, c.warnings[i]);
    }
  }
}

}  // namespace
}  // namespace kelvane_common::version
