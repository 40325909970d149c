#include "common/async/notification.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <vector>

namespace kelvane_common::async {

Notified::Notified(const Notified& other) : state_(other.state_), epoch_(other.epoch_) {
  if (state_) state_->handles.fetch_add(1, std::memory_order_seq_cst);
}

Notified& Notified::operator=(const Notified& other) {
  if (this != &other) *this = Notified(other);
  return *this;
}

Notified& Notified::operator=(Notified&& other) noexcept {
  if (this != &other) {
    if (state_) state_->handles.fetch_sub(1, std::memory_order_acq_rel);
    state_ = std::move(other.state_);
    epoch_ = other.epoch_;
  }
  return *this;
}

Notified::~Notified() {
  if (state_) state_->handles.fetch_sub(1, std::memory_order_acq_rel);
}

bool Notified::is_signalled() const { return state_ && state_->epoch.load(std::memory_order_acquire) != epoch_; }

namespace {
// Holds a copy of the handle, so the wait counts as a live handle for as long
// as it is pending, even when the caller's handle is gone.
asio::awaitable<void> wait_on(Notified handle, std::shared_ptr<detail::NotificationState> state, std::uint64_t epoch) {
  auto [error] = co_await detail::async_wait_until(
      state, &detail::NotificationState::waiters,
      [s = state.get(), epoch]() -> std::optional<std::error_code> {
        if (s->epoch.load(std::memory_order_relaxed) != epoch) return std::error_code{};
        return std::nullopt;
      },
      asio::experimental::as_tuple(asio::use_awaitable));
  (void)handle;
  if (error) throw asio::system_error(error);
}
}  // namespace

// Not a coroutine itself: the awaitable owns a copy of this handle.
asio::awaitable<void> Notified::wait() const { return wait_on(*this, state_, epoch_); }

Notified Notification::notified() const {
  // Counted before the epoch is read: a signal that sees no handle is then
  // ordered before this handle was made, so skipping it loses nothing.
  state_->handles.fetch_add(1, std::memory_order_seq_cst);
  return Notified(state_, state_->epoch.load(std::memory_order_seq_cst));
}

void Notification::notify_waiters() const {
  if (state_->handles.load(std::memory_order_seq_cst) == 0) return;
  std::vector<detail::WaitList::NodePtr> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->epoch.fetch_add(1, std::memory_order_seq_cst);
    woken = state_->waiters.take_all();
  }
  detail::wake(woken);
}

std::size_t Notification::queued_waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace kelvane_common::async
