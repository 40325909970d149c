/*
 * Hands out inode ids from server-granted ranges kept in a mutex-guarded shared state, and refills
 * that stock with a background task. get_new_inode_id takes an id from the front range under the
 * lock and decides whether the stock is low. If no refill is running, it sets the fetching flag
 * and spawns one; a caller that finds no ranges waits on the refilled notification and loops. The
 * refill coroutine asks the service for RESERVE_COUNT ids, checks the grant, appends it and clears
 * the flag before notifying, and retries at a fixed delay on any failure. The spawn's completion
 * handler clears the flag and wakes waiters when the refill ends without a range.
 */
#include "client/operations/inode_id.h"

#include <asio/this_coro.hpp>

#include <limits>
#include <system_error>
#include <utility>

#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/retry/retry_strategy.h"

namespace tamsel_client::operations::inode_id {

namespace {

using kelvane_common::async::Notification;
using kelvane_common::types::InodeIdV1;
using SharedState = InodeIdManager::SharedState;

// Built once on first use: no attempt limit, and the initial and maximum delays are equal with
// multiplier 1 and no jitter, so every retry waits exactly REFILL_RETRY_DELAY.
const kelvane_common::retry::ExponentialBackoffStrategy& refill_retry_policy() {
  static const kelvane_common::retry::ExponentialBackoffStrategy policy({
      .max_attempts = std::nullopt,
      .initial_delay = REFILL_RETRY_DELAY,
      .max_delay = REFILL_RETRY_DELAY,
      .min_time_remaining = std::nullopt,
      .multiplier = 1.0,
      .jitter = false,
  });
  return policy;
}

// Clamps at the maximum instead of wrapping: a = max - 1 and b = 5 give max. This keeps the total
// of remaining ids from wrapping to a small number that would look low.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A granted block the manager can use: at least one id, and no id past the
// end of the id space. Anything else is the server's fault and is retried
// like a refusal.
kelvane_common::Result<InodeRange, err::FileError> checked_range(const service::ReservedInodes& reserved) {
  if (reserved.count == 0) {
    return kelvane_common::fail(err::FileError::server_error("inode reservation granted no ids"));
  }
  // The last id is first + count - 1, compared without computing it so the check itself cannot
  // overflow; count - 1 is safe because zero was rejected above. With first = max - 1, count 2
  // gives 1 > 1, accepted; count 3 gives 2 > 1, rejected.
  if (reserved.count - 1 > std::numeric_limits<std::uint64_t>::max() - reserved.first_inode_id) {
    return kelvane_common::fail(err::FileError::server_error(
        fmt::format("inode reservation of {} ids from {} passes the end of the id space", reserved.count,
                    reserved.first_inode_id)));
  }
  return InodeRange(reserved.first_inode_id, reserved.count);
}

asio::awaitable<void> reserve_new_inodes(service::OwnedTamselServiceClient service, std::shared_ptr<SharedState> state,
                                         Notification refilled) {
  KELVANE_LOG_TRACE(LOG_TARGET, "Fetching new inodes...");
  // The attempt number feeds the retry policy; the loop only ends by returning a range or by an
  // exception.
  for (std::uint64_t attempt = 0;; ++attempt) {
    auto reserved = co_await service->reserve_inodes(RESERVE_COUNT);
    kelvane_common::Result<InodeRange, err::FileError> range =
        reserved ? checked_range(*reserved) : kelvane_common::fail(std::move(reserved).error());
    if (range) {
      {
        // Appending and clearing the flag under one lock means no caller sees the new range while
        // a refill still counts as running, or the reverse.
        auto locked = state->lock();
        locked->ranges.push_back(*range);
        locked->fetching = false;
      }
      refilled.notify_waiters();
      KELVANE_LOG_TRACE(LOG_TARGET, "Done fetching new inodes");
      co_return;
    }
    KELVANE_LOG_ERROR(LOG_TARGET, "Failed to reserve new inodes: {:?}, retrying...", range.error());
    auto delay = refill_retry_policy().next_delay(attempt, std::nullopt);
    // The policy has no max_attempts, so a missing delay is a broken invariant; it ends the task
    // and the completion handler resets the flag.
    KELVANE_ENSURE(delay.has_value(), "the inode reservation retry policy has no attempt limit");
    auto slept = co_await kelvane_common::async::sleep_for(*delay);
    // A failed sleep ends the refill by exception; the completion handler then clears the flag and
    // wakes waiters.
    if (!slept) throw std::system_error(slept.error());
  }
}

void spawn_refill(const asio::any_io_executor& executor, service::OwnedTamselServiceClient service,
                  std::shared_ptr<SharedState> state, Notification refilled) {
  // The coroutine is created, taking its own copy of state, before the lambda below moves state
  // away.
  auto task = reserve_new_inodes(std::move(service), state, refilled);
  // The refill's own strand is made from the runtime's executor, not nested
  // in the strand of the task that started it.
  kelvane_common::async::spawn(
      kelvane_common::async::unstranded(executor), std::move(task),
      [state = std::move(state), refilled = std::move(refilled)](kelvane_common::async::TaskResult<void> result) {
        // A successful refill already cleared the flag and notified inside the coroutine.
        if (result) return;
        // The refill ended without a range (cancelled, or a broken
        // invariant): let the next caller that finds no id start another,
        // and wake the waiters so that one of them does.
        KELVANE_LOG_ERROR(LOG_TARGET, "Inode reservation ended without a range: {}", result.error().debug_text());
        state->lock()->fetching = false;
        refilled.notify_waiters();
      });
}

}  // namespace

std::optional<std::uint64_t> InodeRange::next() {
  if (remaining_ == 0) return std::nullopt;
  const std::uint64_t id = next_id_;
  ++next_id_;
  --remaining_;
  return id;
}

std::string InodeRange::debug_text() const {
  return kelvane_common::debug::Record("InodeRange").field("next", next_id_).field("remaining", remaining_).finish();
}

InodeIdManager::InodeIdManager(service::OwnedTamselServiceClient service)
    : service_(std::move(service)), state_(std::make_shared<SharedState>()) {
  // Only a capacity hint; no ranges exist until the first refill.
  state_->lock()->ranges.reserve(10);
}

// Each pass either returns an id or waits for one refill and tries again, because another caller
// may take the new ids before this one wakes.
asio::awaitable<InodeIdV1> InodeIdManager::get_new_inode_id() const {
  for (;;) {
    std::optional<std::uint64_t> id;
    std::optional<kelvane_common::async::Notified> refill_wait;
    bool start_refill = false;
    {
      auto state = state_->lock();
      if (!state->ranges.empty()) {
        id = state->ranges.front().next();
        KELVANE_ENSURE(id.has_value(), "empty inode range in the list: {:?}", state->ranges.front());
        bool running_low = false;
        // An exhausted front range is erased and counts as low whatever the later ranges hold, so
        // a refill starts even with 1000 ids waiting in the next range.
        if (state->ranges.front().remaining() == 0) {
          state->ranges.erase(state->ranges.begin());
          running_low = true;
        } else {
          std::uint64_t left = 0;
          // Ranges of 244 and 1000 total 1244, above LOW_WATER_MARK, so no refill.
          for (const auto& range : state->ranges) left = saturating_add(left, range.remaining());
          running_low = left <= LOW_WATER_MARK;
        }
        if (running_low && !state->fetching) {
          state->fetching = true;
          start_refill = true;
        }
      } else {
        if (!state->fetching) {
          state->fetching = true;
          start_refill = true;
        }
        // Made under the state lock: a refill that appends right after the
        // unlock still wakes this handle.
        refill_wait.emplace(refilled_.notified());
      }
    }
    // Spawned after the lock is released, on the caller's executor; the caller that took an id
    // does not wait for the refill.
    if (start_refill) spawn_refill(co_await asio::this_coro::executor, service_, state_, refilled_);
    if (id) co_return InodeIdV1(*id);

    KELVANE_LOG_TRACE(LOG_TARGET, "Waiting for new inodes...");
    // refill_wait is only set in the branch that found no ranges, which is the only way id stays
    // empty.
    co_await refill_wait->wait();
    KELVANE_LOG_TRACE(LOG_TARGET, "New inodes available");
  }
}

// Returns a copy taken under the lock, so it can be read after the lock is released.
std::vector<InodeRange> InodeIdManager::ranges() const { return state_->lock()->ranges; }

bool InodeIdManager::is_fetching() const { return state_->lock()->fetching; }

}  // namespace tamsel_client::operations::inode_id
