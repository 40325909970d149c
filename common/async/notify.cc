/*
 * Implements Notify's wake-ups and queries over the shared NotifyState. The wake operations take
 * waiters off the list under the mutex and wake them only after the lock is released. notify_one
 * shares the permit flag with the wait predicate in notify.h, which consumes it.
 */
#include "common/async/notify.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvane_common::async {

void Notify::notify_one() {
  detail::WaitList::NodePtr woken;
  {
    std::lock_guard lock(state_->mutex);
    woken = state_->waiters.pop_front();
    // No waiter: store the permit; being a bool, a second notify adds nothing.
    if (!woken) state_->permit = true;
  }
  detail::wake(woken);
}

void Notify::notify_waiters() {
  std::vector<detail::WaitList::NodePtr> woken;
  {
    std::lock_guard lock(state_->mutex);
    // Empties the list and leaves the permit as it was, so a later wait still blocks.
    woken = state_->waiters.take_all();
  }
  detail::wake(woken);
}

namespace {
// Turns the as_tuple error into a Result, so a cancel comes back as a failed value rather than an
// exception.
asio::awaitable<Result<void, std::error_code>> wait_result(asio::awaitable<std::tuple<std::error_code>> waiting) {
  auto [error] = co_await std::move(waiting);
  if (error) co_return fail(error);
  co_return Result<void, std::error_code>{};
}
}  // namespace

// Not a coroutine itself: the returned awaitable holds the shared state, not
// this handle.
asio::awaitable<Result<void, std::error_code>> Notify::notified() {
  return wait_result(async_notified(asio::experimental::as_tuple(asio::use_awaitable)));
}

bool Notify::has_permit() const {
  std::lock_guard lock(state_->mutex);
  return state_->permit;
}

std::size_t Notify::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace kelvane_common::async
