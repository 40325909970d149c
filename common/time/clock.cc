/*
 * Routes clock readings through an atomically installed FakeClock pointer, falling back to the
 * steady and system clocks when none is installed. FakeClock keeps both readings and a multimap of
 * timers ordered by instant, all under one mutex. advance steps the readings to each due timer in
 * turn and runs its callback with the mutex released. ScopedFakeClock publishes its member clock
 * on construction and clears the pointer on destruction.
 */
#include "common/time/clock.h"

#include <atomic>
#include <vector>

namespace kelvane_common::time {
namespace {

std::atomic<FakeClock*> installed_fake{nullptr};

}  // namespace

Instant now() {
  // The acquire load pairs with the release store in ScopedFakeClock, so a reader that sees the
  // pointer also sees a fully constructed clock.
  if (auto* fake = installed_fake.load(std::memory_order_acquire)) return fake->now();
  return MonotonicClock::now();
}

SystemTime system_now() {
  if (auto* fake = installed_fake.load(std::memory_order_acquire)) return fake->system_now();
  return SystemClock::now();
}

FakeClock* fake_clock() { return installed_fake.load(std::memory_order_acquire); }

// Starts from the real readings so that values derived from them (a grant's
// wall-clock expiry, for example) look ordinary in test output.
FakeClock::FakeClock() : monotonic_(MonotonicClock::now()), system_(SystemClock::now()) {}

Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

SystemTime FakeClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

void FakeClock::advance(Duration by) {
  Instant target;
  {
    std::lock_guard lock(mutex_);
    // The target is fixed before anything fires; timers that callbacks register beyond it stay
    // pending.
    target = monotonic_ + by;
  }
  // Fire timers one at a time so that each callback sees the clock at its own
  // instant and may register further timers.
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first > target) {
        // Both readings move by the same amount; the step is converted to the system clock's
        // duration.
        system_ += std::chrono::duration_cast<SystemClock::duration>(target - monotonic_);
        monotonic_ = target;
        return;
      }
      // A timer due at or before the current reading fires without moving the clock backwards.
      if (it->first > monotonic_) {
        system_ += std::chrono::duration_cast<SystemClock::duration>(it->first - monotonic_);
        monotonic_ = it->first;
      }
      fire = std::move(it->second.second);
      timers_.erase(it);
    }
    // Fired after the lock is released; a callback calling now() or register_timer would otherwise
    // deadlock on the non-recursive mutex.
    fire();
  }
}

bool FakeClock::advance_to_next_timer() {
  Instant next = next_timer();
  if (next == Instant::max()) return false;
  Instant current = now();
  // A timer already due gives a zero advance, which still fires it.
  advance(next > current ? next - current : Duration::zero());
  return true;
}

FakeClock::TimerId FakeClock::register_timer(Instant at, std::function<void()> fire) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // A timer at or before now is not stored; it fires on the caller's thread after the lock is
    // released, and its id is still used up.
    if (at > monotonic_) {
      timers_.emplace(at, std::make_pair(id, std::move(fire)));
      return id;
    }
  }
  fire();
  return id;
}

bool FakeClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  // The map is keyed by instant, so finding an id needs a linear scan.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t FakeClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

Instant FakeClock::next_timer() const {
  std::lock_guard lock(mutex_);
  return timers_.empty() ? Instant::max() : timers_.begin()->first;
}

ScopedFakeClock::ScopedFakeClock() { installed_fake.store(&clock_, std::memory_order_release); }

ScopedFakeClock::~ScopedFakeClock() { installed_fake.store(nullptr, std::memory_order_release); }

}  // namespace kelvane_common::time
