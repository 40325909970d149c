/*
 * Holds the out-of-line parts of the blocking locks: short duration text, the fixed failure
 * messages for Mutex and RwLock, and the first-use paths that fill the per-thread pointers
 * UnwindMark reads. It also stores the strict-mode limit that ScopedStrictLockChecking sets and
 * restores. Inline fast paths in the header call the cold functions here only on a thread's first
 * lock or on failure.
 */
#include "common/sync/blocking.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kelvane_common::sync {
namespace {

// The current strict limit in nanoseconds, starting at STRICT_LOCK_TIMEOUT; read relaxed because
// it is a lone value.
std::atomic<std::int64_t> strict_timeout_nanos{std::chrono::nanoseconds(STRICT_LOCK_TIMEOUT).count()};

// `whole` units plus `fraction` of `fraction_digits` digits, trailing zeros
// dropped: (1, 500, 3, "s") gives "1.5s".
std::string with_fraction(std::int64_t whole, std::int64_t fraction, int fraction_digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Pads with leading zeros: 1'000'050'000ns gives whole 1 and fraction 50000, padded to
    // "000050000" and trimmed to "00005", so "1.00005s". Callers pass a remainder below
    // 10^fraction_digits.
    digits.insert(0, static_cast<std::size_t>(fraction_digits) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string_view to_string(RwLockMode mode) { return mode == RwLockMode::Read ? "read" : "write"; }

std::string duration_debug_text(std::chrono::nanoseconds duration) {
  std::int64_t nanos = duration.count();
  if (nanos < 0) return "-" + duration_debug_text(-duration);
  // Picks the largest unit reaching 1: 20'000'000ns gives "20ms", 7'000 gives "7µs".
  if (nanos >= 1'000'000'000) return with_fraction(nanos / 1'000'000'000, nanos % 1'000'000'000, 9, "s");
  if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
  return std::to_string(nanos) + "ns";
}

void panic_on_mutex_lock_error(const LockError& error) {
  // Poisoned is checked first; any other kind is reported as a time-out.
  if (error.kind == LockError::Kind::Poisoned) {
    error::broken_invariant("Mutex is poisoned — a thread panicked while holding the lock");
  }
  error::broken_invariant("Mutex lock timed out after {} — possible deadlock detected",
                          duration_debug_text(error.waited));
}

void panic_on_rwlock_lock_error(const LockError& error, RwLockMode mode) {
  if (error.kind == LockError::Kind::Poisoned) {
    error::broken_invariant("RwLock is poisoned — a thread panicked while holding the write lock");
  }
  error::broken_invariant("RwLock {} timed out after {} — possible deadlock detected", to_string(mode),
                          duration_debug_text(error.waited));
}

namespace detail {

namespace {

// What the cache reads once the thread's own counter is gone.
const std::atomic<std::int64_t> NOTHING_COUNTED{0};

// A thread-local whose destructor repoints the cached counter at NOTHING_COUNTED, so lock reads
// after the thread's own counter is gone see 0.
struct ForgetCounterAtThreadExit {
  ForgetCounterAtThreadExit() = default;
  ForgetCounterAtThreadExit(const ForgetCounterAtThreadExit&) = delete;
  ForgetCounterAtThreadExit& operator=(const ForgetCounterAtThreadExit&) = delete;
  ~ForgetCounterAtThreadExit() { this_thread_unwind_counters.broken = &NOTHING_COUNTED; }
};

}  // namespace

int uncaught_exceptions_first_use() noexcept {
  // Caches the runtime's exception globals, read with the Itanium layout declared in the header,
  // so later calls skip __cxa_get_globals.
  const auto* runtime = reinterpret_cast<const ItaniumEhGlobals*>(abi::__cxa_get_globals());
  this_thread_unwind_counters.runtime = runtime;
  return static_cast<int>(runtime->uncaught_exceptions);
}

std::int64_t live_broken_invariants_first_use() noexcept {
  try {
    // May throw while making the counter; the catch below then leaves the cache empty.
    const auto& counter = error::detail::this_thread_live_counter();
    // Made after the counter, so thread exit runs it before the counter goes.
    thread_local const ForgetCounterAtThreadExit forget;
    (void)forget;
    // From here the fast path loads this atomic directly.
    this_thread_unwind_counters.broken = &counter->live;
    return counter->live.load(std::memory_order_relaxed);
  } catch (...) {
    return 0;  // the counter could not be made, so nothing counted on it; asked again next time
  }
}

std::chrono::nanoseconds strict_lock_timeout() noexcept {
  return std::chrono::nanoseconds(strict_timeout_nanos.load(std::memory_order_relaxed));
}

}  // namespace detail

namespace testing {

ScopedStrictLockChecking::ScopedStrictLockChecking(std::chrono::nanoseconds limit) {
  // The limit is stored before the flag goes on; the destructor turns the flag off before
  // restoring the default.
  strict_timeout_nanos.store(limit.count(), std::memory_order_relaxed);
  detail::strict_lock_checking.store(true, std::memory_order_relaxed);
}

ScopedStrictLockChecking::~ScopedStrictLockChecking() {
  detail::strict_lock_checking.store(false, std::memory_order_relaxed);
  strict_timeout_nanos.store(std::chrono::nanoseconds(STRICT_LOCK_TIMEOUT).count(), std::memory_order_relaxed);
}

}  // namespace testing

}  // namespace kelvane_common::sync
