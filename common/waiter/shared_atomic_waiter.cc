#include "common/waiter/shared_atomic_waiter.h"

namespace kelvane_common::waiter {

SharedAtomicWaiter::SharedAtomicWaiter(std::uint64_t count) : state_(std::make_shared<State>(count)) {}

void SharedAtomicWaiter::mark_complete() { batch_mark_complete(1); }

void SharedAtomicWaiter::batch_mark_complete(std::uint64_t n) {
  if (n == 0) return;
  // A compare-exchange loop rather than fetch_sub, so that an excess
  // completion never wraps the count that other parties read.
  std::uint64_t before = state_->count.load();
  do {
    if (before < n) {
      error::broken_invariant("SharedAtomicWaiter marked {} completions with only {} outstanding", n, before);
    }
  } while (!state_->count.compare_exchange_weak(before, before - n));
  if (before == n) notify_.notify_one();
}

void SharedAtomicWaiter::fail(std::any failure) {
  {
    std::lock_guard lock(state_->failure_mutex);
    if (state_->failure || state_->count.load() == 0) return;
    state_->failure.emplace(std::move(failure));
    state_->failed.store(true);
  }
  notify_.notify_one();
}

// Both releases store a permit when nobody waits, so a wake-up always means
// one of them happened and needs no re-check.
asio::awaitable<Result<void, std::error_code>> SharedAtomicWaiter::wait_on(std::shared_ptr<State> state,
                                                                           async::Notify notify) {
  if (state->count.load() == 0 || state->failed.load()) co_return Result<void, std::error_code>{};
  co_return co_await notify.notified();
}

// The awaitable holds the shared parts, not this handle.
asio::awaitable<Result<void, std::error_code>> SharedAtomicWaiter::wait() { return wait_on(state_, notify_); }

std::optional<std::any> SharedAtomicWaiter::failure() const {
  std::lock_guard lock(state_->failure_mutex);
  return state_->failure;
}

std::uint64_t SharedAtomicWaiter::count() const { return state_->count.load(); }

}  // namespace kelvane_common::waiter
