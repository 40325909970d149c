/*
 * Tests AsyncMutex from single-threaded io_contexts and a thread pool: lockers are served in
 * arrival order, a broken invariant raised while holding poisons the lock, and cancellation,
 * ordinary exceptions and broken invariants outside the holder's own frames do not poison it.
 * Strict checking turns a long wait into a BrokenInvariant. Each test builds its own io_context,
 * spawns coroutines, and steps them with drain and run_to_completion. State is checked between
 * those steps.
 */
#include "common/sync/async_lock.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async/oneshot.h"
#include "common/async/race.h"
#include "common/async/sleep.h"
#include "common/async/testing/run.h"

namespace kelvane_common::sync::async_lock {
namespace {

using namespace std::chrono_literals;
using async::testing::drain;
using async::testing::run_to_completion;

// The exact text panic_on_mutex_lock_error raises for a poisoned lock.
const char* const POISONED = "Mutex is poisoned — a thread panicked while holding the lock";

// Runs f and returns the what() of a BrokenInvariant it throws; other exceptions propagate, and a
// sentinel is returned when nothing is thrown so the comparison fails visibly.
template <typename F>
std::string broken_invariant_text(F&& f) {
  try {
    f();
  } catch (const error::BrokenInvariant& e) {
    return e.what();
  }
  return "no broken invariant";
}

TEST(AsyncMutex, LockersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex<std::vector<int>> mutex;
  // Held before any waiter exists, so all three spawned coroutines queue behind it; a unique_ptr
  // lets the test release it mid-test with reset.
  auto holder = std::make_unique<AsyncMutexGuard<std::vector<int>>>(run_to_completion(io, mutex.lock()));
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [](AsyncMutex<std::vector<int>>& mutex, int i) -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      guard->push_back(i);
    }(mutex, i), [](std::exception_ptr) {});
  }
  drain(io);
  // Every waiter is still suspended on lock, so nothing has been pushed yet.
  EXPECT_TRUE((*holder)->empty());
  holder.reset();
  drain(io);
  // The temporary guard is released at the end of this full expression, so into_inner below finds
  // the lock free; {0, 1, 2} is the spawn order.
  EXPECT_EQ(run_to_completion(io, mutex.lock())->size(), 3u);
  EXPECT_EQ(std::move(mutex).into_inner(), (std::vector<int>{0, 1, 2}));
}

TEST(AsyncMutex, ABrokenInvariantWhileHeldPoisonsIt) {
  asio::io_context io;
  AsyncMutex<int> mutex(0);
  std::string failure;
  asio::co_spawn(io, [](AsyncMutex<int>& mutex) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    *guard = 1;
    // Raised while the guard is alive and after the value was changed.
    error::broken_invariant("half-updated");
  }(mutex), [&](std::exception_ptr e) {
    try {
      // The coroutine always ends by throwing, so e is non-null here.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  drain(io);
  EXPECT_EQ(failure, "half-updated");
  EXPECT_TRUE(mutex.is_poisoned());
  // The guard was still released during the unwinding, only flagged.
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(broken_invariant_text([&] { (void)run_to_completion(io, mutex.lock()); }), POISONED);
  EXPECT_EQ(broken_invariant_text([&] { (void)run_to_completion(io, mutex.lock_checked()); }), POISONED);
  EXPECT_EQ(broken_invariant_text([&] { (void)std::move(mutex).into_inner(); }), POISONED);
}

// A deadline that abandons the holder (and a waiter) frees the lock
// without poisoning it; so does an ordinary exception.
// A coroutine as an operation that a race can start and cancel.
auto deferred_task(asio::any_io_executor executor, asio::awaitable<void> task) {
  // The move-only awaitable sits in a shared optional so the initiation lambda stays copyable and
  // moves the task out once, when the operation starts.
  auto held = std::make_shared<std::optional<asio::awaitable<void>>>(std::move(task));
  // A deferred operation completing with co_spawn's own signature, so race_deadline can start it.
  return asio::async_initiate<const asio::experimental::deferred_t&, void(std::exception_ptr)>(
      [held, executor](auto handler) { asio::co_spawn(executor, std::move(**held), std::move(handler)); },
      asio::experimental::deferred);
}

// A deadline that abandons the holder and a waiter frees the lock without
// poisoning it; so does an ordinary exception.
TEST(AsyncMutex, CancellationAndOrdinaryErrorsDoNotPoison) {
  time::ScopedFakeClock clock;
  asio::io_context io;
  AsyncMutex<int> mutex(0);
  auto hold_until_cancelled = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    (void)co_await async::sleep_for(1h);
  };
  auto wait_for_lock = [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); };
  int timed_out = 0;
  // The holder is spawned first and takes the lock; the second task then waits behind it.
  for (bool hold : {true, false}) {
    asio::co_spawn(io, [](asio::any_io_executor executor, asio::awaitable<void> task, int& timed_out) -> asio::awaitable<void> {
      auto raced = co_await async::race_deadline(time::now() + 5s, deferred_task(executor, std::move(task)));
      // Counted when the deadline ends the race; the check after the clock moves expects both.
      if (raced.a_first()) ++timed_out;
    }(io.get_executor(), hold ? hold_until_cancelled() : wait_for_lock(), timed_out), [](std::exception_ptr) {});
  }
  drain(io);
  // Nothing has timed out yet: the holder is asleep inside its hour-long sleep.
  EXPECT_TRUE(mutex.is_locked());
  // Reaches the deadline of now + 5s exactly, ending the sleeping holder and the queued waiter
  // together.
  clock->advance(5s);
  drain(io);
  EXPECT_EQ(timed_out, 2);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_FALSE(mutex.is_poisoned());

  EXPECT_THROW(run_to_completion(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    throw std::runtime_error("ordinary");
  }()), std::runtime_error);
  EXPECT_FALSE(mutex.is_poisoned());
  // Nothing wrote the value, so it is still the initial 0.
  EXPECT_EQ(std::move(mutex).into_inner(), 0);
}

// Only a broken invariant raised in the holder's own frames, since it last
// had the value in hand, poisons. Not one that another frame of the thread
// is unwinding when the guard goes, nor one alive before the lock while an
// ordinary exception ends the holder.
TEST(AsyncMutex, ABrokenInvariantOutsideTheHoldersFramesDoesNotPoison) {
  // Runs `raise` and, from a destructor its unwinding runs, `inside`.
  const auto while_unwinding = [](const std::function<void()>& inside) {
    // Its destructor calls inside while the broken invariant below is unwinding the stack.
    struct Runs {
      const std::function<void()>& inside;
      ~Runs() { inside(); }
    };
    try {
      Runs runs{inside};
      error::broken_invariant("raised elsewhere");
    } catch (const error::BrokenInvariant&) {
    }
  };
  struct Case {
    const char* what;
    std::function<void(asio::io_context&, AsyncMutex<int>&)> scenario;
  };
  const Case cases[] = {
      {"an ordinary exception ends the holder while an older broken invariant is kept",
       [](asio::io_context& io, AsyncMutex<int>& mutex) {
         // This BrokenInvariant exists before the lock is taken and outlives the holder.
         const std::exception_ptr kept = std::make_exception_ptr(error::BrokenInvariant("older"));
         EXPECT_THROW(run_to_completion(io, [&]() -> asio::awaitable<void> {
           auto guard = co_await mutex.lock();
           *guard = 1;
           throw std::runtime_error("ordinary");
         }()), std::runtime_error);
       }},
      {"dropped on another thread while it unwinds a broken invariant of its own",
       [&](asio::io_context& io, AsyncMutex<int>& mutex) {
         std::optional<AsyncMutexGuard<int>> guard(run_to_completion(io, mutex.lock()));
         **guard = 1;
         // The guard is taken on this thread but released on a new one, inside that thread's own
         // broken-invariant unwinding; join keeps the captured references valid.
         std::thread([&] { while_unwinding([&] { guard.reset(); }); }).join();
       }},
      {"resumed inside the unwinding of another frame, then done with the value",
       [&](asio::io_context& io, AsyncMutex<int>& mutex) {
         auto channel = async::make_oneshot<int>();
         async::OneshotSender<int>& sender = channel.first;
         bool done = false;
         asio::co_spawn(io, [](AsyncMutex<int>& mutex, async::OneshotReceiver<int> receiver,
                               bool& done) -> asio::awaitable<void> {
           auto guard = co_await mutex.lock();
           *guard = 1;
           auto value = co_await receiver.receive();
           *guard += *value;
           done = true;
         }(mutex, std::move(channel.second), done), [](std::exception_ptr) {});
         // Leaves the coroutine suspended on receive while holding the lock.
         drain(io);
         while_unwinding([&] {
           (void)sender.send(1);
           // Sending inside the unwinding resumes the coroutine there; it adds 1, finishes and
           // releases its guard.
           drain(io);
         });
         EXPECT_TRUE(done);
       }},
  };
  // Each case gets a fresh io_context and mutex, so one case's state cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    AsyncMutex<int> mutex(0);
    c.scenario(io, mutex);
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_FALSE(mutex.is_poisoned());
  }
}

TEST(AsyncMutex, StrictCheckingTimesOutAWaitingLock) {
  time::ScopedFakeClock clock;
  testing::ScopedStrictLockChecking strict(std::chrono::seconds(7));
  asio::io_context io;
  AsyncMutex<int> mutex(0);
  // Kept for the whole test so lock_checked can only wait.
  auto held = run_to_completion(io, mutex.lock());
  std::string failure;
  asio::co_spawn(io, [](AsyncMutex<int>& mutex) -> asio::awaitable<void> { auto guard = co_await mutex.lock_checked(); }(mutex),
                 [&](std::exception_ptr e) {
    try {
      // A coroutine that finished normally reports a null exception_ptr.
      if (e) std::rethrow_exception(e);
    } catch (const error::BrokenInvariant& ex) {
      failure = ex.what();
    }
  });
  drain(io);
  EXPECT_EQ(failure, "");
  // Reaches the 7s limit; the message shows it in the short duration form.
  clock->advance(7s);
  drain(io);
  EXPECT_EQ(failure, "Mutex lock timed out after 7s — possible deadlock detected");
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(AsyncMutexConcurrency, ExclusiveAcrossThreads) {
  // Four threads, with each task on its own strand, so resumptions can land on any thread.
  asio::thread_pool pool(4);
  AsyncMutex<long> mutex(0);
  constexpr int TASKS = 400;
  for (int i = 0; i < TASKS; ++i) {
    asio::co_spawn(asio::make_strand(pool), [](AsyncMutex<long>& mutex) -> asio::awaitable<void> {
      auto guard = co_await mutex.lock_checked();
      long seen = *guard;
      // Suspend while holding the lock; another thread may resume us.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      *guard = seen + 1;
    }(mutex), [](std::exception_ptr) {});
  }
  pool.join();
  // 400 is reached only if no two tasks held the lock across their suspension at once.
  EXPECT_EQ(std::move(mutex).into_inner(), TASKS);
}

}  // namespace
}  // namespace kelvane_common::sync::async_lock
