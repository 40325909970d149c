// Retry strategies: how long to wait before the next attempt of a failed
// operation, or that no further attempt should be made.
//
// Every retry loop asks its strategy for the delay before retry number
// `attempt` (0 before the first retry, one more after each wait) and sleeps
// that long; an absent delay means stop and report the last failure. A
// strategy keeps no state between calls; callers count attempts themselves.
//
// ExponentialBackoffStrategy: the delay for attempt n is
// initial_delay x multiplier^n, capped at `max_delay`, optionally scaled by a
// uniform random factor in [0, 1) (`jitter`). It gives none when
// `max_attempts` is reached, and, given a deadline, when the deadline has
// passed, when less than `min_time_remaining` is left, or when the wait would
// end at or after the deadline. The clock is read through
// kelvane_common::time::now(), so a fake clock drives it in tests.
//
// Configurations in use (attempts from 0, no attempt limit, no jitter):
//   network request       100 ms x2, cap 1 s, min remaining 200 us, request deadline
//   service batch sender   20 ms x2, cap 5 s
//   endpoint refresh      100 ms x2, cap 5 s
//   inode-id reservation    1 s  x1, cap 1 s
//   retry after a read inconsistency 1 ms x1, cap 1 ms
//
// Thread safety: `next_delay` is const and safe from any thread; jitter
// draws from the calling thread's own generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/time/clock.h"
#include "common/types/value_text.h"

namespace kelvane_common::retry {

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;

  // The wait before retry number `attempt`, or none to stop retrying.
  [[nodiscard]] virtual std::optional<time::Duration> next_delay(std::uint64_t attempt,
                                                                 std::optional<time::Instant> deadline) const = 0;
};

class ExponentialBackoffStrategy final : public RetryStrategy {
 public:
  struct Options {
    // Attempt numbers at or above this get no delay.
    std::optional<std::uint64_t> max_attempts = std::nullopt;
    // The delay for attempt 0.
    time::Duration initial_delay = time::Duration::zero();
    // The cap on the computed delay (before jitter).
    std::optional<time::Duration> max_delay = std::nullopt;
    // With a deadline, no retry unless at least this much time is left.
    std::optional<time::Duration> min_time_remaining = std::nullopt;
    // Growth factor per attempt.
    double multiplier = 1.0;
    // Scale each delay by a uniform random factor in [0, 1).
    bool jitter = false;
  };

  // A negative or non-finite multiplier, or a negative delay, is a broken
  // invariant: configurations are the program's own.
  explicit ExponentialBackoffStrategy(Options options);

  [[nodiscard]] std::optional<time::Duration> next_delay(std::uint64_t attempt,
                                                         std::optional<time::Instant> deadline) const override;

  [[nodiscard]] const Options& options() const { return options_; }

  // `ExponentialBackoffStrategy { max_attempts: None, initial_delay_us: 100000, ... }`
  [[nodiscard]] std::string debug_text() const;

 private:
  Options options_;
};

}  // namespace kelvane_common::retry
