/*
 * Tests the metrics facade through a capturing recorder. Nothing reaches a recorder when none is
 * installed, or through a handle that predates it. Each kind, name and labels combination gets one
 * record that sums counters, applies gauge operations and keeps histogram samples. Nested scoped
 * recorders put the outer one back.
 */
#include "common/metrics/metrics.h"

#include <gtest/gtest.h>

#include "common/metrics/testing/capturing_recorder.h"

namespace kelvane_common::metrics {
namespace {

using testing::ScopedCapture;

TEST(MetricsFacade, WithoutRecorderEverythingIsDiscarded) {
  ASSERT_FALSE(enabled());
  auto counter = register_counter("client.network.sent_total", {{"a", "b"}});
  counter.increment(3);
  register_gauge("g").set(1.0);
  record_histogram("h", 2.0);
  // A recorder installed afterwards sees nothing of the earlier handles.
  ScopedCapture capture;
  // The counter was registered while no recorder was installed, so it holds none and this
  // increment goes nowhere even though a capture is now active.
  counter.increment(4);
  EXPECT_TRUE(capture->captured().empty());
}

TEST(MetricsFacade, CaptureRecordsKindsNamesLabelsAndValues) {
  const Metadata site{"kelvane_common::network", "kelvane_common::network::client", log::Level::Debug};
  Counter survivor;
  {
    ScopedCapture capture;
    EXPECT_TRUE(enabled());
    register_counter("c", {}, site).increment(0);  // registered even at 0
    auto labelled = register_counter("c", {{"op", "read"}});
    labelled.increment(2);
    labelled.increment(3);
    auto gauge = register_gauge("g");
    gauge.set(5);
    gauge.increment(2);
    gauge.decrement(1);
    record_histogram("h", 1.5);
    record_histogram("h", 0.5);
    survivor = register_counter("kept");

    auto all = capture->captured();
    // Five records: "c" without labels and "c" with op=read are distinct keys, followed by g, h
    // and kept; the second histogram call finds h again instead of adding a record.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].name, "c");
    EXPECT_TRUE(all[0].labels.empty());
    EXPECT_EQ(all[0].counter, 0u);
    EXPECT_EQ(all[0].target, "kelvane_common::network");
    EXPECT_EQ(all[0].module_path, "kelvane_common::network::client");
    EXPECT_EQ(all[0].level, log::Level::Debug);
    EXPECT_EQ(all[1].labels, (Labels{{"op", "read"}}));
    // The two increments through one handle sum to 2 + 3 = 5, and the handle was registered only
    // once.
    EXPECT_EQ(all[1].counter, 5u);
    EXPECT_EQ(all[1].registrations, 1u);
    EXPECT_EQ(all[2].kind, Kind::Gauge);
    // Set 5, then increment 2, then decrement 1 leaves 6.
    EXPECT_EQ(all[2].gauge, 6.0);
    EXPECT_EQ(capture->find(Kind::Histogram, "h")->samples, (std::vector<double>{1.5, 0.5}));
    // Each one-shot record_histogram registers anew, so two calls count two registrations on one
    // record.
    EXPECT_EQ(capture->find(Kind::Histogram, "h")->registrations, 2u);
    EXPECT_FALSE(capture->find(Kind::Counter, "h"));
  }
  EXPECT_FALSE(enabled());
  survivor.increment(1);  // keeps its recorder alive; reaches nobody installed
}

TEST(MetricsFacade, ScopedRecordersRestoreThePreviousOne) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    increment_counter("x", 1);
    EXPECT_EQ(inner->captured().size(), 1u);
  }
  increment_counter("y", 1);
  // Only y is seen: x went to the inner recorder, and by the time y was emitted the outer one had
  // been put back.
  ASSERT_EQ(outer->captured().size(), 1u);
  EXPECT_EQ(outer->captured()[0].name, "y");
  EXPECT_EQ(to_string(Kind::Histogram), "histogram");
}

}  // namespace
}  // namespace kelvane_common::metrics
