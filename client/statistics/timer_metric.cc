#include "client/statistics/timer_metric.h"

#include <chrono>

namespace tamsel_client::statistics {

double elapsed_micros(kelvane_common::time::Duration elapsed) {
  if (elapsed.count() <= 0) return 0.0;
  // Integer microseconds first, so a long run loses no precision to the
  // float conversion of nanoseconds.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

TimerMetric::~TimerMetric() {
  if (!armed_) return;
  histogram_.record(elapsed_micros(kelvane_common::time::now() - start_));
}

}  // namespace tamsel_client::statistics
