// Notify: a wake-up signal that stores at most one permit.
//
// `notify_one` wakes the oldest waiter of `notified()`; when nobody waits it
// stores one permit instead, which the next `notified()` consumes at once. A
// notify while a permit is already stored adds nothing. `notify_waiters`
// wakes every current waiter and stores nothing.
//
// A cancelled wait completes with asio::error::operation_aborted, leaves the
// queue and consumes nothing. A waiter woken by notify_one and cancelled
// before it resumes still completes with success (the wake-up is reported,
// not lost).
//
// Threading: every member is safe from any thread. Copies share one signal.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <system_error>

#include "common/async/error.h"
#include "common/async/wait_list.h"
#include "common/result.h"

namespace kelvane_common::async {

namespace detail {
struct NotifyState {
  std::mutex mutex;
  bool permit = false;                                           // guarded by mutex
  WaitList waiters{make_error_code(asio::error::operation_aborted)};  // guarded by mutex
};
}  // namespace detail

class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}

  void notify_one();
  void notify_waiters();

  // Completes with success when notified, operation_aborted when cancelled.
  template <typename CompletionToken>
  auto async_notified(CompletionToken&& token) {
    return detail::async_wait_until(
        state_, &detail::NotifyState::waiters,
        [state = state_.get()]() -> std::optional<std::error_code> {
          if (!state->permit) return std::nullopt;
          state->permit = false;
          return std::error_code{};
        },
        std::forward<CompletionToken>(token));
  }

  [[nodiscard]] asio::awaitable<Result<void, std::error_code>> notified();

  // As async_notified, but completes at once (leaving a stored permit for
  // others) when `ready()` holds. `ready` runs under the signal's lock as the
  // waiter registers, so a condition made true and then announced with
  // notify_one is never missed: either the check sees it, or the waiter is
  // queued before the announcement takes the lock.
  template <typename Ready, typename CompletionToken>
  auto async_notified_unless(Ready ready, CompletionToken&& token) {
    return detail::async_wait_until(
        state_, &detail::NotifyState::waiters,
        [state = state_.get(), ready = std::move(ready)]() -> std::optional<std::error_code> {
          if (ready()) return std::error_code{};
          if (!state->permit) return std::nullopt;
          state->permit = false;
          return std::error_code{};
        },
        std::forward<CompletionToken>(token));
  }

  // Whether a permit is stored (for tests).
  [[nodiscard]] bool has_permit() const;
  [[nodiscard]] std::size_t waiters() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace kelvane_common::async
