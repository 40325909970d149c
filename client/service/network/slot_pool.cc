/*
 * Hands out numbered operation slots, lowest number first, to coroutines that each ask for between
 * a minimum and a maximum count. Requests that cannot be met queue first-in-first-out, and every
 * granted slot is held by a SlotGuard that releases it on destruction or on move-assignment. All
 * state sits in one locked inner record: the total, the free numbers and the waiter queue. After
 * the single effective resize it also holds the withheld numbers and a debt, which together count
 * slots still in flight beyond a smaller limit. release, resize and a cancelled acquire each call
 * serve_waiters, and the served records are dropped only after the lock is released.
 */
#include "client/service/network/slot_pool.h"

#include <asio/error.hpp>

#include <algorithm>
#include <system_error>

#include "client/service/network/internal.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::service::network {
namespace {

using internal::LOG_TARGET;

}  // namespace

// The error for a request needing more slots than the resized pool will ever have.
err::FileError slots_out_of_reach(std::size_t min_count, std::size_t limit) {
  return err::FileError::server_error(fmt::format(
      "Request needs {} slots but the server allows at most {} concurrent operations", min_count, limit));
}

// The self-check keeps a guard from releasing the slot it is about to keep. Moving from other
// empties its pool pointer, so its destructor releases nothing.
SlotGuard& SlotGuard::operator=(SlotGuard&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->release(slot_);
    pool_ = std::move(other.pool_);
    slot_ = other.slot_;
  }
  return *this;
}

SlotGuard::~SlotGuard() {
  if (pool_) pool_->release(slot_);
}

std::shared_ptr<SlotPool> SlotPool::create(std::size_t size) { return std::make_shared<SlotPool>(size); }

// Seeds the free set with 0 through size-1, inserting at the end since the numbers ascend.
SlotPool::SlotPool(std::size_t size) {
  auto inner = inner_.lock();
  inner->total_slots = size;
  for (std::size_t i = 0; i < size; ++i) inner->free_slots.insert(inner->free_slots.end(), static_cast<std::uint32_t>(i));
}

// Takes the lowest min(n, free) numbers, so it may grant fewer than n; callers check min_count
// first. Each guard keeps the pool alive through a shared pointer.
std::vector<SlotGuard> SlotPool::take_slots(SlotPoolInner& inner, std::size_t n) {
  std::vector<SlotGuard> guards;
  const std::size_t count = std::min(n, inner.free_slots.size());
  guards.reserve(count);
  auto self = shared_from_this();
  for (std::size_t i = 0; i < count; ++i) {
    auto lowest = inner.free_slots.begin();
    guards.emplace_back(self, *lowest);
    inner.free_slots.erase(lowest);
  }
  return guards;
}

// Serves strictly in queue order and stops at the first waiter that cannot be met, even if later
// ones could, so a large request is not overtaken. Once the pool is resized, a waiter needing more
// than the total fails instead of waiting forever.
void SlotPool::serve_waiters(SlotPoolInner& inner, std::vector<std::shared_ptr<PendingAcquire>>& served) {
  while (!inner.waiters.empty()) {
    auto& front = inner.waiters.front();
    if (inner.resized && front->min_count > inner.total_slots) {
      front->failure = slots_out_of_reach(front->min_count, inner.total_slots);
    } else if (inner.free_slots.size() >= front->min_count) {
      // At least min_count slots are free here; the grant goes up to max_count.
      front->granted = take_slots(inner, std::min(inner.free_slots.size(), front->max_count));
    } else {
      return;
    }
    // Clearing queued marks the record as served, so the woken coroutine takes its grant instead
    // of treating the wakeup as a cancellation.
    front->queued = false;
    front->wakeup.notify_one();
    served.push_back(std::move(front));
    inner.waiters.pop_front();
  }
}

asio::awaitable<kelvane_common::Result<SlotGuard, err::FileError>> SlotPool::acquire() {
  auto guards = co_await acquire_range(1, 1);
  if (!guards) co_return kelvane_common::fail(std::move(guards.error()));
  KELVANE_ENSURE(guards->size() == 1, "acquire granted {} slots instead of 1", guards->size());
  co_return std::move(guards->front());
}

asio::awaitable<kelvane_common::Result<std::vector<SlotGuard>, err::FileError>> SlotPool::acquire_range(
    std::size_t min_count, std::size_t max_count) {
  KELVANE_ENSURE(min_count <= max_count, "min_count {} is greater than max_count {}", min_count, max_count);
  std::shared_ptr<PendingAcquire> pending;
  std::optional<std::size_t> beyond_default;
  {
    auto inner = inner_.lock();
    // Before any resize, asking for more than the starting total is a broken invariant. After a
    // resize, it is the server's limit and fails as a FileError.
    if (min_count > inner->total_slots) {
      if (inner->resized) co_return kelvane_common::fail(slots_out_of_reach(min_count, inner->total_slots));
      // Raised after unlocking: a caller's mistake must not poison the pool.
      beyond_default = inner->total_slots;
    } else if (inner->waiters.empty() && inner->free_slots.size() >= min_count) {
      co_return take_slots(*inner, max_count);
    } else {
      pending = std::make_shared<PendingAcquire>(min_count, max_count);
      inner->waiters.push_back(pending);
    }
  }
  if (beyond_default) {
    kelvane_common::error::broken_invariant("min_count {} is greater than total_slots {}", min_count,
                                            *beyond_default);
  }

  auto woken = co_await pending->wakeup.notified();
  std::vector<SlotGuard> granted;
  std::optional<err::FileError> failure;
  std::vector<std::shared_ptr<PendingAcquire>> served;
  {
    auto inner = inner_.lock();
    // Still queued after the wakeup means the waiter was never served, so the wakeup came from
    // cancellation.
    if (pending->queued) {
      // Cancelled before being served: leave the queue, and let through
      // whoever waited only behind us.
      pending->queued = false;
      auto it = std::find(inner->waiters.begin(), inner->waiters.end(), pending);
      if (it != inner->waiters.end()) inner->waiters.erase(it);
      serve_waiters(*inner, served);
    } else {
      granted = std::move(pending->granted);
      failure = std::move(pending->failure);
    }
  }
  // woken false means cancellation: the coroutine throws operation_aborted, but only after
  // dropping any grant and served records outside the lock.
  if (!woken) {
    // Slots granted in the same instant as the cancellation go back here,
    // with the lock free (their release serves the next waiters).
    granted.clear();
    served.clear();
    throw std::system_error(asio::error::operation_aborted);
  }
  if (failure) co_return kelvane_common::fail(std::move(*failure));
  co_return granted;
}

// For a number within the total while debt remains, the slot is withheld to pay the debt.
// Otherwise it is freed, unless it is already withheld. A number at or beyond the total pays debt
// first; with no debt, it lets one withheld number free.
void SlotPool::release(std::uint32_t slot) {
  std::vector<std::shared_ptr<PendingAcquire>> served;
  {
    auto inner = inner_.lock();
    if (slot < inner->total_slots) {
      if (inner->debt > 0 && !inner->free_slots.contains(slot)) {
        inner->withheld.insert(slot);
        --inner->debt;
      } else if (!inner->withheld.contains(slot)) {
        inner->free_slots.insert(slot);
      }
    } else if (inner->debt > 0) {
      --inner->debt;
    } else if (!inner->withheld.empty()) {
      // A number beyond the server's limit came back: one kept-back number
      // may be used again.
      auto highest = std::prev(inner->withheld.end());
      inner->free_slots.insert(*highest);
      inner->withheld.erase(highest);
    }
    serve_waiters(*inner, served);
  }
  // Dropped with the lock free: an abandoned record's guards release here.
  served.clear();
}

// Only the first resize takes effect; later ones are logged when they differ and then ignored.
void SlotPool::resize(std::size_t requested) {
  std::vector<std::shared_ptr<PendingAcquire>> served;
  {
    auto inner = inner_.lock();
    if (inner->resized) {
      const std::size_t size = std::min(requested, MAX_SERVER_SLOTS);
      if (size != inner->total_slots) {
        KELVANE_LOG_WARN(LOG_TARGET, "Ignore pool resize from {} to {}", inner->total_slots, requested);
      }
      return;
    }
    std::size_t size = requested;
    if (size > MAX_SERVER_SLOTS) {
      KELVANE_LOG_WARN(LOG_TARGET, "Server allows {} concurrent operations; using at most {}", requested,
                       MAX_SERVER_SLOTS);
      size = MAX_SERVER_SLOTS;
    }
    inner->resized = true;
    const std::size_t old_total = inner->total_slots;
    // Held now: the old numbers that are not free.
    std::size_t held_beyond = 0;
    std::set<std::uint32_t> free_slots;
    // Example: resizing from 8 to 4 with slots 1, 5 and 6 held leaves {0, 2, 3} free and counts
    // two held beyond the new size.
    for (std::size_t i = 0; i < std::max(size, old_total); ++i) {
      const auto number = static_cast<std::uint32_t>(i);
      const bool held = i < old_total && !inner->free_slots.contains(number);
      if (i >= size) {
        if (held) ++held_beyond;
        continue;
      }
      if (!held) free_slots.insert(free_slots.end(), number);
    }
    // In flight beyond the new size still counts against it.
    std::set<std::uint32_t> withheld;
    // Continuing the example, 3 and then 2 are withheld, leaving only 0 free. When 5 later
    // returns, 3 becomes free again.
    while (held_beyond > 0 && !free_slots.empty()) {
      auto highest = std::prev(free_slots.end());
      withheld.insert(*highest);
      free_slots.erase(highest);
      --held_beyond;
    }
    inner->total_slots = size;
    inner->free_slots = std::move(free_slots);
    inner->withheld = std::move(withheld);
    // Whatever the free numbers could not cover becomes debt, which later releases pay down before
    // any number is freed.
    inner->debt = held_beyond;
    // Waiters the limit puts out of reach fail now, wherever they queue;
    // the others keep their places.
    std::deque<std::shared_ptr<PendingAcquire>> kept;
    // Waiters asking for more than the new size fail at once, wherever they stand in the queue.
    for (auto& waiter : inner->waiters) {
      if (waiter->min_count > size) {
        waiter->failure = slots_out_of_reach(waiter->min_count, size);
        waiter->queued = false;
        waiter->wakeup.notify_one();
        served.push_back(std::move(waiter));
      } else {
        kept.push_back(std::move(waiter));
      }
    }
    inner->waiters = std::move(kept);
    serve_waiters(*inner, served);
  }
  served.clear();
}

SlotUsage SlotPool::usage_snapshot() const {
  auto inner = inner_.lock();
  const std::size_t free = inner->free_slots.size();
  // In use is the total minus the free count, clamped at zero.
  return SlotUsage{free > inner->total_slots ? 0 : inner->total_slots - free, inner->total_slots};
}

std::size_t SlotPool::waiters() const { return inner_.lock()->waiters.size(); }

}  // namespace tamsel_client::service::network
