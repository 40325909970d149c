/*
 * Runs race_deadline and race_notify on an io_context, using the fake clock where a deadline is
 * involved, in three cases: the deadline beats a channel receive, a semaphore acquire beats the
 * deadline, and a notification given beforehand beats an acquire on an empty semaphore. Each case
 * checks the loser's result and that nothing is left behind: no pending timer, no waiter, no lost
 * message or permit.
 */
#include "common/async/race.h"

#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include "common/async/channel.h"
#include "common/async/semaphore.h"
#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using namespace std::chrono_literals;
using testing::drain;

TEST(RaceTest, DeadlineWinsOnTheFakeClockAndTheLoserIsCancelled) {
  time::ScopedFakeClock clock;
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>();
  bool done = false;
  asio::co_spawn(
      io,
      [](Receiver<int> receiver) -> asio::awaitable<bool> {
        // The channel is empty, so only the 10s deadline can end this race; the receive loses and
        // must report operation_aborted.
        auto raced = co_await race_deadline(time::now() + 10s, receiver.async_receive(asio::experimental::deferred));
        auto& [sleep_error] = raced.a;
        auto& [message] = raced.b;
        co_return raced.a_first() && !sleep_error && message.error() == asio::error::operation_aborted;
      }(receiver),
      [&](std::exception_ptr, bool ok) { done = ok; });
  drain(io);
  EXPECT_FALSE(done);
  // Advancing the fake clock by exactly the 10s fires the sleep. The drain before it left the race
  // waiting because no time had passed.
  clock->advance(10s);
  drain(io);
  EXPECT_TRUE(done);
  EXPECT_EQ(clock->pending_timers(), 0u);
  // The cancelled receive took nothing, so a message sent afterwards is still there for
  // try_receive.
  ASSERT_TRUE(sender.send(1).has_value());  // not swallowed by the cancelled receive
  EXPECT_EQ(receiver.try_receive().value(), 1);
}

TEST(RaceTest, OperationWinsAndTheSleepLeavesNoTimer) {
  time::ScopedFakeClock clock;
  asio::io_context io;
  Semaphore semaphore(1);
  auto outcome = testing::run_to_completion(
      io, [](Semaphore semaphore) -> asio::awaitable<std::size_t> {
        auto raced = co_await race_deadline(time::now() + 10s, semaphore.async_acquire(1, asio::experimental::deferred));
        auto& [sleep_error] = raced.a;
        auto& [error, permit] = raced.b;
        // With one free permit the acquire completes at once. The sleep loses and so must end with
        // operation_aborted rather than fire.
        if (raced.a_first() || sleep_error != asio::error::operation_aborted || error) co_return 0;
        co_return permit.count();
      }(semaphore));
  EXPECT_EQ(outcome, 1u);
  EXPECT_EQ(clock->pending_timers(), 0u);
  // The permit taken in the race goes back when the coroutine's result is dropped, so the count
  // returns to 1.
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(RaceTest, NotifyAsCancellationSignal) {
  asio::io_context io;
  Notify stop;
  stop.notify_one();
  Semaphore empty(0);
  auto stopped = testing::run_to_completion(io, [](Notify stop, Semaphore empty) -> asio::awaitable<bool> {
    auto raced = co_await race_notify(stop, empty.async_acquire(1, asio::experimental::deferred));
    // The empty semaphore never grants, so only the notification can finish first.
    co_return raced.a_first() && std::get<0>(raced.b) == asio::error::operation_aborted;
  }(stop, empty));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(empty.waiters(), 0u);
}

}  // namespace
}  // namespace kelvane_common::async
