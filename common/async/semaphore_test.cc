/*
 * Tests the semaphore on one io_context that the test thread drives with drain, so completions run
 * only when drained and the test reads their order between steps. Acquire records the outcome of
 * one async_acquire and exposes its cancellation signal. The tests cover first-come serving with a
 * large head, cancelling the head, a cancel after the grant, close, splitting, merging and
 * forgetting permits, and a last test that contends from a multi-threaded Runtime through a
 * TaskSet, with part of the tasks cancelled, and then checks that every permit came back.
 */
#include "common/async/semaphore.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using testing::drain;

// One acquire whose outcome the test inspects; cancellable through `signal`.
struct Acquire {
  // Stays unset until the handler runs, so a pending acquire can be told from a finished one.
  std::optional<std::error_code> error;
  SemaphorePermit permit;
  // Bound as the handler's cancellation slot; emitting it cancels this acquire only.
  asio::cancellation_signal signal;

  // The handler captures `this` and runs when io is drained, so the Acquire must outlive the
  // drain.
  void start(asio::io_context& io, Semaphore& semaphore, std::size_t n, std::vector<std::string>* order = nullptr,
             std::string name = {}) {
    semaphore.async_acquire(
        n, asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [this, order, name](std::error_code e,
                                                                                                  SemaphorePermit p) {
                                          error = e;
                                          permit = std::move(p);
                                          if (order) order->push_back(name);
                                        })));
  }
};

class SemaphoreTest : public ::testing::Test {
 protected:
  template <typename Handler>
  auto on_io(Handler h) {
    return asio::bind_executor(io_, std::move(h));
  }
  asio::io_context io_;
};

TEST_F(SemaphoreTest, WaitersAreServedFirstComeEvenWhenTheHeadWantsMany) {
  Semaphore semaphore(1);
  std::vector<std::string> order;
  Acquire many, one;
  many.start(io_, semaphore, 2, &order, "many");
  one.start(io_, semaphore, 1, &order, "one");
  drain(io_);
  // One permit is free, but the head wants two: the single waiter must not barge.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(semaphore.waiters(), 2u);
  // Waiters are queued, so try_acquire is refused as well.
  EXPECT_FALSE(semaphore.try_acquire(1).has_value());

  // Now 3 are free: "many" takes 2, then "one" takes 1, leaving 0.
  semaphore.add_permits(2);
  // Completions are posted: wait until they ran.
  drain(io_);
  EXPECT_EQ(order, (std::vector<std::string>{"many", "one"}));
  EXPECT_EQ(many.permit.count(), 2u);
  EXPECT_EQ(one.permit.count(), 1u);
  EXPECT_EQ(semaphore.available_permits(), 0u);
  many.permit.release();
  one.permit = SemaphorePermit();
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

TEST_F(SemaphoreTest, CancelledHeadLetsThoseBehindThrough) {
  Semaphore semaphore(1);
  Acquire many, one;
  many.start(io_, semaphore, 2);
  one.start(io_, semaphore, 1);
  // The queued head leaves at once, and serving the queue then grants "one" its single permit.
  many.signal.emit(asio::cancellation_type::terminal);
  drain(io_);
  ASSERT_TRUE(many.error && one.error);
  EXPECT_EQ(*many.error, asio::error::operation_aborted);
  EXPECT_FALSE(many.permit);
  EXPECT_FALSE(*one.error);
  EXPECT_EQ(one.permit.count(), 1u);
  one.permit.release();
  EXPECT_EQ(semaphore.available_permits(), 1u);
  EXPECT_EQ(semaphore.waiters(), 0u);
}

TEST_F(SemaphoreTest, WaiterGrantedThenCancelledGetsThePermitAndGivesItBack) {
  Semaphore semaphore(0);
  std::optional<std::error_code> error;
  asio::cancellation_signal signal;
  semaphore.async_acquire(1, asio::bind_cancellation_slot(signal.slot(), on_io([&](std::error_code e, SemaphorePermit p) {
                                                            error = e;
                                                            // p dropped here: the permit goes back
                                                            EXPECT_EQ(p.count(), 1u);
                                                          })));
  semaphore.add_permits(1);  // grant is posted to io_, not run yet
  // The waiter is already done, so this cancel does nothing and the handler still sees success.
  signal.emit(asio::cancellation_type::terminal);
  drain(io_);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(*error);
  // The permit dropped at the end of the handler went back.
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST_F(SemaphoreTest, CloseFailsWaitersAndLaterAcquiresButPermitsStillReturn) {
  Semaphore semaphore(1);
  // Holding the only permit forces the next acquire to queue.
  auto held = semaphore.try_acquire(1);
  ASSERT_TRUE(held.has_value());
  Acquire waiting;
  waiting.start(io_, semaphore, 1);
  semaphore.close();
  drain(io_);
  ASSERT_TRUE(waiting.error);
  EXPECT_EQ(*waiting.error, make_error_code(Errc::semaphore_closed));
  EXPECT_EQ(waiting.error->message(), "semaphore closed");
  EXPECT_EQ(semaphore.try_acquire(1).error(), make_error_code(Errc::semaphore_closed));

  // acquire's immediate path reports the closed semaphore without waiting.
  auto later = testing::run_to_completion(io_, semaphore.acquire(1));
  EXPECT_EQ(later.error(), make_error_code(Errc::semaphore_closed));

  // Releasing after close still adds the permit back.
  held->release();
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST_F(SemaphoreTest, PermitsSplitMergeAndForget) {
  Semaphore semaphore(4);
  auto permit = testing::run_to_completion(io_, semaphore.acquire(3));
  ASSERT_TRUE(permit.has_value());
  // 3 becomes 2 here plus 1 in `one`.
  auto one = permit->split(1);
  EXPECT_EQ(permit->count(), 2u);
  EXPECT_THROW((void)permit->split(3), error::BrokenInvariant);
  one.release();
  // 4 - 3 = 1 free, plus the 1 returned = 2.
  EXPECT_EQ(semaphore.available_permits(), 2u);
  auto other = semaphore.try_acquire(1);
  // Takes 1 of the 2 free and merges it in: 3 held, 1 free.
  permit->merge(std::move(*other));
  EXPECT_EQ(permit->count(), 3u);
  // The 3 are dropped without return, so 1 stays available and the total is now 1.
  permit->forget();
  EXPECT_EQ(semaphore.available_permits(), 1u);
  EXPECT_EQ(semaphore.debug_text(), "Semaphore { available: 1, waiters: 0, closed: false }");
}

// Many tasks on several threads take and give back permits, a part of them
// cancelled while waiting; in the end every permit is back.
TEST(SemaphoreConcurrency, NoPermitLeaksUnderContentionAndCancellation) {
  constexpr std::size_t PERMITS = 3;
  Semaphore semaphore(PERMITS);
  // Four workers, so acquires, releases and cancels really race.
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  std::atomic<int> granted{0};
  std::atomic<int> in_use{0};
  std::atomic<bool> over_limit{false};
  {
    TaskSet tasks(runtime.executor());
    for (int i = 0; i < 400; ++i) {
      // The semaphore is taken by value; copies share the same permits.
      tasks.spawn([](Semaphore semaphore, std::size_t n, std::atomic<int>& granted, std::atomic<int>& in_use,
                     std::atomic<bool>& over_limit) -> asio::awaitable<void> {
        auto permit = co_await semaphore.acquire(n);
        if (!permit) co_return;
        granted.fetch_add(1);
        // The count in use, plus this grant, must never pass 3.
        if (in_use.fetch_add(static_cast<int>(n)) + static_cast<int>(n) > static_cast<int>(PERMITS)) over_limit = true;
        // The decrement runs whenever the coroutine frame ends, also when a cancelled task is
        // destroyed.
        struct Release {
          std::atomic<int>& in_use;
          int n;
          ~Release() { in_use.fetch_sub(n); }
        } release{in_use, static_cast<int>(n)};
        // Yields once while holding the permit, so other tasks contend for it.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }(semaphore, 1 + static_cast<std::size_t>(i % 3), granted, in_use, over_limit));
      // Cancels the 301 tasks started so far; the 99 spawned after it run normally.
      if (i == 300) tasks.cancel_all();
    }
    std::promise<void> done;
    asio::co_spawn(runtime.executor(), tasks.join(), [&](std::exception_ptr) { done.set_value(); });
    // The TaskSet is destroyed at the end of this block, before the runtime.
    done.get_future().wait();
  }
  EXPECT_FALSE(over_limit);
  EXPECT_GT(granted.load(), 0);
  // Every permit returned, also those granted to tasks cancelled afterwards.
  EXPECT_EQ(semaphore.available_permits(), PERMITS);
  EXPECT_EQ(semaphore.waiters(), 0u);
}

}  // namespace
}  // namespace kelvane_common::async
