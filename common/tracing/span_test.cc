/*
 * Checks span identity and scoping: a root span's traceparent has the W3C shape with flags 01, and
 * nested ScopedCurrentSpan objects restore the outer span. ActiveSpan records appear only while a
 * SpanCapture is installed and are marked ended on destruction. A child span keeps its parent's
 * trace id under a new span id.
 */
#include "common/tracing/span.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvane_common::tracing {
namespace {

// Relies on no span being current on the test thread when it starts.
TEST(Span, NoSpanMeansNoTraceparent) { EXPECT_FALSE(current_traceparent().has_value()); }

TEST(Span, RootSpanTraceparentIsW3cAndScoped) {
  Span span = Span::new_root("client.endpoint_refresh");
  EXPECT_EQ(span.name(), "client.endpoint_refresh");
  EXPECT_THAT(span.traceparent(), ::testing::MatchesRegex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"));
  // Two roots differ because both ids are random.
  EXPECT_NE(span.traceparent(), Span::new_root("x").traceparent());
  {
    ScopedCurrentSpan scope(span);
    EXPECT_EQ(current_traceparent(), span.traceparent());
    Span inner = Span::new_root("inner");
    {
      ScopedCurrentSpan inner_scope(inner);
      EXPECT_EQ(current_traceparent(), inner.traceparent());
    }
    EXPECT_EQ(current_traceparent(), span.traceparent());
  }
  EXPECT_FALSE(current_traceparent().has_value());
}

TEST(Span, ActiveSpanIsOpenForItsLifetime) {
  { ActiveSpan before(Span::new_root("unseen")); }
  SpanCapture capture;
  std::string traceparent;
  {
    ActiveSpan span(Span::new_root("client.endpoint_refresh"));
    traceparent = span.span().traceparent();
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].name, "client.endpoint_refresh");
    EXPECT_EQ(capture.records()[0].traceparent, traceparent);
    EXPECT_FALSE(capture.records()[0].ended);
  }
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].ended);
}

TEST(Span, ChildKeepsTheTraceWithANewSpanId) {
  Span parent = Span::new_root("initialize_connections");
  Span child = Span::child_of(parent, "connection-0");
  EXPECT_EQ(child.name(), "connection-0");
  EXPECT_EQ(child.trace_id(), parent.trace_id());
  EXPECT_NE(child.traceparent(), parent.traceparent());
  // A child of nullopt is a new root, so it gets a new trace id.
  EXPECT_NE(Span::child_of(std::nullopt, "root").trace_id(), parent.trace_id());

  EXPECT_FALSE(current_span().has_value());
  // The scope lasts to the end of the test, after which no span is current again.
  ScopedCurrentSpan scope(child);
  ASSERT_TRUE(current_span().has_value());
  EXPECT_EQ(current_span()->traceparent(), child.traceparent());
}

}  // namespace
}  // namespace kelvane_common::tracing
