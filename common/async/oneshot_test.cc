#include "common/async/oneshot.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using testing::drain;

TEST(OneshotTest, DeliversTheValueToAWaitingReceiver) {
  asio::io_context io;
  auto [sender, receiver] = make_oneshot<std::string>();
  std::optional<Result<std::string, std::error_code>> outcome;
  receiver.async_receive(asio::bind_executor(io, [&](Result<std::string, std::error_code> r) { outcome = std::move(r); }));
  drain(io);
  EXPECT_FALSE(outcome);
  ASSERT_TRUE(sender.send("ready").has_value());
  drain(io);
  EXPECT_EQ(outcome->value(), "ready");
}

TEST(OneshotTest, DroppedSenderClosesAndDroppedReceiverRefusesTheValue) {
  asio::io_context io;
  {
    auto [sender, receiver] = make_oneshot<int>();
    EXPECT_EQ(receiver.try_receive().error(), make_error_code(Errc::empty));
    { auto drop = std::move(sender); }
    auto outcome = testing::run_to_completion(io, receiver.receive());
    EXPECT_EQ(outcome.error(), make_error_code(Errc::sender_dropped));
    EXPECT_EQ(outcome.error().message(), "oneshot sender dropped");
  }
  {
    auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
    { auto drop = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    auto refused = sender.send(std::make_unique<int>(3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(*refused.error(), 3);
  }
}

TEST(OneshotTest, CancelledReceiveCanBeRetriedAndTheValueStays) {
  asio::io_context io;
  auto [sender, receiver] = make_oneshot<int>();
  std::optional<Result<int, std::error_code>> outcome;
  asio::cancellation_signal signal;
  receiver.async_receive(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](Result<int, std::error_code> r) { outcome = std::move(r); })));
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(outcome->error(), asio::error::operation_aborted);
  ASSERT_TRUE(sender.send(9).has_value());
  EXPECT_EQ(testing::run_to_completion(io, receiver.receive()).value(), 9);
}

// On a thread running the receiver's context, send_here resumes the waiter
// before it returns; from elsewhere the waiter is queued as with send.
TEST(OneshotTest, SendHereResumesAWaiterOnItsContextAtOnceAndQueuesItFromElsewhere) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  {
    auto [sender, receiver] = make_oneshot<int>();
    std::optional<Result<int, std::error_code>> outcome;
    receiver.async_receive(asio::bind_executor(strand, [&](Result<int, std::error_code> r) { outcome = std::move(r); }));
    drain(io);
    bool resumed_inside = false;
    asio::post(io, [&, sender = std::move(sender)]() mutable {
      ASSERT_TRUE(sender.send_here(4).has_value());
      resumed_inside = outcome.has_value();
    });
    drain(io);
    EXPECT_TRUE(resumed_inside);
    EXPECT_EQ(outcome->value(), 4);
  }
  {
    auto [sender, receiver] = make_oneshot<int>();
    std::optional<Result<int, std::error_code>> outcome;
    receiver.async_receive(asio::bind_executor(strand, [&](Result<int, std::error_code> r) { outcome = std::move(r); }));
    drain(io);
    ASSERT_TRUE(sender.send_here(5).has_value());
    EXPECT_FALSE(outcome);
    drain(io);
    EXPECT_EQ(outcome->value(), 5);
  }
  {
    // No receiver waiting yet: the value waits for it.
    auto [sender, receiver] = make_oneshot<int>();
    ASSERT_TRUE(sender.send_here(6).has_value());
    EXPECT_EQ(testing::run_to_completion(io, receiver.receive()).value(), 6);
  }
}

// Tasks on their own strands answer each other's oneshots with send_here
// from worker threads, so waiters resume nested inside other tasks while
// further answers cross threads: every value arrives exactly once.
TEST(OneshotConcurrency, SendHereBetweenTasksDeliversEveryValueOnce) {
  constexpr int CHAINS = 8;
  constexpr int ROUNDS = 500;
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  // A chain passes a counter through ROUNDS hops; each hop is one oneshot,
  // answered by a task that was itself resumed by the hop before. A hop
  // requeues itself before it answers, so that the nesting stays one deep
  // and the chains cross threads.
  auto hop = [](OneshotReceiver<int> in, OneshotSender<int> out) -> asio::awaitable<void> {
    auto value = co_await in.receive();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (value) (void)out.send_here(*value + 1);
  };
  std::atomic<int> finished{0};
  std::vector<std::promise<int>> ends(CHAINS);
  for (int chain = 0; chain < CHAINS; ++chain) {
    auto [first_sender, first_receiver] = make_oneshot<int>();
    OneshotReceiver<int> previous = std::move(first_receiver);
    for (int round = 0; round < ROUNDS; ++round) {
      auto [sender, receiver] = make_oneshot<int>();
      spawn(runtime.executor(), hop(std::move(previous), std::move(sender)));
      previous = std::move(receiver);
    }
    auto last = [](OneshotReceiver<int> in) -> asio::awaitable<int> {
      auto value = co_await in.receive();
      co_return value ? *value : -1;
    };
    spawn(runtime.executor(), last(std::move(previous)), [&, chain](TaskResult<int> r) {
      finished.fetch_add(1);
      ends[chain].set_value(r.value_or(-2));
    });
    asio::post(runtime.executor(), [sender = std::make_shared<OneshotSender<int>>(std::move(first_sender))] {
      (void)sender->send_here(0);
    });
  }
  for (int chain = 0; chain < CHAINS; ++chain) {
    auto end = ends[chain].get_future();
    // A generous guard against a hang, not a timing assumption.
    ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(end.get(), ROUNDS);
  }
  EXPECT_EQ(finished.load(), CHAINS);
}

}  // namespace
}  // namespace kelvane_common::async
