/*
 * Checks that a notification wakes only handles made before its signal: a signal with no live
 * handle is dropped, a handle already waiting is woken, and a handle made before the signal but
 * awaited after it completes at once.
 */
#include "client/cache/engine/notification.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/testing/run.h"

namespace tamsel_client::cache::engine {
namespace {

using kelvane_common::async::testing::drain;

TEST(CacheNotification, WakesHandlesMadeBeforeTheSignalOnly) {
  asio::io_context io;
  Notification notification;
  notification.notify_waiters();  // nobody holds a handle: not remembered

  auto early = notification.notified();
  EXPECT_FALSE(early.is_signalled());
  bool woken = false;
  asio::co_spawn(io, early.wait(), [&](std::exception_ptr e) { woken = !e; });
  drain(io);
  EXPECT_FALSE(woken);

  auto made_before_but_not_awaited = notification.notified();
  notification.notify_waiters();
  drain(io);
  EXPECT_TRUE(woken);
  // A handle awaited only after the signal completes at once.
  bool late_woken = false;
  asio::co_spawn(io, made_before_but_not_awaited.wait(), [&](std::exception_ptr e) { late_woken = !e; });
  drain(io);
  EXPECT_TRUE(late_woken);

  auto after = notification.notified();
  EXPECT_FALSE(after.is_signalled());
  // Three handles are still alive. The finished waits do not count, since only live Notified
  // objects hold the count.
  EXPECT_EQ(notification.handles(), 3u);
}

}  // namespace
}  // namespace tamsel_client::cache::engine
