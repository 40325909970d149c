// Test support for code that runs on a Runtime under the fake clock: a
// fixture holding both, with helpers to run a coroutine to its end and to
// step the fake clock exactly when the code under test waits on it.
//
// The clock outlives the runtime. A derived fixture declares what runs on
// the runtime (a server, clients) as its own members, so that they go away
// before the runtime stops.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/async/runtime.h"
#include "common/time/clock.h"

namespace kelvane_common::async::testing {

// How long a test waits, in real time, for something that must happen
// promptly before it declares a hang.
inline constexpr std::chrono::seconds REAL_TIME_LIMIT{20};

// Waits (in real time) until `condition` holds; false on a hang.
inline bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + REAL_TIME_LIMIT;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A task's value as an optional, so that a value type without a default
// constructor can cross a task's completion.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

class RuntimeFixture : public ::testing::Test {
 protected:
  explicit RuntimeFixture(std::size_t workers = 2)
      : runtime_(std::make_unique<Runtime>(RuntimeOptions{workers, 4})) {}

  ~RuntimeFixture() override {
    runtime_->stop();
    // Sleeps still registered with the fake clock hold handlers bound to the
    // runtime's executors: fire them while the runtime's context exists, so
    // they are queued there and destroyed with it.
    while (clock().advance_to_next_timer()) {
    }
    runtime_.reset();
  }

  time::FakeClock& clock() { return clock_.clock(); }
  Runtime& runtime() { return *runtime_; }

  // Starts `task` on the runtime; the future holds its value.
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    async::spawn(runtime_->executor(), as_optional(std::move(task)), [promise](TaskResult<std::optional<T>> result) {
      if (result) {
        promise->set_value(std::move(**result));
      } else {
        promise->set_exception(std::make_exception_ptr(std::runtime_error(result.error().debug_text())));
      }
    });
    return future;
  }

  // Runs `task` to its end (which must not need the fake clock to move).
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = start(std::move(task));
    if (future.wait_for(REAL_TIME_LIMIT) != std::future_status::ready) abort_hung_task();
    return future.get();
  }

  // A task that outlived the hang guard: the process cannot go on (the task
  // still runs on the runtime), so it ends here, naming the test, which a
  // brief report of a sharded run would otherwise never show.
  [[noreturn]] static void abort_hung_task() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ADD_FAILURE() << "task did not finish";
    std::fprintf(stderr, "task did not finish in %s.%s\n", test != nullptr ? test->test_suite_name() : "?",
                 test != nullptr ? test->name() : "?");
    std::fflush(stderr);
    std::abort();
  }

  // Waits until the earliest timer on the fake clock falls exactly `delay`
  // from now, then moves the clock that far. False when no such timer comes.
  bool advance_when_next_timer_is(time::Duration delay) {
    bool seen = eventually([&] { return clock().next_timer() == clock().now() + delay; });
    if (seen) clock().advance(delay);
    return seen;
  }

 private:
  time::ScopedFakeClock clock_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace kelvane_common::async::testing
