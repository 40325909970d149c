/*
 * Tests the broadcast channel: lag reporting with the missed count, delivery to every receiver,
 * draining before Closed, and cancellation. It also covers sending with no receivers, and a
 * multi-threaded run checking that each receiver sees messages in order, skipping only across
 * reported lags.
 */
#include "common/async/broadcast.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using testing::drain;
using Kind = BroadcastError::Kind;

TEST(BroadcastTest, SlowReceiverGetsLagWithTheMissedCountThenTheOldestKept) {
  asio::io_context io;
  auto [sender, slow] = make_broadcast<int>(16);
  auto fast = sender.subscribe();
  // After 20 sends into a capacity of 16, messages 0 to 3 are evicted and the kept messages start
  // at sequence 4.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(sender.send(i).value(), 2u);
  // slow still stands at 0, below the first kept sequence of 4, so it gets Lagged with 4 missed
  // and moves to 4.
  auto lag = testing::run_to_completion(io, slow.receive());
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (BroadcastError{Kind::Lagged, 4}));
  EXPECT_EQ(lag.error().message(), "receiver lagged behind by 4 messages");
  for (int i = 4; i < 20; ++i) EXPECT_EQ(testing::run_to_completion(io, slow.receive()).value(), i);
  // slow's next equals the channel's next of 20 and the sender is alive, so try_receive returns
  // nullopt.
  EXPECT_FALSE(slow.try_receive().has_value());
  (void)fast;
}

TEST(BroadcastTest, EveryReceiverSeesEachMessageAndDrainsBeforeClosed) {
  asio::io_context io;
  auto [sender, first] = make_broadcast<std::string>(4);
  auto second = sender.subscribe();
  std::optional<Result<std::string, BroadcastError>> waiting;
  second.async_receive(asio::bind_executor(io, [&](Result<std::string, BroadcastError> r) { waiting = std::move(r); }));
  drain(io);
  EXPECT_FALSE(waiting);
  ASSERT_TRUE(sender.send("x").has_value());
  drain(io);
  EXPECT_EQ(waiting->value(), "x");
  { auto drop = std::move(sender); }
  // first never received "x", so it drains that message before it sees Closed.
  EXPECT_EQ(testing::run_to_completion(io, first.receive()).value(), "x");
  EXPECT_EQ(testing::run_to_completion(io, first.receive()).error().kind, Kind::Closed);
  EXPECT_EQ(testing::run_to_completion(io, second.receive()).error().kind, Kind::Closed);
}

TEST(BroadcastTest, CancelledReceiveAndNoReceivers) {
  asio::io_context io;
  auto [sender, receiver] = make_broadcast<int>(2);
  std::optional<Result<int, BroadcastError>> outcome;
  asio::cancellation_signal signal;
  receiver.async_receive(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](Result<int, BroadcastError> r) { outcome = std::move(r); })));
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(outcome->error().kind, Kind::Cancelled);
  ASSERT_TRUE(sender.send(1).has_value());
  // The cancelled receive took nothing and left next_ unchanged, so the next receive gets message
  // 1.
  EXPECT_EQ(testing::run_to_completion(io, receiver.receive()).value(), 1);  // nothing skipped
  { auto drop = std::move(receiver); }
  EXPECT_EQ(sender.send(2).error(), make_error_code(Errc::no_receivers));
}

TEST(BroadcastConcurrency, ReceiversSeeInOrderOrLagButNeverOutOfOrder) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  // A capacity of 16 against 2000 quick sends lets receivers fall behind and lag.
  auto [sender, receiver] = make_broadcast<int>(16);
  std::vector<std::promise<bool>> results(3);
  for (auto& result : results) {
    // Each task gets its own receiver copy at sequence 0, made before the original is dropped.
    spawn(runtime.executor(),
          [](BroadcastReceiver<int> receiver) -> asio::awaitable<bool> {
            int expected = 0;
            for (;;) {
              auto message = co_await receiver.receive();
              if (!message) {
                if (message.error().kind == Kind::Closed) co_return true;
                // On Lagged, expected skips ahead by the missed count, matching the receiver's
                // jump to the oldest kept message.
                expected += static_cast<int>(message.error().missed);
                continue;
              }
              if (*message != expected) co_return false;
              ++expected;
            }
          }(receiver),
          [&result](TaskResult<bool> r) { result.set_value(r.value_or(false)); });
  }
  { auto drop = std::move(receiver); }
  for (int i = 0; i < 2000; ++i) (void)sender.send(i);
  { auto drop = std::move(sender); }
  for (auto& result : results) {
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(future.get());
  }
}

}  // namespace
}  // namespace kelvane_common::async
