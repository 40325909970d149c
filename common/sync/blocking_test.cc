/*
 * Tests the blocking Mutex and RwLock: guards give access to the data, and only a BrokenInvariant
 * unwinding through an exclusive guard poisons the lock. A poisoned lock then throws a
 * BrokenInvariant on every later acquisition, and strict lock checking turns long waits into
 * timeout failures. The helpers abort_under and broken_invariant_message throw through a guard's
 * scope and capture the resulting message. hold_on_other_thread parks a guard on another thread,
 * so debug text and timeouts can be observed while the lock is held. Further cases compare the
 * fast uncaught-exception count with the standard one, and cover locks taken at thread exit and
 * locks rebuilt in place.
 */
#include "common/sync/blocking.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvane_common::sync::blocking {
namespace {

using error::BrokenInvariant;
using namespace std::chrono_literals;

// The full messages a poisoned lock throws on acquisition; they are compared whole, so any change
// to the lock's wording fails these tests.
constexpr std::string_view MUTEX_POISONED = "Mutex is poisoned — a thread panicked while holding the lock";
constexpr std::string_view RWLOCK_POISONED = "RwLock is poisoned — a thread panicked while holding the write lock";

// Runs `body` and returns the message of the BrokenInvariant it throws.
std::string broken_invariant_message(const std::function<void()>& body) {
  try {
    body();
  } catch (const BrokenInvariant& e) {
    return e.what();
  }
  // Reached when body finishes without a BrokenInvariant, so the EXPECT_EQ fails with a readable
  // value; exceptions of other types propagate to the test.
  return "<no broken invariant>";
}

// Throws `abort` out of a scope that holds a guard made by `take`.
template <typename Take>
void abort_under(Take&& take, const std::function<void()>& abort) {
  try {
    // The guard is destroyed while abort's exception unwinds, which is when it decides whether to
    // poison; the catch-all swallows every kind so the caller only inspects the lock's state.
    auto guard = take();
    abort();
  } catch (...) {
  }
}

// Of the three failures only BROKEN throws a BrokenInvariant; the table below expects it alone to
// poison.
const std::function<void()> BROKEN = [] { error::broken_invariant("value {} went bad", 7); };
const std::function<void()> RUNTIME = [] { throw std::runtime_error("ordinary failure"); };
// operation_aborted is the error asio raises for a cancelled operation; cancellation must not
// count as a broken invariant.
const std::function<void()> CANCELLED = [] { throw asio::system_error(asio::error::operation_aborted); };

TEST(BlockingMutex, GuardGivesAccessAndDebugTexts) {
  Mutex<int> mutex(5);
  EXPECT_EQ(mutex.debug_text(), "Mutex { data: 5 }");
  {
    auto guard = mutex.lock();
    *guard += 2;
    // After += 2 the value is 7; the guard's own debug text is the bare value, without the "Mutex
    // { data: }" wrapper.
    EXPECT_EQ(guard.debug_text(), "7");
  }
  // The formatter only replaces how the value is shown; the wrapper text stays the same.
  EXPECT_EQ(mutex.debug_text([](int v) { return fmt::format("<{}>", v); }), "Mutex { data: <7> }");
  RwLock<std::string> lock("x");
  *lock.write() += "y";
  EXPECT_EQ(*lock.read(), "xy");
  EXPECT_EQ(lock.debug_text(), "RwLock { data: xy }");
}

TEST(BlockingMutex, PoisonedOnlyByBrokenInvariantUnderExclusiveGuard) {
  struct Case {
    const char* name;
    const std::function<void()>* abort;
    bool poisons;
  } cases[] = {
      {"broken invariant", &BROKEN, true},
      {"runtime_error", &RUNTIME, false},
      {"cancellation", &CANCELLED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex<int> mutex(1);
    abort_under([&] { return mutex.lock(); }, *c.abort);
    EXPECT_EQ(mutex.is_poisoned(), c.poisons);

    RwLock<int> written(1);
    abort_under([&] { return written.write(); }, *c.abort);
    EXPECT_EQ(written.is_poisoned(), c.poisons);

    RwLock<int> read(1);
    // A shared guard never poisons, even under BROKEN, and the value stays readable (1)
    // afterwards.
    abort_under([&] { return read.read(); }, *c.abort);
    EXPECT_FALSE(read.is_poisoned());
    EXPECT_EQ(*read.read(), 1);
  }
}

TEST(BlockingMutex, PoisonedLockFailsEveryLaterAcquisition) {
  Mutex<int> mutex(1);
  abort_under([&] { return mutex.lock(); }, BROKEN);
  // Two attempts show that a failed acquisition leaves the poison in place rather than clearing
  // it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(broken_invariant_message([&] { (void)mutex.lock(); }), MUTEX_POISONED);
  }
  // A poisoned lock's debug text reports <poisoned> instead of the data, without throwing.
  EXPECT_EQ(mutex.debug_text(), "Mutex { data: <poisoned> }");

  RwLock<int> lock(1);
  abort_under([&] { return lock.write(); }, BROKEN);
  // A write guard that poisoned the RwLock makes shared acquisitions fail too, with the same
  // message.
  EXPECT_EQ(broken_invariant_message([&] { (void)lock.read(); }), RWLOCK_POISONED);
  EXPECT_EQ(broken_invariant_message([&] { (void)lock.write(); }), RWLOCK_POISONED);
  EXPECT_EQ(lock.debug_text(), "RwLock { data: <poisoned> }");
}

// A value whose destructor takes the lock: it runs while a broken invariant
// is already unwinding the stack, and releases before that unwinding ends.
struct LocksOnDestruction {
  const Mutex<int>& mutex;
  const RwLock<int>& lock;
  // Runs while BROKEN unwinds; the guards made here see no new exception start between their
  // creation and destruction, so neither lock is poisoned and each counter ends at 1.
  ~LocksOnDestruction() {
    auto guard = mutex.lock();
    ++*guard;
    auto write = lock.write();
    ++*write;
  }
};

TEST(BlockingMutex, GuardTakenWhileAlreadyUnwindingDoesNotPoison) {
  Mutex<int> mutex(0);
  RwLock<int> lock(0);
  try {
    LocksOnDestruction locker{mutex, lock};
    BROKEN();
  } catch (const BrokenInvariant&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 1);
  EXPECT_EQ(*lock.read(), 1);
}

// The guards read the runtime's uncaught-exception count directly; it must
// agree with std::uncaught_exceptions() outside and inside nested unwinding.
struct ComparesUncaughtCounts {
  std::vector<std::pair<int, int>>* seen;
  int depth;
  // With depth 1 the outer destructor records while one exception is in flight, then throws from
  // inside its own destructor, so the inner one records with two in flight.
  ~ComparesUncaughtCounts() {
    seen->emplace_back(sync::detail::uncaught_exceptions_fast(), std::uncaught_exceptions());
    if (depth == 0) return;
    try {
      ComparesUncaughtCounts inner{seen, depth - 1};
      throw std::runtime_error("inner");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST(BlockingMutex, FastUncaughtCountAgreesWithTheRuntime) {
  std::vector<std::pair<int, int>> seen;
  seen.emplace_back(sync::detail::uncaught_exceptions_fast(), std::uncaught_exceptions());
  try {
    ComparesUncaughtCounts outer{&seen, 1};
    BROKEN();
  } catch (const BrokenInvariant&) {
  }
  // A fresh thread has no exceptions in flight, so both counts must be 0 there, which checks the
  // fast count is per thread.
  std::thread([&] { seen.emplace_back(sync::detail::uncaught_exceptions_fast(), std::uncaught_exceptions()); }).join();
  // Entries: before the throw (0), outer destructor (1), inner destructor (2), other thread (0).
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(seen[1].second, 1);
  EXPECT_EQ(seen[2].second, 2);
  for (const auto& [fast, runtime] : seen) EXPECT_EQ(fast, runtime);
}

TEST(BlockingMutex, BrokenInvariantsThatDoNotUnwindThroughTheGuardDoNotPoison) {
  Mutex<int> mutex(0);
  // Thrown and caught inside the guard's scope.
  {
    auto guard = mutex.lock();
    try {
      BROKEN();
    } catch (const BrokenInvariant&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // Being handled in an outer catch while an ordinary error unwinds the guard.
  try {
    BROKEN();
  } catch (const BrokenInvariant&) {
    // Inside the handler the BrokenInvariant is caught, so it is no longer unwinding; only RUNTIME
    // unwinds through this guard, which must not poison.
    abort_under([&] { return mutex.lock(); }, RUNTIME);
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // Kept in an exception_ptr from before the lock.
  std::exception_ptr kept;
  try {
    BROKEN();
  } catch (...) {
    // A stored exception_ptr does not count as an exception in flight.
    kept = std::current_exception();
  }
  abort_under([&] { return mutex.lock(); }, CANCELLED);
  EXPECT_FALSE(mutex.is_poisoned());
  // A moved guard poisons from its new place.
  abort_under(
      [&] {
        // first is destroyed when the lambda returns, with nothing in flight; only the returned
        // guard is live when BROKEN is thrown.
        auto first = mutex.lock();
        return MutexGuard<int>(std::move(first));
      },
      BROKEN);
  EXPECT_TRUE(mutex.is_poisoned());
}

TEST(BlockingMutex, RwLockModeAndDurationTexts) {
  EXPECT_EQ(to_string(RwLockMode::Read), "read");
  EXPECT_EQ(to_string(RwLockMode::Write), "write");
  // Strict checking is off unless a ScopedStrictLockChecking is alive.
  EXPECT_FALSE(strict_lock_checking_enabled());
  struct Case {
    std::chrono::nanoseconds duration;
    std::string_view text;
  } cases[] = {
      {300s, "300s"}, {1500ms, "1.5s"}, {20ms, "20ms"}, {1001us, "1.001ms"}, {7us, "7µs"}, {3ns, "3ns"}, {0ns, "0ns"},
  };
  // Each duration is shown in the largest unit that keeps it at least 1: 1500ms becomes 1.5s and
  // 1001us becomes 1.001ms, while 300s stays in seconds and zero reads "0ns".
  for (const auto& c : cases) EXPECT_EQ(duration_debug_text(c.duration), c.text);
  // STRICT_LOCK_TIMEOUT renders as 300s in the timeout message.
  EXPECT_EQ(broken_invariant_message([] { panic_on_mutex_lock_error(LockError::timed_out(STRICT_LOCK_TIMEOUT)); }),
            "Mutex lock timed out after 300s — possible deadlock detected");
  EXPECT_EQ(broken_invariant_message(
                [] { panic_on_rwlock_lock_error(LockError::timed_out(STRICT_LOCK_TIMEOUT), RwLockMode::Read); }),
            "RwLock read timed out after 300s — possible deadlock detected");
}

// Holds a guard made by `take` on another thread until the returned release
// function is called.
template <typename Take>
std::pair<std::thread, std::promise<void>> hold_on_other_thread(Take take) {
  std::promise<void> release;
  std::promise<void> held;
  auto held_future = held.get_future();
  // held tells the caller the guard is taken, so the lock is surely held when this function
  // returns; the thread then parks on released.
  std::thread holder([take, held = std::move(held), released = release.get_future()]() mutable {
    auto guard = take();
    held.set_value();
    released.wait();
  });
  held_future.wait();
  // The caller must set the release promise before joining, or the join waits forever; a thread
  // destroyed unjoined calls std::terminate.
  return {std::move(holder), std::move(release)};
}

TEST(BlockingLockConcurrency, PoisonSeenFromAnotherThread) {
  Mutex<int> mutex(0);
  RwLock<int> lock(0);
  std::thread aborting([&] {
    abort_under([&] { return mutex.lock(); }, BROKEN);
    abort_under([&] { return lock.write(); }, BROKEN);
  });
  // After the join the poison flag set on the other thread must be visible here.
  aborting.join();
  EXPECT_EQ(broken_invariant_message([&] { (void)mutex.lock(); }), MUTEX_POISONED);
  EXPECT_EQ(broken_invariant_message([&] { (void)lock.read(); }), RWLOCK_POISONED);
}

TEST(BlockingLockConcurrency, DebugTextOfAHeldLockSaysLocked) {
  Mutex<int> mutex(3);
  RwLock<int> lock(4);
  auto [holder, release] = hold_on_other_thread([&] { return mutex.lock(); });
  auto [writer, release_writer] = hold_on_other_thread([&] { return lock.write(); });
  // debug_text returns "<locked>" while another thread holds the lock, instead of waiting for it.
  EXPECT_EQ(mutex.debug_text(), "Mutex { data: <locked> }");
  EXPECT_EQ(lock.debug_text(), "RwLock { data: <locked> }");
  release.set_value();
  release_writer.set_value();
  holder.join();
  writer.join();
  // Once released, the data shows again, unchanged at 3.
  EXPECT_EQ(mutex.debug_text(), "Mutex { data: 3 }");
}

TEST(BlockingLockConcurrency, StrictModeTurnsALongWaitIntoAFailure) {
  testing::ScopedStrictLockChecking strict(20ms);
  Mutex<int> mutex(0);
  RwLock<int> read_held(0);
  RwLock<int> write_held(0);
  auto [holder, release] = hold_on_other_thread([&] { return mutex.lock(); });
  auto [reader, release_reader] = hold_on_other_thread([&] { return read_held.read(); });
  auto [writer, release_writer] = hold_on_other_thread([&] { return write_held.write(); });
  // Each acquisition waits 20ms, then throws instead of blocking until the holder releases.
  EXPECT_EQ(broken_invariant_message([&] { (void)mutex.lock(); }),
            "Mutex lock timed out after 20ms — possible deadlock detected");
  // A shared holder blocks an exclusive acquisition, and an exclusive holder blocks a shared one.
  EXPECT_EQ(broken_invariant_message([&] { (void)read_held.write(); }),
            "RwLock write timed out after 20ms — possible deadlock detected");
  EXPECT_EQ(broken_invariant_message([&] { (void)write_held.read(); }),
            "RwLock read timed out after 20ms — possible deadlock detected");
  // Shared holders do not exclude each other.
  EXPECT_EQ(*read_held.read(), 0);
  release.set_value();
  release_reader.set_value();
  release_writer.set_value();
  holder.join();
  reader.join();
  writer.join();
  // A timed-out acquisition does not poison the lock; it can be taken normally after the holders
  // release.
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 0);
}

// Locks read the thread's broken-invariant count through a cached pointer.
// A thread-local made before the thread's first lock is destroyed after the
// count; a lock its destructor takes must still work, and not poison.
struct LocksWhenTheThreadEnds {
  Mutex<int>* mutex = nullptr;
  LocksWhenTheThreadEnds() = default;
  LocksWhenTheThreadEnds(const LocksWhenTheThreadEnds&) = delete;
  LocksWhenTheThreadEnds& operator=(const LocksWhenTheThreadEnds&) = delete;
  ~LocksWhenTheThreadEnds() {
    // The destructor takes the lock once, at thread exit, if a mutex was set.
    if (mutex != nullptr) ++*mutex->lock();
  }
};

TEST(BlockingLockConcurrency, LockTakenAsTheThreadEnds) {
  struct Case {
    const char* name;
    const std::function<void()>* abort;
    bool poisons;
  } cases[] = {{"broken invariant", &BROKEN, true}, {"runtime_error", &RUNTIME, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex<int> aborted(0);
    Mutex<int> at_exit(0);
    std::thread([&] {
      // Constructed on first use, before the thread's first lock, so it is destroyed after the
      // count the locks cache.
      thread_local LocksWhenTheThreadEnds locker;
      locker.mutex = &at_exit;
      abort_under([&] { return aborted.lock(); }, *c.abort);  // the thread's first lock
    }).join();
    // Poison from the exiting thread must still be recorded, and a runtime_error must still leave
    // the lock clean.
    EXPECT_EQ(aborted.is_poisoned(), c.poisons);
    EXPECT_FALSE(at_exit.is_poisoned());
    // The destructor's lock at thread exit incremented the counter exactly once.
    EXPECT_EQ(*at_exit.lock(), 1);
  }
}

TEST(BlockingLockConcurrency, ExclusiveGuardsSerialiseUpdates) {
  Mutex<int> counter(0);
  RwLock<int> shared(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Four threads each add 1000, so any lost update shows as a total below 4000.
        ++*counter.lock();
        ++*shared.write();
        (void)*shared.read();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 4000);
  EXPECT_EQ(*shared.read(), 4000);
}

// A lock destroyed and built again at the same address (as a cache cell is
// refilled in place) is a new lock: the order in which the old one was taken
// with others binds it no more, and under ThreadSanitizer taking the two the
// other way round is no inversion.
TEST(BlockingLockConcurrency, ALockRebuiltInPlaceCarriesNoOrderOfTheOldOne) {
  // make(nullptr) is only used to deduce the lock type from its return and constructs nothing.
  auto check = [](auto lock_of, auto make) {
    using Lock = std::remove_pointer_t<decltype(make(nullptr))>;
    Lock first(0);
    // Raw storage lets the second lock be destroyed and rebuilt at the same address.
    alignas(Lock) std::byte storage[sizeof(Lock)];
    Lock* second = make(storage);
    {
      // Taking first, then second records the order first before second.
      auto a = lock_of(first);
      auto b = lock_of(*second);
    }
    std::destroy_at(second);
    second = make(storage);
    std::thread([&] {
      // The other thread takes the rebuilt lock before first, the reverse of the order recorded
      // for the old lock at this address.
      auto b = lock_of(*second);
      auto a = lock_of(first);
      *b += 1;
      *a += 1;
    }).join();
    // The thread's increment of first shows up as 1.
    EXPECT_EQ(*lock_of(first), 1);
    // The storage owns nothing, so the rebuilt lock must be destroyed by hand.
    std::destroy_at(second);
  };
  check([](const Mutex<int>& m) { return m.lock(); },
        [](std::byte* at) { return at == nullptr ? nullptr : std::construct_at(reinterpret_cast<Mutex<int>*>(at), 0); });
  check([](const RwLock<int>& l) { return l.write(); },
        [](std::byte* at) { return at == nullptr ? nullptr : std::construct_at(reinterpret_cast<RwLock<int>*>(at), 0); });
}

}  // namespace
}  // namespace kelvane_common::sync::blocking
