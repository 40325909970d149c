#include "common/async/notification.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <system_error>

#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using testing::drain;

// Awaits one handle on `io`; `outcome` is empty while it waits, then holds
// the error it ended with (none for a wake-up).
struct Waiter {
  std::optional<std::error_code> outcome;
  asio::cancellation_signal signal;

  void start(asio::io_context& io, const Notified& handle) {
    asio::co_spawn(io, handle.wait(), asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e) {
                     outcome = std::error_code{};
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::system_error& error) {
                       outcome = error.code();
                     }
                   }));
  }
};

TEST(NotificationTest, WakesHandlesMadeBeforeTheSignalAwaitedOrNot) {
  asio::io_context io;
  Notification notification;
  notification.notify_waiters();  // nobody holds a handle: not remembered

  Waiter awaiting, late_awaiter;
  auto early = notification.notified();
  EXPECT_FALSE(early.is_signalled());
  awaiting.start(io, early);
  auto made_before_but_not_awaited = notification.notified();
  drain(io);
  EXPECT_FALSE(awaiting.outcome);
  EXPECT_EQ(notification.queued_waiters(), 1u);

  notification.notify_waiters();
  EXPECT_TRUE(made_before_but_not_awaited.is_signalled());
  late_awaiter.start(io, made_before_but_not_awaited);  // the signal landed before the await
  drain(io);
  ASSERT_TRUE(awaiting.outcome);
  EXPECT_FALSE(*awaiting.outcome);
  ASSERT_TRUE(late_awaiter.outcome);
  EXPECT_FALSE(*late_awaiter.outcome);

  auto after = notification.notified();
  EXPECT_FALSE(after.is_signalled());
  auto copy = after;  // a copy is a handle of its own, at the same epoch
  EXPECT_EQ(notification.handles(), 4u);
}

TEST(NotificationTest, CopiesShareTheSignalAndAPendingWaitOutlivesItsHandle) {
  asio::io_context io;
  Notification notification;
  Waiter waiter;
  waiter.start(io, notification.notified());  // the handle itself is dropped at once
  drain(io);
  EXPECT_FALSE(waiter.outcome);
  Notification copy = notification;
  EXPECT_TRUE(copy == notification);
  copy.notify_waiters();
  drain(io);
  ASSERT_TRUE(waiter.outcome);
  EXPECT_FALSE(*waiter.outcome);
}

TEST(NotificationTest, CancelledWaitLeavesTheQueueAndReportsAborted) {
  asio::io_context io;
  Notification notification;
  Waiter waiter;
  waiter.start(io, notification.notified());
  drain(io);
  waiter.signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(waiter.outcome);
  EXPECT_EQ(*waiter.outcome, asio::error::operation_aborted);
  EXPECT_EQ(notification.queued_waiters(), 0u);
}

}  // namespace
}  // namespace kelvane_common::async
