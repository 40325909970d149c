/*
 * Tests what contexts, their Metrics and their leaf timers emit when released. A fake clock makes
 * every duration exact, and a capturing recorder collects the emissions, which `by_name` keys as
 * "kind name". The cases cover the two flush timers, name suffixes and lower-casing, turning
 * dimensions into labels, the single-flush invariant, leaf timer phases and moves, random ids,
 * running without a recorder, and use from several threads at once.
 */
#include "common/context/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/context/context_factory.h"
#include "common/context/leaf_timer.h"
#include "common/metrics/testing/capturing_recorder.h"

namespace kelvane_common::context {
namespace {

using namespace std::chrono_literals;
using metrics::Kind;
using metrics::Labels;
using metrics::testing::Captured;
using metrics::testing::ScopedCapture;

// These are the labels a leaf timer emits: only its dimensions, without the status pair that a
// context flush adds.
const Labels SYSTEM_LABELS{{"op", "submit_requests"}, {"component", "connection"}};
// A context flush appends status and then success after the dimension labels, in that order.
const Labels FLUSH_LABELS{
    {"op", "submit_requests"}, {"component", "connection"}, {"status", "success"}, {"success", "true"}};

class ContextEmission : public ::testing::Test {
 protected:
  // Everything captured, keyed "kind name" for compact assertions.
  std::map<std::string, Captured> by_name() {
    std::map<std::string, Captured> out;
    for (auto& c : capture_->captured()) {
      std::string key = std::string(metrics::to_string(c.kind)) + " " + c.name;
      // Keying by name would hide a duplicate emission, so a repeated key fails the test here.
      EXPECT_EQ(out.count(key), 0u) << "emitted twice: " << key;
      out[key] = c;
    }
    return out;
  }

  time::ScopedFakeClock fake_;
  ScopedCapture capture_;
};

TEST_F(ContextEmission, EmptyContextEmitsRemainingAndRequest) {
  auto context = ContextFactory::new_system_context("connection", "submit_requests");
  EXPECT_EQ(context->metrics().dimensions(), (std::vector<std::string>{"op:submit_requests", "component:connection"}));
  EXPECT_FALSE(context->deadline());
  // With no mark, REMAINING and REQUEST both span the 3 ms, so each records 3000 µs when `reset`
  // drops the only reference.
  fake_->advance(3ms);
  context.reset();
  auto emitted = by_name();
  ASSERT_EQ(emitted.size(), 2u);
  for (const char* name : {"histogram remaining.micros", "histogram request.micros"}) {
    SCOPED_TRACE(name);
    const Captured& c = emitted.at(name);
    EXPECT_EQ(c.labels, FLUSH_LABELS);
    EXPECT_EQ(c.samples, (std::vector<double>{3000.0}));
    EXPECT_EQ(c.target, "kelvane_common::context");
    EXPECT_EQ(c.module_path, "kelvane_common::context");
    EXPECT_EQ(c.level, log::Level::Info);
  }
}

TEST_F(ContextEmission, KindsSuffixesUnitsAndLowerCase) {
  auto context = ContextFactory::new_system_context("connection", "submit_requests");
  const Metrics& m = context->metrics();
  m.add_counter("client.read_side.timeouts", 2);
  m.add_counter("client.read_side.timeouts", 3);
  // A zero counter is still emitted, lower-cased as "zero.counter.count".
  m.add_counter("Zero.Counter", 0);
  m.add_timer("client.connection.round_trip", 1999ns);  // 1.999 µs: truncated
  m.add_timer("client.connection.round_trip", 1s + 5ns);
  m.add_histogram("network.raw_decoder.bytes_read", 4096.5);
  m.add_histogram("network.raw_decoder.bytes_read", 0.25);
  fake_->advance(10ms);
  // The mark records the 10 ms since creation and moves the last mark, so REMAINING later gets
  // only the final 5 ms.
  m.mark_timer("client.connection.encode_and_write");
  fake_->advance(5ms);
  // A second reference keeps the context alive past the first `reset`, so nothing may be emitted
  // until `copy` goes too.
  auto copy = context;
  context.reset();
  EXPECT_TRUE(capture_->captured().empty()) << "flushed while still shared";
  copy.reset();

  auto emitted = by_name();
  // There are seven emissions: one counter, one zero counter, the added timer, one histogram, the
  // marked timer, REMAINING and REQUEST.
  EXPECT_EQ(emitted.size(), 7u);
  EXPECT_EQ(emitted.at("counter client.read_side.timeouts.count").counter, 5u);
  EXPECT_EQ(emitted.at("counter zero.counter.count").counter, 0u);
  // Both durations truncate to whole microseconds: 1999 ns becomes 1, and 1 s + 5 ns becomes
  // 1000000.
  EXPECT_EQ(emitted.at("histogram client.connection.round_trip.micros").samples,
            (std::vector<double>{1.0, 1000000.0}));
  EXPECT_EQ(emitted.at("histogram network.raw_decoder.bytes_read.histogram").samples,
            (std::vector<double>{4096.5, 0.25}));
  EXPECT_EQ(emitted.at("histogram client.connection.encode_and_write.micros").samples,
            (std::vector<double>{10000.0}));
  EXPECT_EQ(emitted.at("histogram remaining.micros").samples, (std::vector<double>{5000.0}));
  // REQUEST spans creation to release: 10 ms + 5 ms = 15000 µs.
  EXPECT_EQ(emitted.at("histogram request.micros").samples, (std::vector<double>{15000.0}));
  for (const auto& [name, c] : emitted) EXPECT_EQ(c.labels, FLUSH_LABELS) << name;
}

TEST_F(ContextEmission, ExtraDimensionsBecomeLabelsBeforeOpAndComponent) {
  // Each extra splits at its first colon, so "plain" gets an empty value and ":empty_key" gets an
  // empty key.
  auto context = ContextFactory::new_system_context("raw_decoder", "decode_from",
                                                    std::vector<std::string>{"a:b:c", "plain", ":empty_key"});
  context.reset();
  auto c = capture_->find(Kind::Histogram, "request.micros");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->labels, (Labels{{"a", "b:c"},
                               {"plain", ""},
                               {"", "empty_key"},
                               {"op", "decode_from"},
                               {"component", "raw_decoder"},
                               {"status", "success"},
                               {"success", "true"}}));
}

TEST_F(ContextEmission, MetricsFlushOnlyOnce) {
  Metrics m({"op:x"});
  // The first completion succeeds; the second must throw BrokenInvariant with the message checked
  // below.
  m.complete({"status", "success"}, {"success", "true"});
  try {
    m.complete({"status", "success"}, {"success", "true"});
    ADD_FAILURE() << "second flush accepted";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "assertion failed: !state.completed");
  }
  // The order is the dimensions, then the two given labels, then the extras split like dimensions.
  EXPECT_EQ(m.group_labels({"k", "v"}, {"k2", "v2"}, {"e:f"}), (Labels{{"op", "x"}, {"k", "v"}, {"k2", "v2"}, {"e", "f"}}));
}

TEST_F(ContextEmission, LeafTimerEmitsOneHistogramPerPhase) {
  auto context = ContextFactory::new_system_context("connection", "submit_requests");
  {
    // The timer name is mixed case; its emitted names come out lower-cased under the prefix
    // checked below.
    auto timer = context->metrics().new_leaf_timer("Client.Connection.Submit_Requests");
    fake_->advance(2ms);
    timer.mark_timer("acquire_request_permit");
    fake_->advance(3ms);
    timer.mark_timer("Wait_For_Response");
    fake_->advance(4ms);
    // A repeated phase collects both spans in one histogram, 3 ms and then 4 ms.
    timer.mark_timer("Wait_For_Response");
    fake_->advance(1ms);
    try {
      // REQUEST is reserved and throws; the 1 ms since the last mark is left for REMAINING.
      timer.mark_timer("REQUEST");
      ADD_FAILURE() << "REQUEST accepted as a phase";
    } catch (const error::BrokenInvariant&) {
    }
    auto moved = std::move(timer);  // emits once, from the new owner
  }
  auto emitted = by_name();
  ASSERT_EQ(emitted.size(), 4u);
  const std::string prefix = "histogram client.connection.submit_requests.";
  EXPECT_EQ(emitted.at(prefix + "acquire_request_permit").samples, (std::vector<double>{2000.0}));
  EXPECT_EQ(emitted.at(prefix + "wait_for_response").samples, (std::vector<double>{3000.0, 4000.0}));
  EXPECT_EQ(emitted.at(prefix + "remaining").samples, (std::vector<double>{1000.0}));
  // REQUEST is the whole span: 2 + 3 + 4 + 1 = 10 ms, or 10000 µs.
  EXPECT_EQ(emitted.at(prefix + "request").samples, (std::vector<double>{10000.0}));
  for (const auto& [name, c] : emitted) {
    EXPECT_EQ(c.labels, SYSTEM_LABELS) << name;
    EXPECT_EQ(c.target, "kelvane_common::context");
  }
  // The context emits independently of its timers.
  capture_->clear();
  // Releasing the context still emits its own REMAINING and REQUEST, separate from the timer's
  // four.
  context.reset();
  EXPECT_EQ(by_name().size(), 2u);
}

TEST_F(ContextEmission, LeafTimerWithoutMarksEmitsRemainingAndRequest) {
  {
    // A timer made directly, without a context; with 7 µs and no marks, REMAINING and REQUEST both
    // record 7.
    LeafTimer timer({"op:decode_from", "component:raw_decoder"}, "network.raw_decoder.decode_from");
    fake_->advance(7us);
  }
  auto emitted = by_name();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted.at("histogram network.raw_decoder.decode_from.remaining").samples, (std::vector<double>{7.0}));
  EXPECT_EQ(emitted.at("histogram network.raw_decoder.decode_from.request").samples, (std::vector<double>{7.0}));
}

TEST(Context, IdsAreRandomVersionFourUuids) {
  const auto uuid = ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto context = ContextFactory::new_system_context("c", "o");
    EXPECT_THAT(context->id(), uuid);
    seen.insert(context->id());
  }
  // Each of the 100 ids is distinct.
  EXPECT_EQ(seen.size(), 100u);
  // Without a recorder, releasing a context reports nothing and fails nowhere.
  ASSERT_FALSE(metrics::enabled());
  ContextFactory::new_system_context("c", "o")->metrics().add_counter("x", 1);
}

TEST(ContextConcurrency, TasksShareOneContextAndTheLastReleaseFlushes) {
  ScopedCapture capture;
  auto context = ContextFactory::new_system_context("connection", "handle_responses");
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the shared pointer, keeping the context alive while it
    // records.
    tasks.emplace_back([shared = context] {
      for (int i = 0; i < 250; ++i) {
        shared->metrics().add_counter("client.responses", 1);
        shared->metrics().add_histogram("client.sizes", 1.0);
      }
    });
  }
  // The main thread drops its reference before joining, so the last thread to finish flushes; 4 ×
  // 250 gives 1000 counts and samples.
  context.reset();
  for (auto& t : tasks) t.join();
  auto counter = capture->find(Kind::Counter, "client.responses.count");
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->counter, 1000u);
  EXPECT_EQ(capture->find(Kind::Histogram, "client.sizes.histogram")->samples.size(), 1000u);
}

}  // namespace
}  // namespace kelvane_common::context
