/*
 * Tests the leaderless flag from the receiver's side. A coroutine on an io_context counts each
 * change it wakes for and records the value it then sees, while a log capture counts the
 * first-time line. One test enables the same flag twice on one thread; the other races eight
 * threads, each holding a copy of the sender. Both expect one change, one log line, and a closed
 * receiver once every sender has been destroyed at the end of the inner scope.
 */
#include "client/leaderless/leaderless.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <barrier>
#include <optional>
#include <thread>
#include <vector>

#include "common/async/testing/run.h"
#include "common/log/log.h"

namespace tamsel_client::leaderless {
namespace {

constexpr std::string_view FIRST_TIME = "Leaderless enabled for first time";

// Counts the changes a receiver sees until the flag's last sender is gone.
struct ChangeCounter {
  explicit ChangeCounter(asio::io_context& io, LeaderlessReceiver receiver) {
    asio::co_spawn(
        io,
        [this, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
          // The loop ends when changed() gives an empty result, which happens once the last sender
          // is gone, so `closed` is only set after the flag's scope has ended.
          while ((co_await rx.changed()).has_value()) {
            ++changes;
            last_value = rx.borrow();
          }
          closed = true;
        },
        asio::detached);
  }
  int changes = 0;
  std::optional<bool> last_value;
  bool closed = false;
};

TEST(Leaderless, EnablingTwiceChangesTheFlagOnce) {
  kelvane_common::log::Capture capture;
  asio::io_context io;
  std::optional<ChangeCounter> counter;
  {
    // The flag lives in this inner scope so that leaving the scope destroys the last sender and
    // lets the counter's loop finish.
    auto [flag, receiver] = make_leaderless_flag();
    EXPECT_FALSE(receiver.borrow());
    counter.emplace(io, receiver);
    kelvane_common::async::testing::drain(io);  // the counter now waits

    enable_leaderless_if_disabled(flag);
    kelvane_common::async::testing::drain(io);  // a waiting receiver is woken
    EXPECT_EQ(counter->changes, 1);
    EXPECT_EQ(counter->last_value, true);
    // borrow_and_update marks the current version as seen, so has_changed below can only report a
    // version sent by the second call.
    EXPECT_TRUE(receiver.borrow_and_update());

    enable_leaderless_if_disabled(flag);
    kelvane_common::async::testing::drain(io);
    EXPECT_FALSE(receiver.has_changed());
  }
  kelvane_common::async::testing::drain(io);
  EXPECT_TRUE(counter->closed);
  EXPECT_EQ(counter->changes, 1);
  // There is exactly one record in total because the second call, finding the flag on, logs
  // nothing.
  EXPECT_EQ(capture.count_containing(FIRST_TIME), 1u);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kelvane_common::log::Level::Debug);
  EXPECT_EQ(records[0].target, "tamsel_client::leaderless");
}

// The one first-time line shows the one switch: the line is written exactly
// when the flag is sent.
TEST(LeaderlessConcurrency, EightRacingThreadsEnableOnce) {
  constexpr int THREADS = 8;
  kelvane_common::log::Capture capture;
  asio::io_context io;
  std::optional<ChangeCounter> counter;
  {
    auto [flag, receiver] = make_leaderless_flag();
    counter.emplace(io, receiver);
    kelvane_common::async::testing::drain(io);
    // The barrier releases all eight threads together so that their calls overlap; each lambda
    // captures its own copy of the sender.
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&start, copy = flag]() mutable {
        start.arrive_and_wait();
        enable_leaderless_if_disabled(copy);
      });
    }
    for (auto& t : threads) t.join();
  }
  kelvane_common::async::testing::drain(io);
  EXPECT_TRUE(counter->closed);
  EXPECT_EQ(counter->changes, 1);
  EXPECT_EQ(counter->last_value, true);
  // The counter runs only inside drain, after every thread has finished, so it may see a single
  // change even if several sends happened; the single first-time line is what shows that only one
  // switch took place.
  EXPECT_EQ(capture.count_containing(FIRST_TIME), 1u);
}

}  // namespace
}  // namespace tamsel_client::leaderless
