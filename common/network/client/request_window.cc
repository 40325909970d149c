/*
 * Implements the request window on a shared counting semaphore and a wake-up notice. Dropping a
 * permit releases its semaphore unit and then notifies once. The awaiting acquire loop uses that
 * notice to retry: it tries without waiting, and only when nothing is free does it count itself as
 * a waiter and race a notified-unless-free wait against its deadline. A closed semaphore surfaces
 * as a TransferFailed error rather than an empty result.
 */
#include "common/network/client/request_window.h"

#include <asio/experimental/deferred.hpp>

#include "common/async/error.h"
#include "common/async/race.h"
#include "common/metrics/metrics.h"

namespace kelvane_common::network::client {
namespace {
constexpr metrics::Metadata WINDOW_METADATA{"kelvane_common::network::client", "kelvane_common::network::client",
                                            log::Level::Info};
}  // namespace

RequestWindowPermit& RequestWindowPermit::operator=(RequestWindowPermit&& other) noexcept {
  // A self-move is skipped. Otherwise the permit currently held is given back, waking one waiter,
  // before taking over the other's.
  if (this != &other) {
    release();
    notify_ = std::move(other.notify_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

void RequestWindowPermit::release() noexcept {
  // A moved-from or already released permit does nothing, so no unit is freed twice and no spare
  // wake-up is sent.
  if (!permit_) return;
  permit_.release();
  // The unit is released before the notice, so the woken waiter's retry finds it free.
  notify_.notify_one();
}

RequestPermitWaiterGuard::RequestPermitWaiterGuard(std::shared_ptr<std::atomic<std::uint64_t>> waiters)
    : waiters_(std::move(waiters)) {
  // Records the count including this waiter; with two already waiting, the sample is 3.
  const std::uint64_t count = waiters_->fetch_add(1) + 1;
  metrics::register_histogram("client.network.request_permit_waiters", {}, WINDOW_METADATA)
      .record(static_cast<double>(count));
}

RequestPermitWaiterGuard::~RequestPermitWaiterGuard() { waiters_->fetch_sub(1); }

RequestWindow::RequestWindow(std::uint64_t size)
    : semaphore_(static_cast<std::size_t>(size)), waiters_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

Result<std::optional<RequestWindowPermit>, NetworkError> RequestWindow::try_acquire() const {
  auto semaphore = semaphore_;
  auto taken = semaphore.try_acquire(1);
  if (taken) return std::optional<RequestWindowPermit>(RequestWindowPermit(notify_, std::move(*taken)));
  // Only a closed semaphore is an error. Any other refusal means no unit is free and gives an
  // empty optional.
  if (taken.error() == async::Errc::semaphore_closed) {
    return fail(NetworkError::transfer_failed("Failed to acquire request permit: semaphore closed"));
  }
  return std::optional<RequestWindowPermit>();
}

asio::awaitable<Result<std::optional<RequestWindowPermit>, NetworkError>> RequestWindow::acquire(
    context::Deadline deadline) const {
  {
    auto first = try_acquire();
    // A permit or the closed error returns at once, without counting as a waiter.
    if (!first || first->has_value()) co_return first;
  }
  // Counted from here until the coroutine returns, so even a deadline that has already passed
  // records one histogram sample.
  RequestPermitWaiterGuard waiting(waiters_);
  auto notify = notify_;
  for (;;) {
    // The retry comes before the deadline check, so a unit freed at the last moment is still
    // taken.
    auto again = try_acquire();
    if (!again || again->has_value()) co_return again;
    // A passed deadline gives an empty optional, not an error.
    if (deadline.expired()) co_return std::optional<RequestWindowPermit>();
    // Registers for the wake-up and checks for a free permit in one step: a
    // release between the failed try above and this wait is never missed,
    // also when several releases come before several waiters queue.
    auto semaphore = semaphore_;
    auto raced = co_await async::race_deadline(
        deadline.instant(),
        notify.async_notified_unless([semaphore] { return semaphore.available_permits() > 0; },
                                     asio::experimental::deferred));
    // Otherwise the wake-up won and the loop tries again. If another waiter took the unit first,
    // this one waits again.
    if (raced.a_first()) {
      // The deadline passed; a wake-up that arrived as well is passed on.
      auto [woken] = raced.b;
      if (!woken) notify.notify_one();
      co_return std::optional<RequestWindowPermit>();
    }
  }
}

void RequestWindow::close() const {
  auto semaphore = semaphore_;
  semaphore.close();
}

}  // namespace kelvane_common::network::client
