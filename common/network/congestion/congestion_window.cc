/*
 * Runs the additive-increase, multiplicative-decrease window on a FIFO semaphore whose permits
 * track the window size. acquire_permit takes a semaphore permit, counts the request in flight and
 * wraps both in a CongestionWindowPermit that keeps the window alive. A permit reaches complete at
 * most once, through a verdict or its destructor. complete resizes the window under the state
 * lock, then adds or withholds semaphore permits to restore the header's invariant.
 */
#include "common/network/congestion/congestion_window.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "common/async/error.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace kelvane_common::network::congestion {
namespace {
constexpr std::string_view LOG_TARGET = "kelvane_common::network::congestion";
}  // namespace

CongestionWindowPermit::CongestionWindowPermit(CongestionWindowPermit&& other) noexcept
    : window_(std::move(other.window_)), permit_(std::move(other.permit_)), completed_(other.completed_) {
  // The moved-from permit is marked completed so its destructor neither reports a verdict nor
  // returns the permit a second time.
  other.completed_ = true;
}

CongestionWindowPermit::~CongestionWindowPermit() {
  if (window_ == nullptr || completed_) return;
  completed_ = true;
  try {
    // Dropping a permit without a verdict reports a failure, which shrinks the window as
    // note_failure does.
    window_->complete(false, std::move(permit_));
  } catch (const std::exception& e) {
    // Only a poisoned window lock gets here; the permit still returns.
    KELVANE_LOG_ERROR(LOG_TARGET, "{} could not note an abandoned request: {}", window_->debug_text(), e.what());
  }
}

void CongestionWindowPermit::note_success() {
  KELVANE_ENSURE(window_ != nullptr && !completed_, "{} permit already completed, cannot note success",
                 window_ ? window_->debug_text() : std::string("DynamicAsyncCongestionWindow"));
  completed_ = true;
  window_->complete(true, std::move(permit_));
}

void CongestionWindowPermit::note_failure() {
  KELVANE_ENSURE(window_ != nullptr && !completed_, "{} permit already completed, cannot note failure",
                 window_ ? window_->debug_text() : std::string("DynamicAsyncCongestionWindow"));
  completed_ = true;
  window_->complete(false, std::move(permit_));
}

DynamicAsyncCongestionWindow::DynamicAsyncCongestionWindow(std::string name, std::uint32_t min_window,
                                                           std::uint32_t max_window)
    : name_(std::move(name)),
      min_window_(min_window),
      max_window_(max_window),
      semaphore_(min_window),
      state_(DynamicCongestionWindowState{min_window, 0, 0}) {}

Result<std::shared_ptr<DynamicAsyncCongestionWindow>, std::string> DynamicAsyncCongestionWindow::create(
    std::string name, std::uint32_t min_window, std::uint32_t max_window) {
  if (min_window == 0) return fail(std::string("min_window must be greater than 0"));
  if (max_window == 0) return fail(std::string("max_window must be greater than 0"));
  if (max_window < min_window) return fail(std::string("min_window must be less than or equal to max_window"));
  // Built through make_shared so that acquire_permit can call shared_from_this and let each permit
  // keep the window alive.
  return std::make_shared<DynamicAsyncCongestionWindow>(std::move(name), min_window, max_window);
}

asio::awaitable<CongestionWindowPermit> DynamicAsyncCongestionWindow::acquire_permit() const {
  auto self = shared_from_this();
  auto now = semaphore_.try_acquire(1);
  if (now) {
    state_.lock()->requests_in_flight += 1;
    co_return CongestionWindowPermit(self, std::move(*now));
  }
  KELVANE_LOG_TRACE(LOG_TARGET, "[{}] Waiting for permit, window state: {}", name_, state_debug_text());
  auto granted = co_await semaphore_.acquire(1);
  if (!granted) {
    // A cancelled wait surfaces as asio's operation_aborted exception; any other error from the
    // semaphore is treated as a broken invariant.
    if (granted.error() == asio::error::operation_aborted) throw asio::system_error(granted.error());
    error::broken_invariant("{} failed to acquire permit", debug_text());
  }
  state_.lock()->requests_in_flight += 1;
  co_return CongestionWindowPermit(self, std::move(*granted));
}

void DynamicAsyncCongestionWindow::complete(bool success, async::SemaphorePermit permit) const {
  auto state = state_.lock();
  const std::uint32_t old_window = state->current_window;
  // For example, with bounds 1 and 64, a success at 64 stays 64, a failure at 9 gives 4, and a
  // failure at 1 stays 1.
  const std::uint32_t new_window =
      success ? std::min(old_window + 1, max_window_) : std::max(old_window / 2, min_window_);
  state->current_window = new_window;
  if (state->requests_in_flight > 0) state->requests_in_flight -= 1;

  // The returning permit counts as one unit given back; the window's change
  // adds or takes back the rest.
  permit.forget();
  // For example, a success from 4 to 5 gives net 2, so two units are added. A failure from 8 to 4
  // gives net -3: beyond the forgotten unit, three more are taken from the free permits or owed as
  // debt.
  std::int64_t net = static_cast<std::int64_t>(new_window) - old_window + 1;
  std::size_t add = 0;
  for (; net > 0; --net) {
    // Positive units first pay off debt, so permits withheld after an earlier shrink are not
    // handed out again.
    if (state->debt > 0) {
      state->debt -= 1;
    } else {
      ++add;
    }
  }
  for (; net < 0; ++net) {
    // Units that cannot be taken from the free permits now are recorded as debt and withheld when
    // held permits come back.
    auto spare = semaphore_.try_acquire(1);
    if (spare) {
      spare->forget();
    } else {
      state->debt += 1;
    }
  }
  // Waiters resume on their own executors, never inside this call.
  if (add != 0) semaphore_.add_permits(add);
}

std::uint32_t DynamicAsyncCongestionWindow::get_congestion_window() const { return state_.lock()->current_window; }

DynamicCongestionWindowState DynamicAsyncCongestionWindow::state() const { return *state_.lock(); }

std::string DynamicAsyncCongestionWindow::debug_text() const {
  return fmt::format("DynamicAsyncCongestionWindow[{}, ({}, {})]", name_, min_window_, max_window_);
}

std::string DynamicAsyncCongestionWindow::state_debug_text() const {
  auto state = this->state();
  return fmt::format("DynamicCongestionWindowState[current_window={}, requests_in_flight={}, waiter_chans={}]",
                     state.current_window, state.requests_in_flight, semaphore_.waiters());
}

}  // namespace kelvane_common::network::congestion
