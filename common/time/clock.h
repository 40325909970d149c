// The process's clocks, replaceable by a fake clock in tests.
//
// All code reads time through `now()` (monotonic) and `system_now()` (wall
// clock), never from std::chrono directly, so that a test can install a
// FakeClock and drive every timing path (1 s, 10 s, 60 s, 300 s) without
// sleeping. Timers of the asynchronous kit register with the fake clock while
// one is installed and fire when it is advanced past their instant.
//
// Thread safety: every function is safe from any thread. Installing and
// removing a fake clock is meant for a test's set-up and tear-down, while no
// other thread reads the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kelvane_common::time {

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;
using SystemClock = std::chrono::system_clock;
using SystemTime = SystemClock::time_point;
using Duration = std::chrono::nanoseconds;

// Monotonic now: the fake clock's reading while one is installed.
[[nodiscard]] Instant now();
// Wall-clock now: the fake clock's reading while one is installed.
[[nodiscard]] SystemTime system_now();

// A manually advanced clock. Both readings move together.
class FakeClock {
 public:
  using TimerId = std::uint64_t;

  FakeClock();

  [[nodiscard]] Instant now() const;
  [[nodiscard]] SystemTime system_now() const;

  // Moves time forward and fires, in instant order, every timer that falls
  // due, outside the clock's lock. A timer registered by a fired callback for
  // an instant already reached fires in the same call.
  void advance(Duration by);
  // Advances to the earliest registered timer (if any) and fires it.
  // Returns false when no timer was registered.
  bool advance_to_next_timer();

  // Registers `fire` to run once when time reaches `at` (at once, on the
  // calling thread, when `at` is not in the future). The callback must not
  // block. Returns an id for `cancel`.
  TimerId register_timer(Instant at, std::function<void()> fire);
  // Removes a timer that has not fired; returns whether it was still pending.
  bool cancel(TimerId id);
  [[nodiscard]] std::size_t pending_timers() const;
  // Instant of the earliest pending timer, or Instant::max() when none.
  [[nodiscard]] Instant next_timer() const;

 private:
  mutable std::mutex mutex_;
  Instant monotonic_;                                               // guarded by mutex_
  SystemTime system_;                                               // guarded by mutex_
  TimerId next_id_ = 1;                                             // guarded by mutex_
  std::multimap<Instant, std::pair<TimerId, std::function<void()>>> timers_;  // guarded by mutex_
};

// The installed fake clock, or nullptr while the real clocks are in use.
[[nodiscard]] FakeClock* fake_clock();

// Installs a fake clock for its lifetime (tests only; does not nest).
class ScopedFakeClock {
 public:
  ScopedFakeClock();
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  FakeClock& clock() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

}  // namespace kelvane_common::time
