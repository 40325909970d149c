// CapturingRecorder: a metrics recorder for tests that keeps everything it is
// given, so a test can assert the exact emissions of the code under test.
//
// Each distinct (kind, name, labels) becomes one `Captured` record, in the
// order of first registration, with its registration count and call site,
// and its values: a counter's sum, a gauge's value, a histogram's samples in
// order. Install it with `ScopedCapture` (or metrics::ScopedRecorder).
//
// Thread safety: safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/metrics/metrics.h"

namespace kelvane_common::metrics::testing {

struct Captured {
  Kind kind = Kind::Counter;
  std::string name;
  Labels labels;
  std::size_t registrations = 0;
  std::string target;  // of the first registration
  std::string module_path;
  log::Level level = log::Level::Info;
  std::uint64_t counter = 0;    // sum of increments
  double gauge = 0.0;           // after every update
  std::vector<double> samples;  // histogram values in order
};

class CapturingRecorder : public Recorder {
 public:
  void register_metric(Kind kind, const Key& key, const Metadata& metadata) override;
  void increment_counter(const Key& key, std::uint64_t amount) override;
  void update_gauge(const Key& key, GaugeOp op, double value) override;
  void record_histogram(const Key& key, double value) override;

  // Everything captured so far, in order of first registration.
  [[nodiscard]] std::vector<Captured> captured() const;
  // The first record of that kind and name, whatever its labels.
  [[nodiscard]] std::optional<Captured> find(Kind kind, std::string_view name) const;
  void clear();

 private:
  Captured& record_for(Kind kind, const Key& key);  // caller holds mutex_

  mutable std::mutex mutex_;
  std::vector<Captured> captured_;  // guarded by mutex_
};

// Installs a fresh CapturingRecorder for its lifetime.
class ScopedCapture {
 public:
  ScopedCapture() : recorder_(std::make_shared<CapturingRecorder>()), installed_(recorder_) {}

  CapturingRecorder& recorder() { return *recorder_; }
  CapturingRecorder* operator->() { return recorder_.get(); }

 private:
  std::shared_ptr<CapturingRecorder> recorder_;
  ScopedRecorder installed_;
};

}  // namespace kelvane_common::metrics::testing
