// Semaphore: an asynchronous counting semaphore with first-come waiting.
//
// `acquire(n)` waits until `n` permits can be taken and yields a
// `SemaphorePermit` holding them; dropping the permit gives them back (from
// any thread, also after every Semaphore handle is gone). Waiters are served
// strictly in arrival order: while anyone waits, a newcomer queues too, so a
// waiter asking for many permits is never starved by small requests.
//
// Invariants:
//   - permits held + permits available + permits given to waiters whose
//     completion is still in flight == permits ever added (initial + add_permits
//     - forgotten); a granted permit always travels inside a SemaphorePermit,
//     so it returns even if its completion handler is destroyed unrun;
//   - a cancelled waiter leaves the queue at once (completing with
//     asio::error::operation_aborted) and never blocks those behind it; a
//     waiter cancelled after its grant still receives its permit, and the
//     permit returns when that result is dropped;
//   - after `close()` every queued and later acquire fails with
//     Errc::semaphore_closed ("semaphore closed"); permits still return.
//
// Threading: every member is safe from any thread. Copies of a Semaphore
// share the same permits. The internal lock is never held while a waiter
// resumes: waiters resume on their own executors.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "common/async/error.h"
#include "common/async/pending_operation.h"
#include "common/result.h"

namespace kelvane_common::async {

class SemaphorePermit;

namespace detail {

struct SemaphoreState;

struct SemaphoreWaiter {
  std::size_t wanted = 0;
  bool done = false;    // completed, cancelled or failed; guarded by the state's mutex
  bool queued = false;  // in the queue; guarded by the state's mutex
  std::list<std::shared_ptr<SemaphoreWaiter>>::iterator position;
  PendingCompletion<std::error_code, SemaphorePermit> completion;
};

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}
  // Fails the waiters still queued with Errc::semaphore_closed.
  ~SemaphoreState();

  void enqueue(std::shared_ptr<SemaphoreWaiter> waiter);
  void cancel(const std::shared_ptr<SemaphoreWaiter>& waiter);
  void release(std::size_t count);

  std::mutex mutex;
  std::size_t available;                                // guarded by mutex
  bool closed = false;                                  // guarded by mutex
  std::list<std::shared_ptr<SemaphoreWaiter>> waiters;  // guarded by mutex, arrival order
};

}  // namespace detail

// Permits taken from a Semaphore; gives them back when dropped. Move-only.
// An empty permit (default-constructed or moved-from) holds nothing.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  [[nodiscard]] explicit operator bool() const noexcept { return count_ != 0; }

  // Splits `n` permits off into a new SemaphorePermit; `n` above count() is a
  // broken invariant.
  [[nodiscard]] SemaphorePermit split(std::size_t n);
  // Takes over the permits of `other` (of the same semaphore).
  void merge(SemaphorePermit&& other);
  // Gives the permits back now.
  void release() noexcept;
  // Drops the permits without giving them back (the semaphore shrinks).
  void forget() noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Completes with (error_code, SemaphorePermit): success and `n` permits,
  // Errc::semaphore_closed, or asio::error::operation_aborted when cancelled.
  // acquire of 0 permits succeeds at once with an empty permit.
  template <typename CompletionToken>
  auto async_acquire(std::size_t n, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, SemaphorePermit)>(
        [state = state_, n](auto handler) {
          auto waiter = std::make_shared<detail::SemaphoreWaiter>();
          waiter->wanted = n;
          detail::on_cancel(handler, [weak_state = std::weak_ptr(state), weak = std::weak_ptr(waiter)] {
            auto s = weak_state.lock();
            auto w = weak.lock();
            if (s && w) s->cancel(w);
          });
          waiter->completion = detail::PendingCompletion<std::error_code, SemaphorePermit>(std::move(handler));
          state->enqueue(std::move(waiter));
        },
        token);
  }

  // Coroutine form of async_acquire with the error as a value; permits free
  // at the call (nobody queued) are taken there, without waiting.
  [[nodiscard]] asio::awaitable<Result<SemaphorePermit, std::error_code>> acquire(std::size_t n = 1);

  // Takes `n` permits at once if nobody waits and enough are available.
  // Errc::no_permits otherwise, Errc::semaphore_closed after close().
  [[nodiscard]] Result<SemaphorePermit, std::error_code> try_acquire(std::size_t n = 1);

  // Adds permits (serving waiters in order).
  void add_permits(std::size_t n);
  // Fails every queued and later acquire with Errc::semaphore_closed.
  void close();
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::size_t available_permits() const;
  // Number of queued waiters (for tests and gauges).
  [[nodiscard]] std::size_t waiters() const;
  // "Semaphore { available: 3, waiters: 0, closed: false }"
  [[nodiscard]] std::string debug_text() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace kelvane_common::async
