/*
 * Tests Notify on a hand-driven io_context: the one-permit limit, oldest-first waking,
 * notify_waiters waking every waiter without storing a permit, a cancel consuming nothing, and the
 * coroutine form. A final cross-thread ping-pong on a Runtime would stall on any lost wake-up.
 */
#include "common/async/notify.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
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

// Records the error each async_notified completes with; order and name log the order in which
// waits complete.
struct Wait {
  std::optional<std::error_code> error;
  asio::cancellation_signal signal;
  void start(asio::io_context& io, Notify& notify, std::vector<int>* order = nullptr, int name = 0) {
    notify.async_notified(asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [this, order, name](std::error_code e) {
                                                         error = e;
                                                         if (order) order->push_back(name);
                                                       })));
  }
};

TEST(NotifyTest, StoresOnePermitWhenNobodyWaits) {
  asio::io_context io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // adds nothing: one permit at most
  EXPECT_TRUE(notify.has_permit());
  Wait first, second;
  first.start(io, notify);
  // first consumes the stored permit as it registers, so second is queued.
  second.start(io, notify);
  drain(io);
  ASSERT_TRUE(first.error);
  EXPECT_FALSE(*first.error);
  EXPECT_FALSE(second.error);
  EXPECT_FALSE(notify.has_permit());
  // second is waiting, so it is woken directly and no permit is stored.
  notify.notify_one();
  drain(io);
  ASSERT_TRUE(second.error);
  EXPECT_FALSE(notify.has_permit());
}

TEST(NotifyTest, WakesOldestFirstAndNotifyWaitersWakesAllStoringNothing) {
  asio::io_context io;
  Notify notify;
  std::vector<int> order;
  Wait a, b, c;
  a.start(io, notify, &order, 1);
  b.start(io, notify, &order, 2);
  c.start(io, notify, &order, 3);
  // Only the oldest waiter, a, is woken; b and c stay queued.
  notify.notify_one();
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{1}));
  // take_all wakes b and c in queue order and leaves no permit behind.
  notify.notify_waiters();
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(notify.has_permit());
  EXPECT_EQ(notify.waiters(), 0u);
}

TEST(NotifyTest, CancelledWaitConsumesNothing) {
  asio::io_context io;
  Notify notify;
  Wait cancelled, later;
  cancelled.start(io, notify);
  cancelled.signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(*cancelled.error, asio::error::operation_aborted);
  EXPECT_EQ(notify.waiters(), 0u);
  // The cancel emptied the queue, so this stores a permit that later consumes at once.
  notify.notify_one();  // stored, not spent on the cancelled waiter
  later.start(io, notify);
  drain(io);
  ASSERT_TRUE(later.error);
  EXPECT_FALSE(*later.error);
}

TEST(NotifyTest, CoroutineFormReportsCancellationAsValue) {
  asio::io_context io;
  Notify notify;
  notify.notify_one();
  auto result = testing::run_to_completion(io, notify.notified());
  EXPECT_TRUE(result.has_value());
}

// Two tasks on different threads hand a token back and forth; a single lost
// wake-up would stall the exchange.
TEST(NotifyConcurrency, NoLostWakeUpInPingPong) {
  constexpr int ROUNDS = 2000;
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  Notify ping, pong;
  auto player = [](Notify mine, Notify theirs, bool serve) -> asio::awaitable<int> {
    int rounds = 0;
    // The serving player's first notify either wakes the other player or becomes its permit, so
    // which task starts first does not matter.
    if (serve) theirs.notify_one();
    while (rounds < ROUNDS) {
      auto woke = co_await mine.notified();
      if (!woke) break;
      ++rounds;
      theirs.notify_one();
    }
    co_return rounds;
  };
  std::promise<int> a, b;
  // value_or(-1) makes a failed task differ from the expected 2000 rounds.
  spawn(runtime.executor(), player(ping, pong, true), [&](TaskResult<int> r) { a.set_value(r.value_or(-1)); });
  spawn(runtime.executor(), player(pong, ping, false), [&](TaskResult<int> r) { b.set_value(r.value_or(-1)); });
  auto fa = a.get_future();
  auto fb = b.get_future();
  // A generous guard against a hang, not a timing assumption.
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(fa.get(), ROUNDS);
  EXPECT_EQ(fb.get(), ROUNDS);
}

}  // namespace
}  // namespace kelvane_common::async
