#include "common/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
    KELVANE_LOG_TRACE("kelvane_common::types", "value {}", 7);
    KELVANE_LOG_ERROR("tamsel_client::x", "boom");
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

// A message that goes nowhere must not build its texts; one that is recorded
// builds each exactly once, and level and target are read once either way.
TEST(LogMacros, EvaluateMessageArgumentsOnlyWhenEnabled) {
  if (installed()) GTEST_SKIP() << "a logger is installed in this process";
  int texts = 0;
  int targets = 0;
  auto text = [&] { return "text " + std::to_string(++texts); };
  auto target = [&] {
    ++targets;
    return std::string_view("tamsel_client::x");
  };

  KELVANE_LOG_ERROR(target(), "{}", text());
  KELVANE_LOG(Level::Trace, target(), "{} {}", text(), text());
  EXPECT_EQ(texts, 0);
  EXPECT_EQ(targets, 2);
  {
    Capture capture;
    KELVANE_LOG(Level::Debug, target(), "{}", text());
    EXPECT_EQ(texts, 1);
    EXPECT_EQ(targets, 3);
    EXPECT_TRUE(capture.contains("text 1"));
  }
  // The end of the capture closes the gate again.
  KELVANE_LOG_TRACE(target(), "{}", text());
  EXPECT_EQ(texts, 1);
  EXPECT_FALSE(enabled(Level::Trace, "tamsel_client::x"));
}

}  // namespace
}  // namespace kelvane_common::log
