#include "common/waiter/shared_atomic_waiter.h"

#include "common/error/broken_invariant.h"

namespace kelvane_common::waiter {

SharedAtomicWaiter::SharedAtomicWaiter(std::uint64_t count)
    : count_(std::make_shared<std::atomic<std::uint64_t>>(count)) {}

void SharedAtomicWaiter::mark_complete() { batch_mark_complete(1); }

void SharedAtomicWaiter::batch_mark_complete(std::uint64_t n) {
  if (n == 0) return;
  // A compare-exchange loop rather than fetch_sub, so that an excess
  // completion never wraps the count that other parties read.
  std::uint64_t before = count_->load();
  do {
    if (before < n) {
      error::broken_invariant("SharedAtomicWaiter marked {} completions with only {} outstanding", n, before);
    }
  } while (!count_->compare_exchange_weak(before, before - n));
  if (before == n) notify_.notify_one();
}

namespace {
asio::awaitable<Result<void, std::error_code>> wait_on(std::shared_ptr<std::atomic<std::uint64_t>> count,
                                                       async::Notify notify) {
  if (count->load() == 0) co_return Result<void, std::error_code>{};
  co_return co_await notify.notified();
}
}  // namespace

// The awaitable holds copies of the shared parts, not this handle.
asio::awaitable<Result<void, std::error_code>> SharedAtomicWaiter::wait() { return wait_on(count_, notify_); }

std::uint64_t SharedAtomicWaiter::count() const { return count_->load(); }

}  // namespace kelvane_common::waiter
