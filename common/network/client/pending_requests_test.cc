/*
 * Exercises the pending-request table through the steps the submitter follows: take a window
 * permit, add the entry with a oneshot responder, then raise the gauge. A receiver is kept per id,
 * so answers can be read back without waiting. A captured metrics recorder exposes the gauge, and
 * a fake clock drives the deadlines. The tests cover removal, the earliest deadline, time-out
 * sweeps and the full tear-down, and they check that the gauge and the permits balance after mixed
 * sequences.
 */
#include "common/network/client/pending_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"

namespace kelvane_common::network::client {
namespace {

using namespace std::chrono_literals;

class PendingRequestsTest : public ::testing::Test {
 protected:
  // Adds request `id` expiring `in` from now, as the submitter does; keeps
  // its receiver unless `drop_receiver`.
  void add(std::uint64_t id, time::Duration in, bool drop_receiver = false) {
    // value() unwraps the Result, and the optional holds the permit; a full window would fail the
    // assertion below.
    auto permit = window.try_acquire().value();
    ASSERT_TRUE(permit.has_value());
    auto [sender, receiver] = async::make_oneshot<PendingAnswer>();
    (void)table.add(PendingRequest{NetworkRequestId{id}, std::move(*permit), std::move(sender),
                             context::Deadline(time::now() + in), time::now()});
    PendingRequests::raise_gauge();
    // Dropping the receiver models a waiter that has gone away. Its entry is still answered and
    // still gives back its permit.
    if (!drop_receiver) receivers.emplace(id, std::move(receiver));
  }

  // The answer request `id` received, if any.
  std::optional<std::string> answer(std::uint64_t id) {
    auto found = receivers.find(id);
    if (found == receivers.end()) return std::nullopt;
    auto value = found->second.try_receive();
    if (!value) return std::nullopt;
    // Success and error answers both become their debug text, so tests compare strings. Gives
    // nothing when no answer has arrived yet or the receiver was dropped.
    return *value ? (*value)->debug_text() : value->error().debug_text();
  }

  double gauge() {
    auto captured = capture->find(metrics::Kind::Gauge, "client.network.pending_requests");
    // Zero when the gauge was never touched.
    return captured ? captured->gauge : 0.0;
  }

  time::ScopedFakeClock clock;
  metrics::testing::ScopedCapture capture;
  // 100 permits; each added entry holds one until its PendingRequest is destroyed.
  RequestWindow window{100};
  PendingRequests table;
  std::map<std::uint64_t, async::OneshotReceiver<PendingAnswer>> receivers;
};

TEST_F(PendingRequestsTest, RemoveAndTheEarliestDeadline) {
  EXPECT_FALSE(table.get_sleep_until().has_value());
  add(1, 30s);
  add(2, 10s);
  add(3, 20s);
  // The earliest of 30s, 10s and 20s.
  EXPECT_EQ(table.get_sleep_until(), time::now() + 10s);
  EXPECT_EQ(gauge(), 3.0);

  auto removed = table.remove(NetworkRequestId{2});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->request_id, NetworkRequestId{2});
  EXPECT_EQ(table.get_sleep_until(), time::now() + 20s);
  // The second remove finds nothing and does not lower the gauge again.
  EXPECT_FALSE(table.remove(NetworkRequestId{2}).has_value());
  EXPECT_EQ(gauge(), 2.0);
  // 97 free: ids 1 and 3 are in the table, and the removed entry is still held by `removed`.
  // Destroying it gives its permit back.
  EXPECT_EQ(window.available_permits(), 97u);
  removed.reset();
  EXPECT_EQ(window.available_permits(), 98u);
}

// A deadline equal to the clock reading counts as passed; the rest wait.
TEST_F(PendingRequestsTest, TimeoutRequestsFailsDeadlinesAtOrBeforeNow) {
  add(1, 10s);
  add(2, 5s);
  add(3, 5s, /*drop_receiver=*/true);
  add(4, 6s);
  EXPECT_EQ(table.timeout_requests(), 0u);
  EXPECT_EQ(gauge(), 4.0);

  // After 5s, ids 2 and 3 are due exactly at the clock reading. Id 4, due at 6s, and id 1, due at
  // 10s, stay pending.
  clock->advance(5s);
  log::Capture logs;
  EXPECT_EQ(table.timeout_requests(), 2u);
  EXPECT_EQ(answer(2), "TimedOut(NetworkRequestId(2))");
  EXPECT_EQ(answer(1), std::nullopt);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(gauge(), 2.0);
  // The dropped waiter lost its answer; its permit came back all the same.
  EXPECT_EQ(window.available_permits(), 98u);
  // Expired ids appear in insertion order, because the sweep walks requests_ by index.
  EXPECT_TRUE(logs.contains("Client network timed out 2/4 requests: [NetworkRequestId(2), NetworkRequestId(3)]"));
}

TEST_F(PendingRequestsTest, TimeoutAllAndTimeoutRequest) {
  // An empty tear-down returns 0 and never touches the gauge.
  EXPECT_EQ(table.timeout_all(), 0u);
  EXPECT_EQ(gauge(), 0.0);
  add(1, 10s);
  add(2, 10s);
  add(3, 10s);
  table.timeout_request(NetworkRequestId{2});
  // The second call finds nothing, so id 2 is answered once and the gauge drops by one.
  table.timeout_request(NetworkRequestId{2});
  EXPECT_EQ(answer(2), "TimedOut(NetworkRequestId(2))");
  EXPECT_EQ(gauge(), 2.0);
  EXPECT_EQ(table.timeout_all(), 2u);
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.get_sleep_until().has_value());
  EXPECT_EQ(answer(1), "TimedOut(NetworkRequestId(1))");
  EXPECT_EQ(answer(3), "TimedOut(NetworkRequestId(3))");
  // All three entries' permits are back.
  EXPECT_EQ(window.available_permits(), 100u);
  // The table works on after being emptied.
  add(4, 1s);
  EXPECT_TRUE(table.contains(NetworkRequestId{4}));
  EXPECT_EQ(gauge(), 1.0);
}

TEST_F(PendingRequestsTest, TheGaugeReturnsToZeroAfterMixedSequences) {
  std::uint64_t id = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5; ++i) {
      ++id;
      // Deadlines are 1 to 4 seconds, and every third receiver is dropped. Each round therefore
      // mixes entries that are due, entries still pending and answers that are lost.
      add(id, std::chrono::seconds(1 + (id % 4)), id % 3 == 0);
    }
    (void)table.remove(NetworkRequestId{id - 1});
    table.timeout_request(NetworkRequestId{id - 2});
    table.timeout_request(NetworkRequestId{id - 2});
    (void)table.remove(NetworkRequestId{12345});
    clock->advance(2s);
    table.timeout_requests();
    // Every fourth round empties the table completely.
    if (round % 4 == 3) table.timeout_all();
  }
  table.timeout_all();
  // Whatever path ended each entry, the gauge and the permits must balance.
  EXPECT_EQ(gauge(), 0.0);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(window.available_permits(), 100u);
}

}  // namespace
}  // namespace kelvane_common::network::client
