// Notification: a signal that wakes every wait handle created before it.
//
// A handle (`Notified`) records the notification's epoch when it is made; a
// signal moves the epoch on and wakes every queued waiter. A handle's wait
// completes at once when the epoch has moved since the handle was made, so a
// signal raised between making a handle and awaiting it is never lost. A
// signal raised while no handle exists is not remembered: a handle made
// afterwards waits for the next one.
//
// The cache engine makes handles and signals under its own lock, so "before"
// is well defined; with no handle alive a signal costs one atomic load.
//
// Cancellation: a cancelled wait throws asio::system_error (operation
// aborted), as the kit's other waits travel cancellation.
//
// Threading: every member is safe from any thread. Copies of a Notification
// share one signal; a handle keeps the shared state alive.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/async/wait_list.h"

namespace tamsel_client::cache::engine {

namespace detail {
struct NotificationState {
  std::mutex mutex;
  std::atomic<std::uint64_t> epoch{0};  // written under mutex
  std::atomic<std::size_t> handles{0};  // live Notified handles
  kelvane_common::async::detail::WaitList waiters{make_error_code(asio::error::operation_aborted)};  // guarded by mutex
};
}  // namespace detail

class Notified {
 public:
  Notified(Notified&& other) noexcept : state_(std::move(other.state_)), epoch_(other.epoch_) {}
  Notified& operator=(Notified&& other) noexcept;
  Notified(const Notified&) = delete;
  Notified& operator=(const Notified&) = delete;
  ~Notified();

  // Whether a signal came after this handle was made.
  [[nodiscard]] bool is_signalled() const;
  // Completes at the first signal after this handle was made (at once if it
  // already came). Throws asio::system_error when cancelled.
  [[nodiscard]] asio::awaitable<void> wait() const;

 private:
  friend class Notification;
  Notified(std::shared_ptr<detail::NotificationState> state, std::uint64_t epoch)
      : state_(std::move(state)), epoch_(epoch) {}

  std::shared_ptr<detail::NotificationState> state_;  // null once moved from
  std::uint64_t epoch_;
};

class Notification {
 public:
  Notification() : state_(std::make_shared<detail::NotificationState>()) {}

  // A handle that completes at the next signal.
  [[nodiscard]] Notified notified() const;
  // Wakes every handle made before this call.
  void notify_waiters() const;

  // Live handles (for tests).
  [[nodiscard]] std::size_t handles() const { return state_->handles.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::NotificationState> state_;
};

}  // namespace tamsel_client::cache::engine
