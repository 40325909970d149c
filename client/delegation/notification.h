// Notification: a wake-up signal for tasks that wait for a change of state
// guarded by someone else's lock (here, the delegation manager's).
//
// A wait is registered first and awaited later: `register_wait` takes the
// notification's epoch, and the returned NotificationWait completes once the
// epoch has moved past it. `notify_waiters` moves the epoch and wakes every
// wait registered before it, whether it is already being awaited or not; it
// stores nothing for waits registered afterwards. So a task registers under
// the owner's lock, checks the state, releases the lock and then awaits: a
// notification that lands between the release and the await is not lost.
//
// A woken task re-checks the state it waits for; a wake-up means "look
// again", not "your condition holds".
//
// Cancellation: an awaited wait that is cancelled leaves the queue and throws
// std::system_error(operation_aborted), as Asio operations do.
//
// Threading: every member is safe from any thread; copies share one signal.
// `notify_waiters` must not be called under a lock that a waiter's
// destruction could take (call it after releasing the owner's lock).
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/async/wait_list.h"

namespace tamsel_client::delegation {

namespace detail {
struct NotificationState {
  std::mutex mutex;
  std::uint64_t epoch = 0;  // guarded by mutex
  kelvane_common::async::detail::WaitList waiters{make_error_code(asio::error::operation_aborted)};  // by mutex
};
}  // namespace detail

// One registered wait; see the header comment.
class NotificationWait {
 public:
  // Completes once a notification arrived after the registration (at once
  // when one already has).
  [[nodiscard]] asio::awaitable<void> wait() const;

  // Whether a notification arrived after the registration.
  [[nodiscard]] bool notified() const;

 private:
  friend class Notification;
  NotificationWait(std::shared_ptr<detail::NotificationState> state, std::uint64_t epoch)
      : state_(std::move(state)), epoch_(epoch) {}

  std::shared_ptr<detail::NotificationState> state_;
  std::uint64_t epoch_;
};

class Notification {
 public:
  Notification() : state_(std::make_shared<detail::NotificationState>()) {}

  [[nodiscard]] NotificationWait register_wait() const;
  void notify_waiters() const;

  // Waits queued right now (for tests).
  [[nodiscard]] std::size_t queued_waiters() const;

  friend bool operator==(const Notification& a, const Notification& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::NotificationState> state_;
};

}  // namespace tamsel_client::delegation
