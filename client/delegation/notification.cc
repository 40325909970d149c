/*
 * Implements the epoch handshake behind Notification: register_wait copies the shared epoch under
 * the mutex, notify_waiters raises it and drains the queue, and a wait counts as notified once the
 * two differ.
 */
#include "client/delegation/notification.h"

#include <asio/use_awaitable.hpp>

#include <optional>
#include <system_error>
#include <vector>

namespace tamsel_client::delegation {

// Not a coroutine itself: the returned awaitable holds the shared state and
// the epoch, not this handle.
asio::awaitable<void> NotificationWait::wait() const {
  return kelvane_common::async::detail::async_wait_until(
      state_, &detail::NotificationState::waiters,
      [state = state_.get(), epoch = epoch_]() -> std::optional<std::error_code> {
        // Any change counts: a wait registered at epoch 3 completes whether the epoch is now 4 or
        // 9.
        if (state->epoch != epoch) return std::error_code{};
        return std::nullopt;
      },
      asio::use_awaitable);
}

bool NotificationWait::notified() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch != epoch_;
}

NotificationWait Notification::register_wait() const {
  std::lock_guard lock(state_->mutex);
  return NotificationWait(state_, state_->epoch);
}

void Notification::notify_waiters() const {
  std::vector<kelvane_common::async::detail::WaitList::NodePtr> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->epoch;
    woken = state_->waiters.take_all();
  }
  // Queued nodes are woken only after the mutex has been released.
  kelvane_common::async::detail::wake(woken);
}

std::size_t Notification::queued_waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace tamsel_client::delegation
