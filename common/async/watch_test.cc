/*
 * Tests the watch channel: a receiver's wait completes once per unseen version, and each receiver,
 * subscriber and copy tracks its own seen version. The channel closes only when every sender is
 * gone, and a wait reports a change the receiver has not yet seen before it reports watch_closed.
 * A cancelled wait ends with operation_aborted, while another waiter still completes on close. A
 * coroutine on a multi-threaded runtime, reading until close, ends with the last value sent.
 */
#include "common/async/watch.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using testing::drain;

TEST(WatchTest, ChangedWakesOnSendAndMarksTheVersionSeen) {
  asio::io_context io;
  auto [sender, receiver] = make_watch<bool>(false);
  std::optional<Result<void, std::error_code>> changed;
  // The handler is bound to `io`, so it can only run inside `drain`; the check on the next lines
  // shows no completion before any send.
  receiver.async_changed(asio::bind_executor(io, [&](Result<void, std::error_code> r) { changed = r; }));
  drain(io);
  EXPECT_FALSE(changed);
  sender.send(true);
  drain(io);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->has_value());
  // The completed wait has already marked the new version seen, so nothing is left pending.
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_TRUE(receiver.borrow());

  // A later subscriber starts at the current version; a copy keeps its own.
  auto late = sender.subscribe();
  EXPECT_FALSE(late.has_changed());
  sender.send(false);
  // The copy is taken after the send, so it and `receiver` both have version false unseen; the
  // copy's wait marks only its own.
  auto copy = receiver;
  EXPECT_TRUE(testing::run_to_completion(io, copy.changed()).has_value());
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_FALSE(receiver.borrow_and_update());
  EXPECT_FALSE(receiver.has_changed());
}

TEST(WatchTest, ClosesWhenAllSendersAreGoneAfterReportingUnseenChange) {
  asio::io_context io;
  auto [sender, receiver] = make_watch<int>(0);
  auto second = sender;
  // Two senders exist, so dropping one must not close the channel.
  sender.send(1);
  { auto drop = std::move(sender); }
  EXPECT_FALSE(receiver.is_closed());
  { auto drop = std::move(second); }
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_TRUE(testing::run_to_completion(io, receiver.changed()).has_value());  // the unseen 1
  // The unseen 1 was consumed by the wait above, so this second wait can only report the close.
  auto closed = testing::run_to_completion(io, receiver.changed());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), make_error_code(Errc::watch_closed));
  // Closing keeps the last value readable.
  EXPECT_EQ(receiver.borrow(), 1);
}

TEST(WatchTest, WaitingReceiverWakesWithClosedAndCancelledWaitLeaves) {
  asio::io_context io;
  auto [sender, receiver] = make_watch<int>(0);
  std::optional<Result<void, std::error_code>> cancelled, closed;
  asio::cancellation_signal signal;
  auto other = sender.subscribe();
  other.async_changed(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](Result<void, std::error_code> r) { cancelled = r; })));
  receiver.async_changed(asio::bind_executor(io, [&](Result<void, std::error_code> r) { closed = r; }));
  // Only `other`'s wait is bound to this slot, so `receiver`'s wait stays pending until the sender
  // goes.
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(cancelled->error(), asio::error::operation_aborted);
  { auto drop = std::move(sender); }
  drain(io);
  EXPECT_EQ(closed->error(), make_error_code(Errc::watch_closed));
}

TEST(WatchConcurrency, ReceiverEventuallySeesTheLastValue) {
  // With 3 worker threads the sends below race the reading coroutine, so it may see only some of
  // the 1000 values.
  Runtime runtime(RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
  auto [sender, receiver] = make_watch<int>(0);
  std::promise<int> last;
  spawn(runtime.executor(),
        [](WatchReceiver<int> receiver) -> asio::awaitable<int> {
          int value = 0;
          while ((co_await receiver.changed()).has_value()) value = receiver.borrow_and_update();
          co_return value;
        }(receiver),
        [&](TaskResult<int> r) { last.set_value(r.value_or(-1)); });
  for (int i = 1; i <= 1000; ++i) sender.send(i);
  { auto drop = std::move(sender); }
  auto future = last.get_future();
  // The 60 s bound turns a lost wakeup into a test failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get(), 1000);
}

}  // namespace
}  // namespace kelvane_common::async
