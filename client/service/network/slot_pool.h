// SlotPool: the request slots of one client network.
//
// Every request the protocol client sends through its retrying sender
// carries a slot number, and some operations take a run of several; the
// pool hands the numbers out and so bounds how many such requests are
// outstanding at once. The server announces its limit in the mount
// response of the first connection handshake (`resize`); until then the
// pool works with a default of 256. A slot is held by a move-only
// `SlotGuard` for as long as the request that carries it is in flight and
// goes back when the guard is dropped. Callers that cannot get the slots
// they need wait in a strict first-in first-out queue: nobody overtakes an
// earlier waiter, even when enough slots are free for the newcomer.
//
// Invariant (under the pool lock): a slot number is either in `free_slots`,
// or held by exactly one live guard, or kept back in `withheld` (below).
// The lowest free numbers are handed out first.
//
// The server's limit is kept, never exceeded:
// - The first resize builds the free set [0, size) minus the numbers held
//   at that moment (the first handshake runs while the first request holds
//   slot 0). Held numbers at or above the size still count as in flight:
//   as many numbers below the size are kept back until they return; a
//   returned number at or above the size is dropped and frees one
//   kept-back number.
// - A limit above MAX_SERVER_SLOTS is clamped to it with a warning, so a
//   server cannot make the pool allocate billions of set nodes.
// - Once a limit is known, an acquisition whose minimum exceeds it fails
//   at once with a ServerError naming both numbers instead of waiting for
//   ever; so does a waiter queued before the first resize whose minimum
//   the resize puts out of reach. Waiters queued before the first resize
//   otherwise keep their place and are served in order from the new set.
// - Only the first resize takes effect; a later one with another size is
//   logged ("Ignore pool resize from {} to {}") and ignored.
//
// Cancellation: a caller that stops waiting (its coroutine is cancelled)
// leaves the queue at once; slots granted to it in the same instant go back
// to the pool. A cancelled acquisition throws asio's operation_aborted, as
// any awaited operation of the kit does.
//
// Threading: safe from any thread. All state sits behind one blocking mutex
// that is never held across a wait, nor while granted guards of an
// abandoned waiter are dropped (their release takes the lock again).
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "client/err/file_error.h"
#include "common/async/notify.h"
#include "common/result.h"
#include "common/sync/blocking.h"

namespace tamsel_client::service::network {

// The pool size until the server announces its own.
inline constexpr std::size_t DEFAULT_SLOT_POOL_SIZE = 256;
// The largest server limit the pool follows.
inline constexpr std::size_t MAX_SERVER_SLOTS = 65536;

class SlotPool;

// One held slot; returns it to its pool when dropped, on any thread.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<SlotPool> pool, std::uint32_t slot) : pool_(std::move(pool)), slot_(slot) {}
  SlotGuard(SlotGuard&& other) noexcept = default;
  SlotGuard& operator=(SlotGuard&& other) noexcept;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

  [[nodiscard]] std::uint32_t slot() const { return slot_; }

 private:
  std::shared_ptr<SlotPool> pool_;  // null once moved from
  std::uint32_t slot_ = 0;
};

// One queued acquisition, shared by the waiting caller and the queue.
struct PendingAcquire {
  PendingAcquire(std::size_t min, std::size_t max) : min_count(min), max_count(max) { granted.reserve(max); }

  // Holds a wake-up given before the wait begins.
  kelvane_common::async::Notify wakeup;
  const std::size_t min_count;
  const std::size_t max_count;
  // Filled under the pool lock when served; read by the woken waiter.
  std::vector<SlotGuard> granted;
  // Set under the pool lock when the pool can never serve the waiter.
  std::optional<err::FileError> failure;
  // Whether it is still in the queue; guarded by the pool lock.
  bool queued = true;
};

struct SlotPoolInner {
  std::set<std::uint32_t> free_slots;
  std::size_t total_slots = 0;
  // Free numbers kept back while held numbers at or above `total_slots`
  // are still in flight (after the first resize only).
  std::set<std::uint32_t> withheld;
  // Held numbers at or above `total_slots` that no kept-back number stands
  // for yet: the next numbers to come back are kept back instead of freed.
  // Invariant: |withheld| + debt == held numbers at or above total_slots.
  std::size_t debt = 0;
  std::deque<std::shared_ptr<PendingAcquire>> waiters;
  // Set by the first resize, never cleared: from then on `total_slots` is
  // the server's limit.
  bool resized = false;
};

struct SlotUsage {
  std::size_t in_use = 0;
  std::size_t capacity = 0;

  friend bool operator==(const SlotUsage&, const SlotUsage&) = default;
};

class SlotPool : public std::enable_shared_from_this<SlotPool> {
 public:
  // A pool of `size` slots numbered 0 to size - 1.
  [[nodiscard]] static std::shared_ptr<SlotPool> create(std::size_t size);

  // One slot (acquire_range(1, 1)).
  [[nodiscard]] asio::awaitable<kelvane_common::Result<SlotGuard, err::FileError>> acquire();

  // Between `min_count` and `max_count` slots, as many as are free up to
  // `max_count`, once at least `min_count` are free and nobody waits ahead.
  // min_count > max_count is a broken invariant ("min_count {} is greater
  // than max_count {}"), and so is min_count above the default-sized pool
  // ("min_count {} is greater than total_slots {}"); above a limit the
  // server announced it is the ServerError described in the header.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::vector<SlotGuard>, err::FileError>> acquire_range(
      std::size_t min_count, std::size_t max_count);

  // The server's limit from a mount response; only the first call counts.
  void resize(std::size_t size);

  // in_use = capacity - free (0 when more are free), capacity = total_slots.
  [[nodiscard]] SlotUsage usage_snapshot() const;

  // Waiters in the queue (for tests).
  [[nodiscard]] std::size_t waiters() const;

  explicit SlotPool(std::size_t size);

 private:
  friend class SlotGuard;

  // Removes the min(n, free) lowest free numbers, as guards in ascending order.
  std::vector<SlotGuard> take_slots(SlotPoolInner& inner, std::size_t n);
  // Serves the front waiters that can be served now; the served records are
  // appended to `served` (dropped by the caller after unlocking).
  void serve_waiters(SlotPoolInner& inner, std::vector<std::shared_ptr<PendingAcquire>>& served);
  void release(std::uint32_t slot);

  kelvane_common::sync::blocking::Mutex<SlotPoolInner> inner_;
};

// "Request needs {} slots but the server allows at most {} concurrent operations"
[[nodiscard]] err::FileError slots_out_of_reach(std::size_t min_count, std::size_t limit);

}  // namespace tamsel_client::service::network
