// Blocking lock wrappers for shared state: `Mutex<T>` and `RwLock<T>`.
//
// Each owns the value it protects; the value is reached only through a guard,
// and dropping the guard releases the lock. `lock`, `read` and `write` are
// const: the lock, not constness, guards the value, so a lock held through a
// const reference works like any other.
//
// Poisoning. A lock is poisoned when the operation holding it exclusively (a
// `MutexGuard` or an `RwLockWriteGuard`) is aborted by a broken invariant, so
// that the value may be half-updated. A poisoned lock stays poisoned; every
// later `lock`, `read` or `write` raises a BrokenInvariant with a fixed
// message. Cancellation (Asio's operation_aborted travels as an exception
// through co_await) and ordinary errors do not poison, nor does anything that
// unwinds through a shared guard.
//
// How a guard tells: at lock time it records `std::uncaught_exceptions()` and
// the thread's count of live BrokenInvariant objects (see
// common/error/broken_invariant.h). At release it poisons only when both have
// grown: the stack is being unwound by an exception thrown since the lock was
// taken, and a broken invariant created since then is alive on this thread. A
// guard taken while already unwinding (in a destructor run by the unwinding)
// and released before that unwinding ends therefore does not poison. A broken
// invariant rethrown from an exception_ptr made on another thread is not seen;
// blocking guards are never held across co_await, so the exception that
// unwinds through one is thrown on the guard's own thread.
//
// Cost: out of strict mode an uncontended `lock` or `write` is the raw lock's
// own acquire plus two reads through pointers cached in one plain
// thread-local, and its release one more read before the raw unlock; the
// strict flag is a plain read. The fast paths are inlined and the failures
// kept out of line.
//
// Strict lock checking: when the process-wide flag is on, a lock that cannot
// be taken within 300 seconds raises a BrokenInvariant naming a possible
// deadlock. Nothing in the system turns the flag on; out of strict mode locks
// wait without limit. The strict wait uses the real monotonic clock, since a
// blocked thread cannot wait on the fake one.
//
// Thread safety: the wrappers are safe to share between threads. A guard
// belongs to the thread that took it and must be released there. Lock order
// between different locks is the callers' business; no operation here takes
// two locks.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define KELVANE_SYNC_TSAN 1
#endif
#endif

namespace kelvane_common::sync {

enum class RwLockMode : std::uint8_t { Read, Write };

// "read" or "write".
[[nodiscard]] std::string_view to_string(RwLockMode mode);

// The limit of a strict-mode wait.
inline constexpr std::chrono::seconds STRICT_LOCK_TIMEOUT{300};

namespace detail {

// The standard locks' destructors are trivial here, so ThreadSanitizer never
// sees them end: a lock rebuilt at the same address (a cache cell refilled in
// place) would inherit the old lock's ordering history and be reported in
// cycles no thread can form. Its end is told explicitly.
inline void forget_lock_history([[maybe_unused]] void* raw) noexcept {
#ifdef KELVANE_SYNC_TSAN
  __tsan_mutex_destroy(raw, 0);
#endif
}

inline std::atomic<bool> strict_lock_checking{false};
}  // namespace detail

// The process-wide strict flag; off unless a test turns it on. A plain read,
// inline: every lock asks it.
[[nodiscard]] inline bool strict_lock_checking_enabled() noexcept {
  return detail::strict_lock_checking.load(std::memory_order_relaxed);
}

// Why a lock could not be taken.
struct LockError {
  enum class Kind : std::uint8_t { Poisoned, TimedOut };
  Kind kind = Kind::Poisoned;
  std::chrono::nanoseconds waited{0};  // for TimedOut

  static LockError poisoned() { return {Kind::Poisoned, {}}; }
  static LockError timed_out(std::chrono::nanoseconds after) { return {Kind::TimedOut, after}; }
};

// Raise the failure of a lock as a BrokenInvariant; never return.
[[noreturn]] void panic_on_mutex_lock_error(const LockError& error);
[[noreturn]] void panic_on_rwlock_lock_error(const LockError& error, RwLockMode mode);

// A duration in its short debug form: "300s", "1.5s", "20ms", "7µs", "3ns".
[[nodiscard]] std::string duration_debug_text(std::chrono::nanoseconds duration);

namespace testing {

// Turns strict lock checking on for its lifetime, with a shorter limit so a
// test can see the timeout. Tests only; does not nest.
class ScopedStrictLockChecking {
 public:
  explicit ScopedStrictLockChecking(std::chrono::nanoseconds limit);
  ~ScopedStrictLockChecking();
  ScopedStrictLockChecking(const ScopedStrictLockChecking&) = delete;
  ScopedStrictLockChecking& operator=(const ScopedStrictLockChecking&) = delete;
};

}  // namespace testing

namespace detail {

// The current strict-mode limit (STRICT_LOCK_TIMEOUT unless a test shortened it).
[[nodiscard]] std::chrono::nanoseconds strict_lock_timeout() noexcept;

// What a guard compares to tell an abort by a broken invariant (see the
// header comment): the number of exceptions the thread is unwinding, as
// std::uncaught_exceptions() counts them, and the thread's count of live
// BrokenInvariant objects.
//
// Both are asked through pointers cached in a plain thread-local, filled on
// the thread's first lock: std::uncaught_exceptions() goes through the C++
// runtime's own thread-local block, and the broken-invariant count through a
// thread-local shared pointer with its initialisation guard, each costing
// more than the lock it marks. The runtime's block lives as long as the
// thread, at a fixed address; its layout is the one the Itanium C++ ABI fixes
// (caught-exception chain, then the uncaught count). The count lives while
// the thread's own shared pointer does: a thread-exit hook made after that
// pointer, and so run before it goes, points the cache at a counter that
// stays 0, so a lock taken by a late thread-exit destructor reads no freed
// memory (and does not poison).
struct ItaniumEhGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};
struct UnwindCounters {
  const ItaniumEhGlobals* runtime = nullptr;          // set on first use
  const std::atomic<std::int64_t>* broken = nullptr;  // set once the thread's counter exists
};
// Constant-initialised and trivially destroyed: reading it needs no guard.
inline thread_local UnwindCounters this_thread_unwind_counters;

// The first use on a thread, or a thread whose counter could not be made.
[[gnu::cold]] int uncaught_exceptions_first_use() noexcept;
[[gnu::cold]] std::int64_t live_broken_invariants_first_use() noexcept;

[[nodiscard]] inline int uncaught_exceptions_fast() noexcept {
  const ItaniumEhGlobals* runtime = this_thread_unwind_counters.runtime;
  if (runtime == nullptr) [[unlikely]] return uncaught_exceptions_first_use();
  return static_cast<int>(runtime->uncaught_exceptions);
}
[[nodiscard]] inline std::int64_t live_broken_invariants_fast() noexcept {
  const std::atomic<std::int64_t>* broken = this_thread_unwind_counters.broken;
  if (broken == nullptr) [[unlikely]] return live_broken_invariants_first_use();
  return broken->load(std::memory_order_relaxed);
}

// What the thread was unwinding when a guard was taken; see the header comment.
// The release asks the runtime's uncaught count first: almost every release
// finds the thread not unwinding, and needs no second read.
class UnwindMark {
 public:
  UnwindMark() noexcept : uncaught_(uncaught_exceptions_fast()), broken_(live_broken_invariants_fast()) {}

  // True when a broken invariant thrown since the mark is unwinding the stack.
  [[nodiscard]] bool aborted_by_broken_invariant() const noexcept {
    return uncaught_exceptions_fast() > uncaught_ && live_broken_invariants_fast() > broken_;
  }

 private:
  int uncaught_;
  std::int64_t broken_;
};

// Strict mode: takes `raw` exclusively or, with `Shared`, shared, polling
// toward the strict-mode limit; false when the limit passed. Polling keeps
// the lock itself a plain mutex; strict mode is for tests.
template <bool Shared, typename Raw>
[[nodiscard]] bool lock_polling_until_strict_limit(Raw& raw) {
  auto try_once = [&] {
    if constexpr (Shared) {
      return raw.try_lock_shared();
    } else {
      return raw.try_lock();
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + strict_lock_timeout();
  auto pause = std::chrono::microseconds(10);
  while (!try_once()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  return true;
}

// Takes `raw` exclusively or, with `Shared`, shared, in strict mode; raises
// the time-out failure of `Failure` when the strict limit passed. Out of
// line: the lock's fast path is the raw acquire alone.
template <bool Shared, typename Raw, typename Failure>
[[gnu::cold, gnu::noinline]] void lock_strictly(Raw& raw, Failure&& fail_timed_out) {
  if (!lock_polling_until_strict_limit<Shared>(raw)) fail_timed_out(LockError::timed_out(strict_lock_timeout()));
}

// Takes `raw` exclusively or, with `Shared`, shared (strict mode above).
// Out of strict mode this is the raw lock's own acquire, which waits without
// limit: a try first would cost a second atomic operation on every
// uncontended lock.
template <bool Shared, typename Raw, typename Failure>
inline void lock_within_strict_limit(Raw& raw, Failure&& fail_timed_out) {
  if (strict_lock_checking_enabled()) [[unlikely]] {
    lock_strictly<Shared>(raw, fail_timed_out);
    return;
  }
  if constexpr (Shared) {
    raw.lock_shared();
  } else {
    raw.lock();
  }
}

// Releases `raw` (taken exclusively or, with `Shared`, shared) and raises
// the poisoned failure of `Failure`.
template <bool Shared, typename Raw, typename Failure>
[[noreturn, gnu::cold, gnu::noinline]] void unlock_and_fail_poisoned(Raw& raw, Failure&& fail) {
  if constexpr (Shared) {
    raw.unlock_shared();
  } else {
    raw.unlock();
  }
  fail(LockError::poisoned());
  __builtin_unreachable();
}

// The debug text of a value: `format(value)` when given, else fmt's "{}".
template <typename T>
std::string value_debug_text(const T& value) {
  if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    return "..";
  }
}

}  // namespace detail

}  // namespace kelvane_common::sync

namespace kelvane_common::sync::blocking {

template <typename T>
class Mutex;
template <typename T>
class RwLock;

// Proof of holding a Mutex; read and write access to the value.
template <typename T>
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)), mark_(other.mark_) {}
  MutexGuard& operator=(MutexGuard&&) = delete;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() {
    if (mutex_ == nullptr) return;
    if (mark_.aborted_by_broken_invariant()) mutex_->poisoned_.store(true, std::memory_order_release);
    mutex_->raw_.unlock();
  }

  T& operator*() const noexcept { return mutex_->value_; }
  T* operator->() const noexcept { return &mutex_->value_; }

  // The guarded value's own debug text.
  template <typename F>
  [[nodiscard]] std::string debug_text(F&& format_value) const {
    return std::string(format_value(mutex_->value_));
  }
  [[nodiscard]] std::string debug_text() const { return sync::detail::value_debug_text(mutex_->value_); }

 private:
  friend class Mutex<T>;
  MutexGuard(const Mutex<T>& mutex, sync::detail::UnwindMark mark) noexcept : mutex_(&mutex), mark_(mark) {}

  const Mutex<T>* mutex_;  // null once moved from
  sync::detail::UnwindMark mark_;
};

// A value behind an exclusive lock that treats poisoning as fatal.
template <typename T>
class Mutex {
 public:
  template <typename... Args>
    requires std::is_constructible_v<T, Args...>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~Mutex() { sync::detail::forget_lock_history(&raw_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock (see the header for strict mode) and fails when poisoned.
  [[nodiscard, gnu::always_inline]] inline MutexGuard<T> lock() const {
    // Marked before the raw lock: the same instant for unwinding, and the
    // thread-local reads stay clear of the lock's atomic operation.
    const sync::detail::UnwindMark mark;
    sync::detail::lock_within_strict_limit<false>(raw_, FAIL);
    // The flag is only set under the lock, whose acquire orders it.
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]] {
      sync::detail::unlock_and_fail_poisoned<false>(raw_, FAIL);
    }
    return MutexGuard<T>(*this, mark);
  }

  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // "Mutex { data: <value> }", with <poisoned> or <locked> in place of the
  // value when it is poisoned or cannot be taken at once.
  template <typename F>
  [[nodiscard]] std::string debug_text(F&& format_value) const {
    std::string data;
    if (!raw_.try_lock()) {
      data = "<locked>";
    } else {
      std::lock_guard<std::mutex> held(raw_, std::adopt_lock);
      data = poisoned_.load(std::memory_order_acquire) ? std::string("<poisoned>") : std::string(format_value(value_));
    }
    return debug::Record("Mutex").field("data", data).finish();
  }
  [[nodiscard]] std::string debug_text() const {
    return debug_text([](const T& value) { return sync::detail::value_debug_text(value); });
  }

 private:
  friend class MutexGuard<T>;

  static constexpr auto FAIL = [](const LockError& error) { panic_on_mutex_lock_error(error); };

  mutable std::mutex raw_;
  mutable std::atomic<bool> poisoned_{false};
  mutable T value_;  // guarded by raw_
};

// Shared proof of holding an RwLock for reading. Releasing it never poisons.
template <typename T>
class [[nodiscard]] RwLockReadGuard {
 public:
  RwLockReadGuard(RwLockReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  RwLockReadGuard& operator=(RwLockReadGuard&&) = delete;
  RwLockReadGuard(const RwLockReadGuard&) = delete;
  RwLockReadGuard& operator=(const RwLockReadGuard&) = delete;
  ~RwLockReadGuard() {
    if (lock_ != nullptr) lock_->raw_.unlock_shared();
  }

  const T& operator*() const noexcept { return lock_->value_; }
  const T* operator->() const noexcept { return &lock_->value_; }

 private:
  friend class RwLock<T>;
  explicit RwLockReadGuard(const RwLock<T>& lock) noexcept : lock_(&lock) {}

  const RwLock<T>* lock_;  // null once moved from
};

// Exclusive proof of holding an RwLock for writing; poisons like MutexGuard.
template <typename T>
class [[nodiscard]] RwLockWriteGuard {
 public:
  RwLockWriteGuard(RwLockWriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), mark_(other.mark_) {}
  RwLockWriteGuard& operator=(RwLockWriteGuard&&) = delete;
  RwLockWriteGuard(const RwLockWriteGuard&) = delete;
  RwLockWriteGuard& operator=(const RwLockWriteGuard&) = delete;
  ~RwLockWriteGuard() {
    if (lock_ == nullptr) return;
    if (mark_.aborted_by_broken_invariant()) lock_->poisoned_.store(true, std::memory_order_release);
    lock_->raw_.unlock();
  }

  T& operator*() const noexcept { return lock_->value_; }
  T* operator->() const noexcept { return &lock_->value_; }

 private:
  friend class RwLock<T>;
  RwLockWriteGuard(const RwLock<T>& lock, sync::detail::UnwindMark mark) noexcept : lock_(&lock), mark_(mark) {}

  const RwLock<T>* lock_;  // null once moved from
  sync::detail::UnwindMark mark_;
};

// A value behind a reader-writer lock that treats poisoning as fatal.
template <typename T>
class RwLock {
 public:
  template <typename... Args>
    requires std::is_constructible_v<T, Args...>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~RwLock() { sync::detail::forget_lock_history(&raw_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  [[nodiscard, gnu::always_inline]] inline RwLockReadGuard<T> read() const {
    sync::detail::lock_within_strict_limit<true>(raw_, FAIL_READ);
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]] {
      sync::detail::unlock_and_fail_poisoned<true>(raw_, FAIL_READ);
    }
    return RwLockReadGuard<T>(*this);
  }

  [[nodiscard, gnu::always_inline]] inline RwLockWriteGuard<T> write() const {
    const sync::detail::UnwindMark mark;  // before the raw lock, as in Mutex::lock
    sync::detail::lock_within_strict_limit<false>(raw_, FAIL_WRITE);
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]] {
      sync::detail::unlock_and_fail_poisoned<false>(raw_, FAIL_WRITE);
    }
    return RwLockWriteGuard<T>(*this, mark);
  }

  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // "RwLock { data: <value> }" under a momentary shared try-lock, with
  // <poisoned> or <locked> in place of the value.
  template <typename F>
  [[nodiscard]] std::string debug_text(F&& format_value) const {
    std::string data;
    if (!raw_.try_lock_shared()) {
      data = "<locked>";
    } else {
      std::shared_lock<std::shared_mutex> held(raw_, std::adopt_lock);
      data = poisoned_.load(std::memory_order_acquire) ? std::string("<poisoned>") : std::string(format_value(value_));
    }
    return debug::Record("RwLock").field("data", data).finish();
  }
  [[nodiscard]] std::string debug_text() const {
    return debug_text([](const T& value) { return sync::detail::value_debug_text(value); });
  }

 private:
  friend class RwLockReadGuard<T>;
  friend class RwLockWriteGuard<T>;

  static constexpr auto FAIL_READ = [](const LockError& error) { panic_on_rwlock_lock_error(error, RwLockMode::Read); };
  static constexpr auto FAIL_WRITE = [](const LockError& error) {
    panic_on_rwlock_lock_error(error, RwLockMode::Write);
  };

  mutable std::shared_mutex raw_;
  mutable std::atomic<bool> poisoned_{false};
  mutable T value_;  // guarded by raw_
};

}  // namespace kelvane_common::sync::blocking
