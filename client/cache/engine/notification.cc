#include "client/cache/engine/notification.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tamsel_client::cache::engine {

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
asio::awaitable<void> wait_on(std::shared_ptr<detail::NotificationState> state, std::uint64_t epoch) {
  auto [error] = co_await kelvane_common::async::detail::async_wait_until(
      state, &detail::NotificationState::waiters,
      [s = state.get(), epoch]() -> std::optional<std::error_code> {
        if (s->epoch.load(std::memory_order_relaxed) != epoch) return std::error_code{};
        return std::nullopt;
      },
      asio::experimental::as_tuple(asio::use_awaitable));
  if (error) throw asio::system_error(error);
}
}  // namespace

// Not a coroutine itself: the awaitable holds the shared state, not this handle.
asio::awaitable<void> Notified::wait() const { return wait_on(state_, epoch_); }

Notified Notification::notified() const {
  // Counted before the epoch is read: a signal that sees no handle is then
  // ordered before this handle was made, so skipping it loses nothing.
  state_->handles.fetch_add(1, std::memory_order_seq_cst);
  return Notified(state_, state_->epoch.load(std::memory_order_seq_cst));
}

void Notification::notify_waiters() const {
  if (state_->handles.load(std::memory_order_seq_cst) == 0) return;
  std::vector<kelvane_common::async::detail::WaitList::NodePtr> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->epoch.fetch_add(1, std::memory_order_seq_cst);
    woken = state_->waiters.take_all();
  }
  kelvane_common::async::detail::wake(woken);
}

}  // namespace tamsel_client::cache::engine
