/*
 * Checks the channel's visible rules: queued messages drain before closed is reported, waiting
 * receivers are served in start order, a cancel after hand-over keeps the message, a failed send
 * returns the message, and several threads see each message once. The single-thread tests drive an
 * io_context by hand with drain or run_to_completion, so each outcome can be checked between
 * steps. The concurrency test runs on a Runtime with worker threads and waits for the end through
 * a promise with a timeout.
 */
#include "common/async/channel.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using testing::drain;

// Starts one async_receive whose handler runs on io and stores the outcome; outcome stays empty
// while the receive waits, and signal cancels only this receive. The handler captures this, so a
// Receive must outlive the work on io.
template <typename T>
struct Receive {
  std::optional<Result<T, std::error_code>> outcome;
  asio::cancellation_signal signal;
  void start(asio::io_context& io, Receiver<T>& receiver) {
    receiver.async_receive(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(io, [this](Result<T, std::error_code> r) { outcome = std::move(r); })));
  }
};

TEST(ChannelTest, ReceiversDrainWhatWasQueuedThenSeeClosedWhenTheLastSenderGoes) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>();
  auto copy = std::make_optional(sender);
  ASSERT_TRUE(sender.send("a").has_value());
  ASSERT_TRUE(copy->send("b").has_value());
  { auto drop = std::move(sender); }
  EXPECT_EQ(testing::run_to_completion(io, receiver.receive()).value(), "a");
  // Senders go to 0 here, yet "b" still arrives, and only the next receive sees channel_closed.
  copy.reset();  // the last sender
  EXPECT_EQ(testing::run_to_completion(io, receiver.receive()).value(), "b");
  auto closed = testing::run_to_completion(io, receiver.receive());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), make_error_code(Errc::channel_closed));
  EXPECT_EQ(closed.error().message(), "channel closed");
}

TEST(ChannelTest, WaitingReceiversAreServedInOrderAndFailWhenTheLastSenderGoes) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>();
  // Both receiver copies share one waiter list, so service follows start order across handles:
  // first gets 1, second gets 2.
  auto second_receiver = receiver;
  Receive<int> first, second, third;
  first.start(io, receiver);
  second.start(io, second_receiver);
  third.start(io, receiver);
  ASSERT_TRUE(sender.send(1).has_value());
  ASSERT_TRUE(sender.send(2).has_value());
  // Completions are dispatched through io, so outcomes appear only after draining it.
  drain(io);
  EXPECT_EQ(first.outcome->value(), 1);
  EXPECT_EQ(second.outcome->value(), 2);
  EXPECT_FALSE(third.outcome);
  { auto last = std::move(sender); }
  drain(io);
  ASSERT_TRUE(third.outcome);
  EXPECT_EQ(third.outcome->error(), make_error_code(Errc::channel_closed));
}

TEST(ChannelTest, CancelledReceiveLosesNoMessage) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>();
  Receive<int> cancelled, handed_over;
  cancelled.start(io, receiver);
  // Cancelled while still queued: the receive leaves the waiter list and completes with
  // operation_aborted.
  cancelled.signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(cancelled.outcome->error(), asio::error::operation_aborted);

  // Handed over, then cancelled before it resumed: the message is reported.
  handed_over.start(io, receiver);
  // send removes handed_over from the waiter list and completes it with 7, so the cancel that
  // follows finds it no longer queued and changes nothing.
  ASSERT_TRUE(sender.send(7).has_value());
  handed_over.signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(handed_over.outcome->value(), 7);
  // The 7 was not put back in the queue; the result is empty rather than channel_closed because a
  // sender is still alive.
  EXPECT_EQ(receiver.try_receive().error(), make_error_code(Errc::empty));
}

TEST(ChannelTest, SendFailsWithTheMessageWhenClosedOrWithoutReceivers) {
  auto [sender, receiver] = make_channel<std::string>();
  // A receiver-side close sets closed, so send fails and hands back "kept".
  receiver.close();
  EXPECT_EQ(sender.send("kept").error(), "kept");
  auto [lonely_sender, gone] = make_channel<int>();
  { auto drop = std::move(gone); }
  // Receivers are at 0, so is_closed reports true although close was never called.
  EXPECT_TRUE(lonely_sender.is_closed());
  EXPECT_EQ(lonely_sender.send(5).error(), 5);
}

// Several producers on several threads, several consumers: every message
// arrives exactly once and the consumers end when the last producer is gone.
TEST(ChannelConcurrency, EveryMessageOnceAndCloseWithTheLastSender) {
  constexpr int PRODUCERS = 4;
  constexpr int PER_PRODUCER = 500;
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  auto [sender, receiver] = make_channel<int>();
  std::mutex mutex;
  std::multiset<int> received;
  std::atomic<int> closed_seen{0};
  TaskSet tasks(runtime.executor());
  // Each consumer holds its own Receiver copy and loops until a receive fails; only channel_closed
  // counts toward closed_seen, so any other error leaves the count under 3.
  for (int c = 0; c < 3; ++c) {
    tasks.spawn([](Receiver<int> receiver, std::mutex& mutex, std::multiset<int>& received,
                   std::atomic<int>& closed_seen) -> asio::awaitable<void> {
      for (;;) {
        auto message = co_await receiver.receive();
        if (!message) {
          if (message.error() == make_error_code(Errc::channel_closed)) ++closed_seen;
          co_return;
        }
        std::lock_guard lock(mutex);
        received.insert(*message);
      }
    }(receiver, mutex, received, closed_seen));
  }
  for (int p = 0; p < PRODUCERS; ++p) {
    // Each producer keeps a Sender copy in its frame, so the channel closes only after all four
    // producers finish and the local sender below is gone.
    tasks.spawn([](Sender<int> sender, int p) -> asio::awaitable<void> {
      for (int i = 0; i < PER_PRODUCER; ++i) {
        (void)sender.send(p * PER_PRODUCER + i);
        // Yields at i = 0, 50, ..., 450, ten times per producer, so consumers can interleave.
        if (i % 50 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(sender, p));
  }
  { auto drop = std::move(sender); }
  std::promise<void> joined;
  asio::co_spawn(runtime.executor(), tasks.join(), [&](std::exception_ptr) { joined.set_value(); });
  ASSERT_EQ(joined.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(closed_seen.load(), 3);
  // Values p * 500 + i cover 0 to 1999 with no overlap, so 2000 entries, each counted once, show
  // none was lost or duplicated.
  ASSERT_EQ(received.size(), static_cast<std::size_t>(PRODUCERS * PER_PRODUCER));
  for (int v = 0; v < PRODUCERS * PER_PRODUCER; ++v) ASSERT_EQ(received.count(v), 1u) << v;
}

}  // namespace
}  // namespace kelvane_common::async
