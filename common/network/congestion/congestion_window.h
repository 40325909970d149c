// DynamicAsyncCongestionWindow: the adaptive cap on the batches the service
// layer has in flight to one server location.
//
// Additive increase, multiplicative decrease: the window starts at its
// minimum; every request completed well widens it by one (up to the
// maximum), every failed one halves it (integer division, not below the
// minimum). A request takes a `CongestionWindowPermit` before it is sent and
// completes it with `note_success` or `note_failure`; a permit dropped
// without a verdict counts as a failure (an abandoned request is a failed
// one). Requests that find the window full wait in arrival order: while
// anyone waits, a newcomer queues too.
//
// Built on the kit's FIFO Semaphore. Invariant, under the state lock:
//   available permits + permits held - debt == current_window
// where `debt` counts permits still to be taken back after the window
// shrank below what is in flight: they are kept back as they return. A
// waiter that gives up leaves the queue at once; a permit granted to a
// waiter that has gone away returns to the window without a verdict.
//
// Thread safety: cheap to copy; copies share one state; every operation is
// safe from any thread. The state lock (a blocking Mutex) is held for a few
// field updates and never across a wait.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/semaphore.h"
#include "common/result.h"
#include "common/sync/blocking.h"

namespace kelvane_common::network::congestion {

class DynamicAsyncCongestionWindow;

struct DynamicCongestionWindowState {
  std::uint32_t current_window = 0;
  std::uint32_t requests_in_flight = 0;
  // Permits to keep back when they return (see the header comment).
  std::uint32_t debt = 0;
};

// One admitted request. Move-only; completes once.
class CongestionWindowPermit {
 public:
  // An empty permit: holds nothing (asynchronous plumbing needs a default).
  CongestionWindowPermit() = default;
  CongestionWindowPermit(CongestionWindowPermit&& other) noexcept;
  CongestionWindowPermit& operator=(CongestionWindowPermit&&) = delete;
  CongestionWindowPermit(const CongestionWindowPermit&) = delete;
  CongestionWindowPermit& operator=(const CongestionWindowPermit&) = delete;
  // Without a verdict, counts as a failure.
  ~CongestionWindowPermit();

  // Completing twice is a broken invariant ("... permit already completed,
  // cannot note success" / "... cannot note failure").
  void note_success();
  void note_failure();

  [[nodiscard]] bool completed() const { return completed_; }

 private:
  friend class DynamicAsyncCongestionWindow;
  CongestionWindowPermit(std::shared_ptr<const DynamicAsyncCongestionWindow> window, async::SemaphorePermit permit)
      : window_(std::move(window)), permit_(std::move(permit)) {}

  std::shared_ptr<const DynamicAsyncCongestionWindow> window_;  // null once moved from
  async::SemaphorePermit permit_;
  bool completed_ = false;
};

class DynamicAsyncCongestionWindow : public std::enable_shared_from_this<DynamicAsyncCongestionWindow> {
 public:
  // Errors, tested in this order: "min_window must be greater than 0",
  // "max_window must be greater than 0", "min_window must be less than or
  // equal to max_window".
  [[nodiscard]] static Result<std::shared_ptr<DynamicAsyncCongestionWindow>, std::string> create(
      std::string name, std::uint32_t min_window, std::uint32_t max_window);

  // Waits in arrival order for room in the window; never fails (a
  // cancelled wait throws asio's operation_aborted as any awaited
  // operation does).
  [[nodiscard]] asio::awaitable<CongestionWindowPermit> acquire_permit() const;

  // The current window size.
  [[nodiscard]] std::uint32_t get_congestion_window() const;
  [[nodiscard]] DynamicCongestionWindowState state() const;
  // Requests queued for a permit.
  [[nodiscard]] std::size_t waiters() const { return semaphore_.waiters(); }

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::uint32_t min_window() const { return min_window_; }
  [[nodiscard]] std::uint32_t max_window() const { return max_window_; }

  // "DynamicAsyncCongestionWindow[rfp_0, (1, 64)]"
  [[nodiscard]] std::string debug_text() const;
  // "DynamicCongestionWindowState[current_window=1, requests_in_flight=0, waiter_chans=0]"
  [[nodiscard]] std::string state_debug_text() const;

  DynamicAsyncCongestionWindow(std::string name, std::uint32_t min_window, std::uint32_t max_window);

 private:
  friend class CongestionWindowPermit;

  // One request ended (`success`); `permit` is its semaphore permit.
  void complete(bool success, async::SemaphorePermit permit) const;

  // Fixed after construction.
  const std::string name_;
  const std::uint32_t min_window_;
  const std::uint32_t max_window_;
  // Copies share one semaphore; mutable because its handle's members are not const.
  mutable async::Semaphore semaphore_;
  sync::blocking::Mutex<DynamicCongestionWindowState> state_;
};

}  // namespace kelvane_common::network::congestion
