// RequestWindow: the fixed cap on the requests the multiplexing client has
// outstanding on one location's connections.
//
// A window is a counting semaphore of `size` permits, a wake-up notice and a
// count of waiting requests. `try_acquire` takes a permit without waiting;
// `acquire` waits for one until a deadline, counted in the waiter count
// (and its histogram "client.network.request_permit_waiters") while it
// waits. A `RequestWindowPermit` gives its permit back when dropped and
// then wakes one waiter. The window is never closed in the system; a closed
// one refuses with TransferFailed("Failed to acquire request permit:
// semaphore closed").
//
// A wake-up given while nobody waits is stored for the next waiter, and a
// waiter registers for the wake-up before it tries again, so a permit
// returned between a failed try and the wait is never missed.
//
// Thread safety: cheap to copy; copies share one window; every operation is
// safe from any thread; permits may be dropped on any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/async/notify.h"
#include "common/async/semaphore.h"
#include "common/context/deadline.h"
#include "common/network/error.h"
#include "common/result.h"

namespace kelvane_common::network::client {

class RequestWindowPermit {
 public:
  RequestWindowPermit(async::Notify notify, async::SemaphorePermit permit)
      : notify_(std::move(notify)), permit_(std::move(permit)) {}
  RequestWindowPermit(RequestWindowPermit&&) noexcept = default;
  RequestWindowPermit& operator=(RequestWindowPermit&& other) noexcept;
  RequestWindowPermit(const RequestWindowPermit&) = delete;
  RequestWindowPermit& operator=(const RequestWindowPermit&) = delete;
  ~RequestWindowPermit() { release(); }

 private:
  void release() noexcept;

  async::Notify notify_;
  async::SemaphorePermit permit_;  // empty once moved from or released
};

// Counts one waiting request for its lifetime.
class RequestPermitWaiterGuard {
 public:
  explicit RequestPermitWaiterGuard(std::shared_ptr<std::atomic<std::uint64_t>> waiters);
  ~RequestPermitWaiterGuard();
  RequestPermitWaiterGuard(const RequestPermitWaiterGuard&) = delete;
  RequestPermitWaiterGuard& operator=(const RequestPermitWaiterGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> waiters_;
};

class RequestWindow {
 public:
  explicit RequestWindow(std::uint64_t size);

  // A permit, nothing when all are taken, or the closed error.
  [[nodiscard]] Result<std::optional<RequestWindowPermit>, NetworkError> try_acquire() const;
  // A permit, nothing once the deadline has passed, or the closed error.
  [[nodiscard]] asio::awaitable<Result<std::optional<RequestWindowPermit>, NetworkError>> acquire(
      context::Deadline deadline) const;

  // Refuses every later acquisition (tests; nothing in the system closes it).
  void close() const;
  [[nodiscard]] std::uint64_t waiters() const { return waiters_->load(); }
  [[nodiscard]] std::size_t available_permits() const { return semaphore_.available_permits(); }

 private:
  async::Semaphore semaphore_;
  async::Notify notify_;
  std::shared_ptr<std::atomic<std::uint64_t>> waiters_;
};

}  // namespace kelvane_common::network::client
