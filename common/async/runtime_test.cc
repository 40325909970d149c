/*
 * Exercises the runtime on live worker threads. Each test starts tasks with spawn or TaskSet,
 * passes their outcome out through a std::promise, and the test thread waits on the future with a
 * bounded wait. The tests cover how task values and failures are classified, run_blocking's move
 * to the pool and back, group cancellation followed by join, unstranded on both strand kinds, and
 * repeated stop. The fixture's runtime is stopped and joined by its destructor after each test.
 */
#include "common/async/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/async/notify.h"
#include "common/log/log.h"

namespace kelvane_common::async {
namespace {

// Waits at most 60 s, then throws "hung", so a stuck task fails the test instead of blocking it
// forever; otherwise returns the value or rethrows what the promise stored.
template <typename T>
T await_future(std::future<T>& future) {
  // A guard against a hang, not a timing assumption.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("hung");
  return future.get();
}

class RuntimeConcurrency : public ::testing::Test {
 protected:
  // Three workers, so tasks can really run in parallel; two blocking threads cover run_blocking's
  // calls here.
  Runtime runtime_{RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
};

TEST_F(RuntimeConcurrency, SpawnReportsValueBrokenInvariantAndExceptionAsTaskResults) {
  // Lets each failure case check that its message reached the log.
  log::Capture capture;
  struct Case {
    std::function<asio::awaitable<int>()> task;
    std::optional<TaskFailure::Kind> failure;
    std::string message;
  };
  // A value of 7, a BrokenInvariant whose message is formatted from -1, and a plain exception,
  // each with the kind and message it must report.
  std::vector<Case> cases = {
      {[]() -> asio::awaitable<int> { co_return 7; }, std::nullopt, ""},
      {[]() -> asio::awaitable<int> {
         error::broken_invariant("count went below zero: {}", -1);
         co_return 0;
       },
       TaskFailure::Kind::BrokenInvariant, "count went below zero: -1"},
      {[]() -> asio::awaitable<int> {
         throw std::runtime_error("boom");
         // Never reached; the co_return keeps the lambda a coroutine returning awaitable<int>.
         co_return 0;
       },
       TaskFailure::Kind::Exception, "boom"},
  };
  // The cases run one at a time: each waits for its completion before the next starts, so the
  // reference capture of `done` stays valid.
  for (auto& c : cases) {
    std::promise<TaskResult<int>> done;
    spawn(runtime_.executor(), c.task(), [&](TaskResult<int> r) { done.set_value(std::move(r)); });
    auto future = done.get_future();
    auto result = await_future(future);
    if (!c.failure) {
      EXPECT_EQ(result.value(), 7);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.failure);
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_TRUE(capture.contains(c.message));
    }
  }
  // A throwing completion callback is logged and does not stop the workers.
  std::promise<void> thrown;
  // The promise is set before the throw, so the test knows the callback ran; run_guarded catches
  // and logs what it throws.
  spawn(runtime_.executor(), []() -> asio::awaitable<int> { co_return 1; }(), [&](TaskResult<int>) {
    thrown.set_value();
    throw std::runtime_error("callback failed");
  });
  auto f = thrown.get_future();
  await_future(f);
  std::promise<int> after;
  // A later task still completing shows the workers keep running after the throwing callback.
  spawn(runtime_.executor(), []() -> asio::awaitable<int> { co_return 2; }(), [&](TaskResult<int> r) { after.set_value(*r); });
  auto a = after.get_future();
  EXPECT_EQ(await_future(a), 2);
}

TEST_F(RuntimeConcurrency, RunBlockingRunsOnThePoolAndResumesOnTheCaller) {
  std::promise<std::pair<bool, bool>> done;
  spawn(
      runtime_.executor(),
      []() -> asio::awaitable<std::pair<bool, bool>> {
        // Thread id taken before the hop; the blocking function reports the pool thread's id.
        auto caller = std::this_thread::get_id();
        auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
        // After the co_await the task is back on a runtime worker, so current() is non-null.
        bool back_on_runtime = Runtime::current() != nullptr;
        bool rethrown = false;
        try {
          // The exception thrown on the pool thread travels back as an exception_ptr and is
          // rethrown here.
          co_await run_blocking([]() -> int { throw std::runtime_error("blocking failure"); });
        } catch (const std::runtime_error&) {
          rethrown = true;
        }
        co_return std::pair{worker != caller && back_on_runtime, rethrown};
      }(),
      [&](TaskResult<std::pair<bool, bool>> r) { done.set_value(r.value_or(std::pair{false, false})); });
  auto f = done.get_future();
  auto [ran_elsewhere, rethrown] = await_future(f);
  EXPECT_TRUE(ran_elsewhere);
  EXPECT_TRUE(rethrown);
}

TEST_F(RuntimeConcurrency, TaskSetCancelsAllAndJoins) {
  Notify never;
  std::atomic<int> cancelled{0};
  TaskSet tasks(runtime_.executor());
  for (int i = 0; i < 5; ++i) {
    tasks.spawn(
        [](Notify never) -> asio::awaitable<void> {
          auto woke = co_await never.notified();
          if (!woke) throw std::system_error(woke.error());
        }(never),
        [&](TaskResult<void> r) {
          if (!r && r.error().kind == TaskFailure::Kind::Cancelled) ++cancelled;
        });
  }
  EXPECT_EQ(tasks.size(), 5u);
  // Called from the test thread, not a runtime thread.
  tasks.cancel_all();
  std::promise<void> joined;
  // join is awaited on the runtime; its exception_ptr is ignored, since completion alone matters.
  asio::co_spawn(runtime_.executor(), tasks.join(), [&](std::exception_ptr) { joined.set_value(); });
  auto f = joined.get_future();
  await_future(f);
  EXPECT_EQ(cancelled.load(), 5);
  EXPECT_EQ(tasks.size(), 0u);
  // No cancelled task is still registered as a waiter.
  EXPECT_EQ(never.waiters(), 0u);
}

// Tasks run on strands of either kind; what they start apart from themselves
// goes on the executor beneath.
TEST(RuntimeTest, UnstrandedSeesThroughTaskStrandsOnly) {
  // Never run: unstranded only inspects executors.
  asio::io_context context;
  asio::any_io_executor plain = context.get_executor();
  const asio::any_io_executor strands[] = {
      asio::strand<asio::any_io_executor>(plain),
      asio::strand<asio::io_context::executor_type>(context.get_executor()),
  };
  for (const auto& strand : strands) {
    auto inner = unstranded(strand);
    // Both strand kinds unwrap to the io_context's own executor.
    ASSERT_NE(inner.target<asio::io_context::executor_type>(), nullptr);
    EXPECT_EQ(*inner.target<asio::io_context::executor_type>(), context.get_executor());
  }
  EXPECT_EQ(unstranded(plain), plain);
}

TEST(RuntimeTest, StopJoinsAndIsIdempotent) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  EXPECT_EQ(runtime.worker_threads(), 2u);
  // The test thread is not a worker.
  EXPECT_EQ(Runtime::current(), nullptr);
  runtime.stop();
  // The second stop must do nothing.
  runtime.stop();
}

}  // namespace
}  // namespace kelvane_common::async
