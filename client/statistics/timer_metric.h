// TimerMetric: measures how long a scope takes and records it into a
// histogram of the metrics facade when the timer is dropped.
//
// The start instant is read from the process's monotonic clock (the fake
// clock in tests) at construction; the drop reads it again and records the
// elapsed whole microseconds (fractions dropped) as a floating-point value.
// A handle registered while no recorder is installed records nothing, so
// the timer then costs two clock reads. It allocates nothing.
//
// Thread safety: a move-only value; the drop may run on any thread.
#pragma once

#include "common/metrics/metrics.h"
#include "common/time/clock.h"

namespace tamsel_client::statistics {

class TimerMetric {
 public:
  // Starts now.
  explicit TimerMetric(kelvane_common::metrics::Histogram histogram)
      : histogram_(std::move(histogram)), start_(kelvane_common::time::now()) {}
  TimerMetric(TimerMetric&& other) noexcept
      : histogram_(std::move(other.histogram_)), start_(other.start_), armed_(std::exchange(other.armed_, false)) {}
  TimerMetric& operator=(TimerMetric&&) = delete;
  TimerMetric(const TimerMetric&) = delete;
  TimerMetric& operator=(const TimerMetric&) = delete;
  ~TimerMetric();

  [[nodiscard]] kelvane_common::time::Instant start() const { return start_; }

 private:
  kelvane_common::metrics::Histogram histogram_;
  kelvane_common::time::Instant start_;
  bool armed_ = true;  // false once moved from
};

// The whole microseconds of `elapsed` (negative counts as zero).
[[nodiscard]] double elapsed_micros(kelvane_common::time::Duration elapsed);

}  // namespace tamsel_client::statistics
