/*
 * Drives Notification on one io_context, with each Waiter recording how its spawned wait ended.
 * The tests check which registered waits a notification completes, that copies share one signal,
 * and that cancellation empties the queue.
 */
#include "client/delegation/notification.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <system_error>

#include "common/async/testing/run.h"

namespace tamsel_client::delegation {
namespace {

using kelvane_common::async::testing::drain;

// Awaits one registered wait on `io`; `outcome` is empty while it waits,
// then holds the error it ended with (none for a wake-up).
struct Waiter {
  std::optional<std::error_code> outcome;
  asio::cancellation_signal signal;

  void start(asio::io_context& io, NotificationWait wait) {
    // The handler first records success, then replaces it with the code of a thrown system_error,
    // so a cancelled wait ends up holding operation_aborted.
    asio::co_spawn(io, wait.wait(), asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e) {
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

TEST(NotificationTest, WakesEveryWaitRegisteredBeforeItAwaitedOrNot) {
  asio::io_context io;
  Notification notification;
  Waiter awaiting, late_awaiter;
  awaiting.start(io, notification.register_wait());
  auto registered_early = notification.register_wait();
  drain(io);
  EXPECT_FALSE(awaiting.outcome);
  // Only the spawned wait is queued; registered_early holds an epoch but is not awaited, so it is
  // not in the queue.
  EXPECT_EQ(notification.queued_waiters(), 1u);
  EXPECT_FALSE(registered_early.notified());

  notification.notify_waiters();
  EXPECT_TRUE(registered_early.notified());
  // registered_early holds epoch 0 while the shared epoch is now 1, so this wait completes as soon
  // as it runs.
  late_awaiter.start(io, registered_early);  // the notification landed before the await
  drain(io);
  ASSERT_TRUE(awaiting.outcome);
  EXPECT_FALSE(*awaiting.outcome);
  ASSERT_TRUE(late_awaiter.outcome);
  EXPECT_FALSE(*late_awaiter.outcome);
}

TEST(NotificationTest, StoresNothingForWaitsRegisteredAfterIt) {
  asio::io_context io;
  Notification notification;
  // The epoch goes from 0 to 1 with nobody registered, so the wait below captures 1 and stays
  // pending.
  notification.notify_waiters();
  Waiter waiter;
  waiter.start(io, notification.register_wait());
  drain(io);
  EXPECT_FALSE(waiter.outcome);
  Notification copy = notification;  // copies share the signal
  // The copy raises the same shared epoch to 2, which wakes the wait registered through the
  // original.
  copy.notify_waiters();
  drain(io);
  ASSERT_TRUE(waiter.outcome);
  EXPECT_FALSE(*waiter.outcome);
}

TEST(NotificationTest, CancelledWaitLeavesTheQueueAndReportsAborted) {
  asio::io_context io;
  Notification notification;
  Waiter waiter;
  waiter.start(io, notification.register_wait());
  drain(io);
  waiter.signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(waiter.outcome);
  EXPECT_EQ(*waiter.outcome, asio::error::operation_aborted);
  EXPECT_EQ(notification.queued_waiters(), 0u);
}

}  // namespace
}  // namespace tamsel_client::delegation
