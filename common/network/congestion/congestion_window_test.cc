/*
 * Exercises DynamicAsyncCongestionWindow through its public calls: creation checks, window
 * arithmetic on success and failure, the queue of waiting acquirers, cancellation of a waiter,
 * double completion, and counts under a thread pool. The single-threaded tests spawn
 * acquire_permit coroutines on an io_context and call drain to run everything that is ready, so
 * each assertion sees a settled state. The Queue helper records which requests got a permit and in
 * what order. It keeps each permit alive until the test notes its verdict, and a permit dropped
 * without a verdict counts as a failure.
 */
#include "common/network/congestion/congestion_window.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/testing/run.h"
#include "common/error/broken_invariant.h"

namespace kelvane_common::network::congestion {
namespace {

using async::testing::drain;
using async::testing::run_to_completion;

// Every window built here is named "rfp_0", which the debug texts below expect; value() is used
// because the bounds passed in are always valid.
std::shared_ptr<DynamicAsyncCongestionWindow> window(std::uint32_t min, std::uint32_t max) {
  return DynamicAsyncCongestionWindow::create("rfp_0", min, max).value();
}

// Requests queued on a window, each keeping the permit it is granted.
struct Queue {
  // Holds the window by shared pointer so a test can queue requests on a window it has already
  // driven, as the shrinking test does.
  Queue(asio::io_context& io, std::shared_ptr<DynamicAsyncCongestionWindow> window)
      : io(io), window(std::move(window)) {}

  asio::io_context& io;
  std::shared_ptr<DynamicAsyncCongestionWindow> window;
  // One slot per request, by index; a slot stays empty until that request is granted.
  std::vector<std::optional<CongestionWindowPermit>> granted;
  // Indices in the order their permits arrived.
  std::vector<int> order;
  // Held by unique_ptr so each signal stays at one address while the vector grows, since the slot
  // bound into the completion handler refers to it.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;

  void enqueue(int n) {
    for (int i = 0; i < n; ++i) {
      // The handler captures this index, not a reference into granted, because later emplace_back
      // calls may reallocate the vector.
      const int index = static_cast<int>(granted.size());
      granted.emplace_back();
      signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(io, window->acquire_permit(),
                     asio::bind_cancellation_slot(signals.back()->slot(),
                                                  [this, index](std::exception_ptr e, CongestionWindowPermit permit) {
                                                    // A request cancelled through its signal completes
                                                    // with an exception and is left ungranted.
                                                    if (e) return;
                                                    granted[index].emplace(std::move(permit));
                                                    order.push_back(index);
                                                  }));
    }
    // Runs every spawned coroutine until it either holds a permit or waits on the window.
    drain(io);
  }
  // Requests granted so far; cancelled and still-waiting requests are not counted.
  [[nodiscard]] std::size_t count() const {
    std::size_t n = 0;
    for (const auto& g : granted) n += g.has_value() ? 1 : 0;
    return n;
  }
};

// The expected error depends on the order of the checks: (0, 0) breaks both bounds yet reports min
// first, and (1, 0) reports max before the ordering check.
TEST(DynamicAsyncCongestionWindow, CreationChecksBoundsInOrder) {
  struct Case {
    std::uint32_t min, max;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{{0, 0, "min_window must be greater than 0"},
                                         {1, 0, "max_window must be greater than 0"},
                                         {2, 1, "min_window must be less than or equal to max_window"},
                                         {3, 3, nullptr}}) {
    auto created = DynamicAsyncCongestionWindow::create("w", c.min, c.max);
    if (c.error) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), c.error);
    } else {
      ASSERT_TRUE(created.has_value());
    }
  }
  // A fresh window starts at its minimum, with nothing in flight and no waiters.
  auto w = window(1, 64);
  EXPECT_EQ(w->debug_text(), "DynamicAsyncCongestionWindow[rfp_0, (1, 64)]");
  EXPECT_EQ(w->state_debug_text(), "DynamicCongestionWindowState[current_window=1, requests_in_flight=0, waiter_chans=0]");
}

// Additive increase, multiplicative decrease, clamped to [min, max].
TEST(DynamicAsyncCongestionWindow, AimdStepsAndClamps) {
  asio::io_context io;
  struct Step {
    bool success;
    int times;
    std::uint32_t expected;
  };
  // Runs each step's permits one at a time, so at most one is in flight and the count is back to 0
  // after every step.
  auto run = [&](std::shared_ptr<DynamicAsyncCongestionWindow> w, const std::vector<Step>& steps) {
    EXPECT_EQ(w->get_congestion_window(), w->min_window());
    for (const auto& step : steps) {
      for (int i = 0; i < step.times; ++i) {
        auto permit = run_to_completion(io, w->acquire_permit());
        if (step.success) {
          permit.note_success();
        } else {
          permit.note_failure();
        }
      }
      EXPECT_EQ(w->get_congestion_window(), step.expected);
      EXPECT_EQ(w->state().requests_in_flight, 0u);
    }
  };
  // Success adds one and failure halves: from 1, five successes give 6, then 6/2 = 3, 3/2 = 1, and
  // 1/2 = 0 is clamped up to the minimum 1; a hundred successes stop at 64, and one failure gives
  // 32.
  run(window(1, 64), {{true, 5, 6}, {false, 1, 3}, {false, 1, 1}, {false, 1, 1}, {true, 100, 64}, {false, 1, 32}});
  // With min equal to max, the window cannot move either way.
  run(window(4, 4), {{true, 3, 4}, {false, 3, 4}});
  // 3 + 7 = 10 hits the maximum; 10/2 = 5, then 5/2 = 2 clamps to 3, and 3/2 = 1 clamps to 3
  // again.
  run(window(3, 10), {{true, 7, 10}, {false, 1, 5}, {false, 1, 3}, {false, 1, 3}});

  // A permit dropped without a verdict counts as a failure.
  auto w = window(1, 64);
  for (int i = 0; i < 4; ++i) run_to_completion(io, w->acquire_permit()).note_success();
  ASSERT_EQ(w->get_congestion_window(), 5u);
  { auto abandoned = run_to_completion(io, w->acquire_permit()); }
  // The permit dropped at the end of the block above halved 5 to 2 by integer division.
  EXPECT_EQ(w->get_congestion_window(), 2u);
  EXPECT_EQ(w->state().requests_in_flight, 0u);
}

TEST(DynamicAsyncCongestionWindow, QueuedRequestsAreGrantedInOrderAsTheWindowMoves) {
  // Runs once with a success verdict on the only permit and once with a failure.
  for (bool success : {true, false}) {
    asio::io_context io;
    Queue q{io, window(1, 64)};
    q.enqueue(1);
    ASSERT_EQ(q.count(), 1u);
    // Window 1 is already full, so all three new requests wait.
    q.enqueue(3);
    EXPECT_EQ(q.count(), 1u);
    EXPECT_EQ(q.window->state_debug_text(),
              "DynamicCongestionWindowState[current_window=1, requests_in_flight=1, waiter_chans=3]");
    if (success) {
      q.granted[0]->note_success();
    } else {
      q.granted[0]->note_failure();
    }
    drain(io);
    // Success: window 2, the first two queued run; failure: window 1, one.
    EXPECT_EQ(q.window->get_congestion_window(), success ? 2u : 1u);
    EXPECT_EQ(q.window->state().requests_in_flight, success ? 2u : 1u);
    // Index 0 has finished, so in flight counts only newly admitted requests; index 3 still waits
    // in both runs.
    EXPECT_EQ(q.order, success ? (std::vector<int>{0, 1, 2}) : (std::vector<int>{0, 1}));
  }
}

TEST(DynamicAsyncCongestionWindow, AQueuedRequestThatGaveUpIsSkipped) {
  asio::io_context io;
  Queue q{io, window(1, 64)};
  q.enqueue(3);
  // Window 1 admits only the first request.
  ASSERT_EQ(q.order, std::vector<int>{0});
  // Terminal cancellation of request 1 while it waits; its handler then sees an exception.
  q.signals[1]->emit(asio::cancellation_type::terminal);
  drain(io);
  // Failure keeps the window at its minimum of 1 and frees one slot, which goes to request 2
  // because the cancelled waiter is passed over.
  q.granted[0]->note_failure();
  drain(io);
  EXPECT_EQ(q.order, (std::vector<int>{0, 2}));
  EXPECT_EQ(q.window->state().requests_in_flight, 1u);
  // The cancelled waiter is also gone from the queue.
  EXPECT_EQ(q.window->waiters(), 0u);
}

// The first success moves the window from 1 to 2; each later verdict on the same permit throws
// BrokenInvariant carrying the window's debug text, and the final check shows neither throw
// changed the window.
TEST(DynamicAsyncCongestionWindow, CompletingTwiceIsABrokenInvariant) {
  asio::io_context io;
  auto w = window(1, 64);
  auto permit = run_to_completion(io, w->acquire_permit());
  permit.note_success();
  try {
    permit.note_success();
    ADD_FAILURE() << "completed twice";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "DynamicAsyncCongestionWindow[rfp_0, (1, 64)] permit already completed, cannot note success");
  }
  try {
    permit.note_failure();
    ADD_FAILURE() << "completed twice";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "DynamicAsyncCongestionWindow[rfp_0, (1, 64)] permit already completed, cannot note failure");
  }
  EXPECT_EQ(w->get_congestion_window(), 2u);
}

// Shrinking below what is in flight keeps returning permits back until the
// window's count is right again.
TEST(DynamicAsyncCongestionWindow, ShrinkingBelowTheRequestsInFlight) {
  asio::io_context io;
  auto w = window(1, 64);
  // Seven sequential successes lift the window from 1 to 8.
  for (int i = 0; i < 7; ++i) run_to_completion(io, w->acquire_permit()).note_success();
  ASSERT_EQ(w->get_congestion_window(), 8u);
  Queue q{io, w};
  // Eight of the ten requests get permits at once; indices 8 and 9 wait.
  q.enqueue(10);
  ASSERT_EQ(q.count(), 8u);
  q.granted[0]->note_failure();  // window 4, 7 in flight
  drain(io);
  // With 7 in flight and a window of 4, no waiter is admitted.
  EXPECT_EQ(q.count(), 8u);
  EXPECT_EQ(w->get_congestion_window(), 4u);
  for (int i = 1; i <= 4; ++i) q.granted[i]->note_success();  // window 8, 3 in flight
  drain(io);
  EXPECT_EQ(w->get_congestion_window(), 8u);
  // Both queued requests got in: 5 in flight, 3 permits free.
  EXPECT_EQ(w->state().requests_in_flight, 5u);
  // Every one of the ten requests got a permit in the end.
  EXPECT_EQ(q.order.size(), 10u);
}

// Verdicts vary by index: multiples of 5 fail, other indices that are not multiples of 7 succeed,
// and multiples of 7 that are not multiples of 5 drop their permit.
TEST(DynamicAsyncCongestionWindowConcurrency, CountsStayExactUnderConcurrentCompletions) {
  asio::thread_pool pool(4);
  auto w = window(1, 16);
  std::atomic<int> done{0};
  std::atomic<int> max_seen{0};
  std::atomic<int> in_flight{0};
  constexpr int TASKS = 400;
  for (int i = 0; i < TASKS; ++i) {
    // Each task gets its own strand of the four-thread pool, so acquisitions and completions run
    // in parallel.
    asio::co_spawn(
        asio::make_strand(pool),
        [](std::shared_ptr<DynamicAsyncCongestionWindow> w, std::atomic<int>& in_flight, std::atomic<int>& max_seen,
           int i) -> asio::awaitable<void> {
          auto permit = co_await w->acquire_permit();
          // in_flight counts tasks holding a permit at the same time; the compare-exchange loop
          // raises max_seen to now unless another thread has already stored a larger figure, and
          // each failed exchange reloads seen.
          int now = ++in_flight;
          int seen = max_seen.load();
          while (now > seen && !max_seen.compare_exchange_weak(seen, now)) {
          }
          // Decremented before the verdict, so this count never includes a permit that has already
          // been returned.
          --in_flight;
          if (i % 5 == 0) {
            permit.note_failure();
          } else if (i % 7 != 0) {
            permit.note_success();
          }  // else: dropped, a failure
        }(w, in_flight, max_seen, i),
        [&](std::exception_ptr) { ++done; });
  }
  // join waits until every task has run out.
  pool.join();
  EXPECT_EQ(done.load(), TASKS);
  // No more than the maximum window, 16, ever held permits together.
  EXPECT_LE(max_seen.load(), 16);
  EXPECT_EQ(w->state().requests_in_flight, 0u);
  EXPECT_EQ(w->waiters(), 0u);
  auto state = w->state();
  EXPECT_GE(state.current_window, 1u);
  EXPECT_LE(state.current_window, 16u);
  // Exactly `current_window` permits can be taken now.
  asio::io_context io;
  Queue q{io, w};
  // One more request than the window is enqueued; the extra one must wait, which shows that no
  // permit leaked or was lost during the run.
  q.enqueue(static_cast<int>(state.current_window) + 1);
  EXPECT_EQ(q.count(), state.current_window);
}

}  // namespace
}  // namespace kelvane_common::network::congestion
