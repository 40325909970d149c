/*
 * Checks TimerMetric against a fake clock and a capturing recorder. The histogram holds no sample
 * until the timer is dropped, then one sample of the elapsed whole microseconds. A timer on an
 * empty handle records nothing, and a moved timer records once.
 */
#include "client/statistics/timer_metric.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/metrics/testing/capturing_recorder.h"

namespace tamsel_client::statistics {
namespace {

using namespace std::chrono_literals;
using kelvane_common::metrics::Kind;

TEST(TimerMetric, RecordsWholeMicrosecondsOnDrop) {
  struct Case {
    kelvane_common::time::Duration elapsed;
    double recorded;
  };
  // Sub-microsecond parts are truncated: 999ns records 0, 1001ns records 1, and 1500ms records
  // 1500000.
  for (const Case& c : {Case{2500us, 2500.0}, Case{1500ms, 1500000.0}, Case{999ns, 0.0}, Case{1001ns, 1.0}}) {
    kelvane_common::time::ScopedFakeClock clock;
    kelvane_common::metrics::testing::ScopedCapture capture;
    {
      TimerMetric timer(kelvane_common::metrics::register_histogram("test.timer"));
      clock.clock().advance(c.elapsed);
      auto before = capture->find(Kind::Histogram, "test.timer");
      ASSERT_TRUE(before.has_value());
      EXPECT_TRUE(before->samples.empty()) << "nothing is recorded before the drop";
    }
    auto after = capture->find(Kind::Histogram, "test.timer");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->samples, std::vector<double>{c.recorded}) << c.elapsed.count();
  }
}

TEST(TimerMetric, AnEmptyHandleRecordsNothingAndAMovedTimerRecordsOnce) {
  kelvane_common::time::ScopedFakeClock clock;
  { TimerMetric timer{kelvane_common::metrics::Histogram{}}; }
  kelvane_common::metrics::testing::ScopedCapture capture;
  {
    TimerMetric first(kelvane_common::metrics::register_histogram("test.moved"));
    clock.clock().advance(3us);
    // The move disarms first, so only second records. It keeps first's start, which gives the 3
    // microseconds advanced before the move.
    TimerMetric second(std::move(first));
  }
  EXPECT_EQ(capture->find(Kind::Histogram, "test.moved")->samples, std::vector<double>{3.0});
}

}  // namespace
}  // namespace tamsel_client::statistics
