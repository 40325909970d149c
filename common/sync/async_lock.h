// AsyncMutex: an asynchronous mutex with poisoning and optional strict
// timeouts, for state that a task holds across co_await (a stream during a
// request-and-response exchange, a queue of failures).
//
// `lock` suspends the task (never a thread) until the mutex is free;
// lockers are served in arrival order (the kit's FIFO Semaphore of one
// permit). A waiting `lock` may be cancelled (a deadline, a race): it
// leaves the queue and nothing changes.
//
// Poisoning: the mutex is poisoned when a guard is dropped while a broken
// invariant raised since the holder last had the value in hand unwinds the
// holder's own frames; the value may then be half-updated. Afterwards every
// `lock`, `lock_checked` and `into_inner` raises the broken invariant
// "Mutex is poisoned — a thread panicked while holding the lock".
// Cancellation and deadlines unwind with asio's operation_aborted, never a
// BrokenInvariant, so they leave the mutex unpoisoned.
//
// How a guard tells: as the blocking guards do (common/sync/blocking.h), it
// marks the thread's count of exceptions in flight and of live broken
// invariants, and poisons when both have grown at its release. A coroutine
// may hold the guard across co_await and go on on another thread, whose
// counts say nothing of the mark: so the mark is taken again, with its
// thread, whenever the value is reached (`*`, `->`), and a guard dropped on
// another thread than its mark's does not poison: since its holder last
// reached the value, nothing the holder did can have left it half-made.
// Nor does a broken invariant alive before the mark (kept in an
// exception_ptr, say) while an ordinary exception unwinds the guard.
//
// Strict checking: while strict lock checking is on (common/sync/blocking.h,
// off in the system), `lock_checked` waits at most the strict limit (300 s)
// on the kit's clock and then raises "Mutex lock timed out after 300s —
// possible deadlock detected"; otherwise it is `lock`.
//
// Thread safety: safe from any thread and task. A guard may be moved
// between threads with its task; it must not outlive its mutex.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/system_error.hpp>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "common/async/race.h"
#include "common/async/semaphore.h"
#include "common/error/broken_invariant.h"
#include "common/sync/blocking.h"
#include "common/time/clock.h"

namespace kelvane_common::sync::async_lock {

namespace detail {
// Where a guard's holder last had the value in hand: the thread and what it
// was unwinding then.
class HolderMark {
 public:
  HolderMark() noexcept : thread_(std::this_thread::get_id()) {}

  // True when, on the marked thread, a broken invariant raised since the
  // mark is unwinding the stack.
  [[nodiscard]] bool aborted_by_broken_invariant() const noexcept {
    return std::this_thread::get_id() == thread_ && unwinding_.aborted_by_broken_invariant();
  }

 private:
  std::thread::id thread_;
  sync::detail::UnwindMark unwinding_;
};
}  // namespace detail

template <typename T>
class AsyncMutex;

template <typename T>
class [[nodiscard]] AsyncMutexGuard {
 public:
  // An empty guard: holds nothing (asynchronous plumbing needs a default).
  AsyncMutexGuard() noexcept : mutex_(nullptr) {}
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), permit_(std::move(other.permit_)), mark_(other.mark_) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) = delete;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() {
    if (mutex_ == nullptr) return;
    if (mark_.aborted_by_broken_invariant()) mutex_->poisoned_.store(true, std::memory_order_release);
    permit_.release();
  }

  // Reaching the value marks the holder's place again (see the header).
  T& operator*() const noexcept {
    mark_ = detail::HolderMark();
    return mutex_->value_;
  }
  T* operator->() const noexcept {
    mark_ = detail::HolderMark();
    return &mutex_->value_;
  }

 private:
  friend class AsyncMutex<T>;
  AsyncMutexGuard(AsyncMutex<T>& mutex, async::SemaphorePermit permit) noexcept
      : mutex_(&mutex), permit_(std::move(permit)) {}

  AsyncMutex<T>* mutex_;  // null once moved from
  async::SemaphorePermit permit_;
  mutable detail::HolderMark mark_;
};

template <typename T>
class AsyncMutex {
 public:
  template <typename... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] asio::awaitable<AsyncMutexGuard<T>> lock() {
    auto permit = co_await semaphore_.acquire(1);
    if (!permit) throw asio::system_error(permit.error());
    co_return checked_guard(std::move(*permit));
  }

  [[nodiscard]] asio::awaitable<AsyncMutexGuard<T>> lock_checked() {
    if (!strict_lock_checking_enabled()) co_return co_await lock();
    const auto limit = sync::detail::strict_lock_timeout();
    auto raced = co_await async::race_deadline(time::now() + limit,
                                               semaphore_.async_acquire(1, asio::experimental::deferred));
    auto [error, permit] = std::move(raced.b);
    // A permit granted in the same moment as the time-out is kept.
    if (!error && permit) co_return checked_guard(std::move(permit));
    if (raced.a_first()) panic_on_mutex_lock_error(LockError::timed_out(limit));
    throw asio::system_error(error);
  }

  // The value; the mutex must not be locked. Poisoned: the broken invariant.
  [[nodiscard]] T into_inner() && {
    if (poisoned_.load(std::memory_order_acquire)) panic_on_mutex_lock_error(LockError::poisoned());
    KELVANE_ENSURE(semaphore_.available_permits() == 1, "AsyncMutex::into_inner called while the mutex is locked");
    return std::move(value_);
  }

  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  [[nodiscard]] bool is_locked() const { return semaphore_.available_permits() == 0; }

 private:
  friend class AsyncMutexGuard<T>;

  AsyncMutexGuard<T> checked_guard(async::SemaphorePermit permit) {
    if (poisoned_.load(std::memory_order_acquire)) {
      permit.release();
      panic_on_mutex_lock_error(LockError::poisoned());
    }
    return AsyncMutexGuard<T>(*this, std::move(permit));
  }

  async::Semaphore semaphore_{1};
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by the semaphore's one permit
};

}  // namespace kelvane_common::sync::async_lock
