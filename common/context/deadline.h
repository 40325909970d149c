// Deadline: the point in monotonic time after which an operation is
// abandoned.
//
// A plain copyable value. Time is read through time::now(), so a fake clock
// drives it in tests. Adding a duration that would overflow the clock
// saturates at the latest representable instant (a deadline that never
// passes).
//
// Thread safety: a value; safe to copy between threads.
#pragma once

#include <asio/awaitable.hpp>

#include <compare>
#include <string>

#include "common/time/clock.h"

namespace kelvane_common::context {

class Deadline {
 public:
  explicit Deadline(time::Instant at) : deadline_(at) {}

  // Now plus `timeout`.
  [[nodiscard]] static Deadline from_now(time::Duration timeout);

  // True when now is at or after the deadline.
  [[nodiscard]] bool expired() const;
  // True when now plus `needed` is strictly before the deadline.
  [[nodiscard]] bool has_available(time::Duration needed) const;
  // The time left until the deadline, zero once it has passed.
  [[nodiscard]] time::Duration remaining() const;

  [[nodiscard]] time::Instant instant() const { return deadline_; }

  // Completes at the deadline: at once when it has passed, otherwise after a
  // sleep on the process's clock (the fake clock in tests). A cancelled wait
  // completes early; callers racing it against work tell the two apart.
  [[nodiscard]] asio::awaitable<void> as_future() const;

  // "Deadline { deadline: Instant { tv_sec: 12, tv_nsec: 500 } }", the
  // instant as seconds and nanoseconds of the monotonic clock.
  [[nodiscard]] std::string debug_text() const;

  friend auto operator<=>(const Deadline&, const Deadline&) = default;

 private:
  time::Instant deadline_;
};

// `at + by`, saturating at the ends of the clock's range.
[[nodiscard]] time::Instant saturating_add(time::Instant at, time::Duration by);

}  // namespace kelvane_common::context
