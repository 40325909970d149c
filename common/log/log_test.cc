#include "common/log/log.h"

#include <gtest/gtest.h>

namespace kelvane_common::log {
namespace {

TEST(LogFilter, LevelsPerTargetPrefix) {
  auto filter = Filter::parse("warn,tamsel_client::cache=trace,kelvane_common::network=off");
  ASSERT_TRUE(filter);
  struct Case {
    std::string_view target;
    Level expected;
  } cases[] = {
      {"tamsel_client::operations::read", Level::Warn},
      {"tamsel_client::cache", Level::Trace},
      {"tamsel_client::cache::file", Level::Trace},
      {"tamsel_client::cachex", Level::Warn},  // a prefix only matches whole path segments
      {"kelvane_common::network::client", Level::Off},
  };
  for (const auto& c : cases) EXPECT_EQ(filter->level_for(c.target), c.expected) << c.target;
  EXPECT_EQ(filter->max_level(), Level::Trace);
}

TEST(LogFilter, RefusesUnknownLevelInDirective) {
  EXPECT_FALSE(Filter::parse("tamsel_client=loud"));
  EXPECT_EQ(Filter::parse("off")->max_level(), Level::Off);
  EXPECT_EQ(Filter::parse("DEBUG")->level_for("x"), Level::Debug);
}

TEST(LogCapture, RecordsEveryLevelWhileActive) {
  {
    Capture capture;
    trace("kelvane_common::types", "value {}", 7);
    error("tamsel_client::x", "boom");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Trace);
    EXPECT_EQ(records[0].target, "kelvane_common::types");
    EXPECT_EQ(records[0].message, "value 7");
    EXPECT_TRUE(capture.contains("boom"));
  }
  // Without a capture and before install nothing is enabled.
  if (!installed()) {
    EXPECT_FALSE(enabled(Level::Error, "x"));
  }
}

}  // namespace
}  // namespace kelvane_common::log
