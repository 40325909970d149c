/*
 * Implements Deadline over time::now(), so a fake clock drives every check. `saturating_add` keeps
 * deadline arithmetic from wrapping, and `as_future` sleeps until the stored instant.
 */
#include "common/context/deadline.h"

#include "common/async/sleep.h"

#include <fmt/format.h>

#include "common/debug/debug_text.h"

namespace kelvane_common::context {

time::Instant saturating_add(time::Instant at, time::Duration by) {
  using Rep = time::Instant::duration::rep;
  auto since_epoch = std::chrono::duration_cast<time::Instant::duration>(at.time_since_epoch());
  Rep base = since_epoch.count();
  Rep add = std::chrono::duration_cast<time::Instant::duration>(by).count();
  Rep sum;
  // On overflow, a positive addition pins to Instant::max (a deadline that never passes) and a
  // negative one pins to Instant::min.
  if (__builtin_add_overflow(base, add, &sum)) return add > 0 ? time::Instant::max() : time::Instant::min();
  return time::Instant(time::Instant::duration(sum));
}

Deadline Deadline::from_now(time::Duration timeout) { return Deadline(saturating_add(time::now(), timeout)); }

bool Deadline::expired() const { return time::now() >= deadline_; }

// The comparison is strict: with 1 ns left, has_available(1ns) is false, because now + 1 ns equals
// the deadline.
bool Deadline::has_available(time::Duration needed) const { return saturating_add(time::now(), needed) < deadline_; }

time::Duration Deadline::remaining() const {
  auto now = time::now();
  // Clamped so that a passed deadline reports zero rather than a negative span.
  if (now >= deadline_) return time::Duration::zero();
  return std::chrono::duration_cast<time::Duration>(deadline_ - now);
}

std::string Deadline::debug_text() const {
  return debug::Record("Deadline").field("deadline", debug::instant(deadline_)).finish();
}

namespace {

// Takes the instant by value: the awaitable may outlive the Deadline it came from.
asio::awaitable<void> wait_until(time::Instant at) {
  // An instant already reached completes without registering a timer.
  if (at <= time::now()) co_return;
  (void)co_await async::sleep_until(at);
}

}  // namespace

asio::awaitable<void> Deadline::as_future() const { return wait_until(deadline_); }

}  // namespace kelvane_common::context
