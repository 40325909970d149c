#include "common/retry/retry_strategy.h"

#include <cmath>
#include <random>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace kelvane_common::retry {
namespace {

// A uniform double in [0, 1) from 52 random mantissa bits.
double unit_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return static_cast<double>(generator() >> 12) * 0x1.0p-52;
}

// Seconds to a duration. Delays too large to represent (possible only
// without a cap) saturate; the "not a number" of 0 x infinity is no wait.
time::Duration from_seconds(double seconds) {
  if (!(seconds > 0)) return time::Duration::zero();
  const double nanos = seconds * 1e9;
  if (nanos >= static_cast<double>(time::Duration::max().count())) return time::Duration::max();
  return time::Duration(static_cast<time::Duration::rep>(nanos));
}

double to_seconds(time::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ExponentialBackoffStrategy::ExponentialBackoffStrategy(Options options) : options_(options) {
  KELVANE_ENSURE(std::isfinite(options_.multiplier) && options_.multiplier >= 0,
                 "retry multiplier must be finite and not negative, got {}", options_.multiplier);
  KELVANE_ENSURE(options_.initial_delay >= time::Duration::zero(), "retry initial delay must not be negative");
  KELVANE_ENSURE(!options_.max_delay || *options_.max_delay >= time::Duration::zero(),
                 "retry delay cap must not be negative");
}

std::optional<time::Duration> ExponentialBackoffStrategy::next_delay(std::uint64_t attempt,
                                                                     std::optional<time::Instant> deadline) const {
  if (options_.max_attempts && attempt >= *options_.max_attempts) return std::nullopt;

  if (deadline) {
    const time::Instant now = time::now();
    if (now >= *deadline) return std::nullopt;
    // Compared as time left, so that a large minimum cannot overflow the instant.
    if (options_.min_time_remaining && *deadline - now <= *options_.min_time_remaining) return std::nullopt;
  }

  // The exponent is the attempt number taken as a 32-bit signed integer.
  double seconds = to_seconds(options_.initial_delay) *
                   std::pow(options_.multiplier, static_cast<double>(static_cast<std::int32_t>(attempt)));
  if (options_.max_delay) {
    const double cap = to_seconds(*options_.max_delay);
    seconds = std::isnan(seconds) ? cap : std::min(seconds, cap);
  }
  time::Duration delay = from_seconds(seconds);

  if (options_.jitter && delay > time::Duration::zero()) {
    const auto scaled = static_cast<time::Duration::rep>(static_cast<double>(delay.count()) * unit_random());
    // Rounding must not lift the factor to 1: the jittered delay stays below the delay.
    delay = time::Duration(std::min(scaled, delay.count() - 1));
  }

  if (!deadline) return delay;
  const time::Instant now = time::now();
  if (now >= *deadline || delay >= *deadline - now) return std::nullopt;
  return delay;
}

std::string ExponentialBackoffStrategy::debug_text() const {
  auto micros = [](time::Duration d) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  return debug::Record("ExponentialBackoffStrategy")
      .field("max_attempts", debug::optional(options_.max_attempts, [](std::uint64_t n) { return std::to_string(n); }))
      .field("initial_delay_us", micros(options_.initial_delay))
      .field("max_delay_us", debug::optional(options_.max_delay, micros))
      .field("min_time_remaining_us", debug::optional(options_.min_time_remaining, micros))
      .field("multiplier", fmt::format("{}", options_.multiplier))
      .field("jitter", options_.jitter ? "true" : "false")
      .finish();
}

}  // namespace kelvane_common::retry
