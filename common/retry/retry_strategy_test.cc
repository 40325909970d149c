/*
 * Checks ExponentialBackoffStrategy against delays worked out by hand. Deadline-free tables cover
 * growth, the cap, the attempt limit, the wrapped exponent and the saturated or NaN products. A
 * fake clock makes the deadline boundaries exact and lets a retry loop advance time by each
 * granted delay. Jittered delays are sampled for range and spread, and several threads share one
 * jittered strategy.
 */
#include "common/retry/retry_strategy.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/error/broken_invariant.h"

namespace kelvane_common::retry {
namespace {

using namespace std::chrono_literals;
using Options = ExponentialBackoffStrategy::Options;

// Wrapped in an optional so it compares directly with next_delay's result, where nullopt means
// stop.
std::optional<time::Duration> ms(std::int64_t n) { return std::chrono::milliseconds(n); }

ExponentialBackoffStrategy network_request() {
  return ExponentialBackoffStrategy(
      Options{.initial_delay = 100ms, .max_delay = 1s, .min_time_remaining = 200us, .multiplier = 2.0});
}

// Worked cases: attempt 1<<32 becomes int32 0, giving 100 ms; ~0 becomes -1, so 20 ms x 2^-1 = 10
// ms; batch attempt 8 is 5120 ms, capped to 5000; 1 s x 10^400 overflows the double to infinity
// and saturates at Duration::max; 0 x infinity is NaN and becomes no wait.
TEST(RetryStrategy, DelaysWithoutDeadline) {
  struct Case {
    const char* what;
    Options options;
    std::uint64_t attempt;
    std::optional<time::Duration> want;
  } cases[] = {
      {"network 0", network_request().options(), 0, ms(100)},
      {"network 1", network_request().options(), 1, ms(200)},
      {"network 2", network_request().options(), 2, ms(400)},
      {"network 3", network_request().options(), 3, ms(800)},
      {"network 4 capped", network_request().options(), 4, ms(1000)},
      {"network 40 capped", network_request().options(), 40, ms(1000)},
      {"network 2^32", network_request().options(), 1ull << 32, ms(100)},  // exponent wraps to 0
      {"batch sender 8", {.initial_delay = 20ms, .max_delay = 5s, .multiplier = 2.0}, 8, ms(5000)},
      {"batch sender 7", {.initial_delay = 20ms, .max_delay = 5s, .multiplier = 2.0}, 7, ms(2560)},
      {"exponent wraps to -1", {.initial_delay = 20ms, .max_delay = 5s, .multiplier = 2.0}, ~0ull, ms(10)},
      {"multiplier 1", {.initial_delay = 1ms, .max_delay = 1ms, .multiplier = 1.0}, 1000000, ms(1)},
      {"inode reservation", {.initial_delay = 1s, .max_delay = 1s, .multiplier = 1.0}, 5, ms(1000)},
      {"limit 3, attempt 2", {.max_attempts = 3, .initial_delay = 10ms, .multiplier = 2.0}, 2, ms(40)},
      {"limit 3, attempt 3", {.max_attempts = 3, .initial_delay = 10ms, .multiplier = 2.0}, 3, std::nullopt},
      {"limit 0", {.max_attempts = 0, .initial_delay = 10ms}, 0, std::nullopt},
      {"no cap, overflow saturates", {.initial_delay = 1s, .multiplier = 10.0}, 400, time::Duration::max()},
      {"no cap, zero initial", {.initial_delay = 0ms, .multiplier = 10.0}, 400, ms(0)},
      {"shrinking", {.initial_delay = 800ms, .multiplier = 0.5}, 3, ms(100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExponentialBackoffStrategy(c.options).next_delay(c.attempt, std::nullopt), c.want) << c.what;
  }
}

// Each deadline is time::now() plus an offset, and the exact-boundary cases hold only because the
// fake clock does not move between that read and the reads inside next_delay.
TEST(RetryStrategy, DeadlineOnFakeClock) {
  time::ScopedFakeClock clock;
  const auto strategy = network_request();
  struct Case {
    const char* what;
    time::Duration deadline_in;
    std::uint64_t attempt;
    std::optional<time::Duration> want;
  } cases[] = {
      {"attempt 0 fits", 150ms, 0, ms(100)},
      {"attempt 1 would end after the deadline", 150ms, 1, std::nullopt},
      {"ending exactly at the deadline is refused", 200ms, 1, std::nullopt},
      {"ending just before the deadline", 200ms + 1ns, 1, ms(200)},
      {"less than the minimum left", 100us, 0, std::nullopt},
      {"exactly the minimum left", 200us, 0, std::nullopt},
      {"deadline now", 0ms, 0, std::nullopt},
      {"deadline past", -1s, 0, std::nullopt},
      {"capped delay within a long deadline", 1h, 30, ms(1000)},
  };
  // Traces: with 150 ms left, attempt 1 asks for 200 ms, which would end after the deadline; 200
  // us left is not more than the 200 us minimum, so it is refused before any delay is computed.
  for (const auto& c : cases) {
    EXPECT_EQ(strategy.next_delay(c.attempt, time::now() + c.deadline_in), c.want) << c.what;
  }

  // Walk a retry loop the way the network client does: wait, count, ask again.
  const time::Instant deadline = time::now() + 2s;
  std::vector<std::int64_t> waits;
  // Each granted delay advances the fake clock by exactly that much, and the loop ends at the
  // first refusal.
  for (std::uint64_t attempt = 0;; ++attempt) {
    auto delay = strategy.next_delay(attempt, deadline);
    if (!delay) break;
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count());
    clock->advance(*delay);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{100, 200, 400, 800}));  // 1500 ms spent; 1000 more would reach 2 s
}

TEST(RetryStrategy, MinimumRemainingWithoutDeadlineIsIgnored) {
  time::ScopedFakeClock clock;
  auto strategy = ExponentialBackoffStrategy(Options{.initial_delay = 5ms, .min_time_remaining = 1h});
  // Without a deadline the minimum is never consulted, so the 5 ms initial delay comes back (the
  // default multiplier is 1).
  EXPECT_EQ(strategy.next_delay(0, std::nullopt), ms(5));
  // One hour left equals the one-hour minimum, and equal counts as too little.
  EXPECT_EQ(strategy.next_delay(0, time::now() + 1h), std::nullopt);
  // A huge minimum must not overflow the deadline arithmetic.
  auto huge = ExponentialBackoffStrategy(Options{.initial_delay = 5ms, .min_time_remaining = time::Duration::max()});
  EXPECT_EQ(huge.next_delay(0, time::now() + 1s), std::nullopt);
}

TEST(RetryStrategy, JitterStaysBelowTheUnjitteredDelay) {
  time::ScopedFakeClock clock;
  auto jittered = ExponentialBackoffStrategy(
      Options{.initial_delay = 100ms, .max_delay = 1s, .multiplier = 2.0, .jitter = true});
  auto plain = ExponentialBackoffStrategy(Options{.initial_delay = 100ms, .max_delay = 1s, .multiplier = 2.0});
  for (std::uint64_t attempt = 0; attempt < 6; ++attempt) {
    // The unjittered delay for the same attempt, capped at 1 s from attempt 4 on, is the strict
    // upper bound for every jittered draw.
    const time::Duration bound = *plain.next_delay(attempt, std::nullopt);
    time::Duration lowest = bound, highest = time::Duration::zero();
    // With 2000 independent uniform draws, the chance that none lands in the lowest tenth, or none
    // in the highest, is 0.9^2000.
    for (int i = 0; i < 2000; ++i) {
      auto d = jittered.next_delay(attempt, std::nullopt);
      ASSERT_TRUE(d);
      ASSERT_GE(*d, time::Duration::zero());
      ASSERT_LT(*d, bound);
      lowest = std::min(lowest, *d);
      highest = std::max(highest, *d);
    }
    // Spread over the whole range, not a constant factor.
    EXPECT_LT(lowest, bound / 10) << attempt;
    EXPECT_GT(highest, bound * 9 / 10) << attempt;
  }
  // The deadline applies to the jittered delay.
  for (int i = 0; i < 200; ++i) {
    // Attempt 3 is 800 ms before jitter; draws at or above the 400 ms left are refused, so only
    // smaller ones come back.
    auto d = jittered.next_delay(3, time::now() + 400ms);
    if (d) {
      EXPECT_LT(*d, 400ms);
    }
  }
  // Jitter of a saturated delay does not overflow.
  auto unbounded = ExponentialBackoffStrategy(Options{.initial_delay = 1s, .multiplier = 10.0, .jitter = true});
  // 1 s x 10^400 saturates to Duration::max before jitter, and the jittered value must still come
  // out strictly below it.
  EXPECT_LT(*unbounded.next_delay(400, std::nullopt), time::Duration::max());
}

TEST(RetryStrategy, BadConfigurationsAreBrokenInvariants) {
  EXPECT_THROW(ExponentialBackoffStrategy(Options{.multiplier = -1.0}), error::BrokenInvariant);
  EXPECT_THROW(ExponentialBackoffStrategy(Options{.multiplier = std::nan("")}), error::BrokenInvariant);
  EXPECT_THROW(ExponentialBackoffStrategy(Options{.initial_delay = -1ms}), error::BrokenInvariant);
  // The multiplier 2.0 prints as 2, and an unset max_attempts prints as None.
  EXPECT_EQ(network_request().debug_text(),
            "ExponentialBackoffStrategy { max_attempts: None, initial_delay_us: 100000, max_delay_us: Some(1000000), "
            "min_time_remaining_us: Some(200), multiplier: 2, jitter: false }");
}

// One strategy shared by several retry loops on different threads.
TEST(RetryStrategyConcurrency, SharedJitteredStrategy) {
  const auto strategy = ExponentialBackoffStrategy(
      Options{.initial_delay = 10ms, .max_delay = 80ms, .multiplier = 2.0, .jitter = true});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&strategy] {
      for (std::uint64_t attempt = 0; attempt < 2000; ++attempt) {
        // Attempt % 8 cycles from 0 to 7; from attempt 3 on, 10 ms x 2^3 reaches the 80 ms cap,
        // and jitter keeps every delay strictly below it.
        auto d = strategy.next_delay(attempt % 8, std::nullopt);
        ASSERT_TRUE(d);
        ASSERT_LT(*d, 80ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace kelvane_common::retry
