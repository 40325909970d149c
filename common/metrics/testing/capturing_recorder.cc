/*
 * Implements the test recorder. Each Recorder call takes the mutex and folds its value into the
 * Captured record found or appended for its kind, name and labels, so a key keeps one record
 * however often it is registered or emitted. The accessors read under the same lock.
 */
#include "common/metrics/testing/capturing_recorder.h"

namespace kelvane_common::metrics::testing {

Captured& CapturingRecorder::record_for(Kind kind, const Key& key) {
  for (auto& c : captured_) {
    // Linear search. Labels must match in order, so the same pairs in another order make a
    // separate record.
    if (c.kind == kind && c.name == key.name && c.labels == key.labels) return c;
  }
  // An emission with no earlier registration still creates a record; its registration count stays
  // 0 and its call site stays empty.
  Captured& c = captured_.emplace_back();
  c.kind = kind;
  c.name = key.name;
  c.labels = key.labels;
  return c;
}

void CapturingRecorder::register_metric(Kind kind, const Key& key, const Metadata& metadata) {
  std::lock_guard lock(mutex_);
  Captured& c = record_for(kind, key);
  // Only the first registration sets the call site; later ones only raise the count.
  if (c.registrations++ == 0) {
    c.target = metadata.target;
    c.module_path = metadata.module_path;
    c.level = metadata.level;
  }
}

void CapturingRecorder::increment_counter(const Key& key, std::uint64_t amount) {
  std::lock_guard lock(mutex_);
  record_for(Kind::Counter, key).counter += amount;
}

void CapturingRecorder::update_gauge(const Key& key, GaugeOp op, double value) {
  std::lock_guard lock(mutex_);
  double& gauge = record_for(Kind::Gauge, key).gauge;
  switch (op) {
    case GaugeOp::Set:
      gauge = value;
      break;
    case GaugeOp::Increment:
      gauge += value;
      break;
    case GaugeOp::Decrement:
      gauge -= value;
      break;
  }
}

void CapturingRecorder::record_histogram(const Key& key, double value) {
  std::lock_guard lock(mutex_);
  record_for(Kind::Histogram, key).samples.push_back(value);
}

std::vector<Captured> CapturingRecorder::captured() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can inspect it without holding the lock while emissions
  // continue.
  return captured_;
}

std::optional<Captured> CapturingRecorder::find(Kind kind, std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : captured_) {
    if (c.kind == kind && c.name == name) return c;
  }
  return std::nullopt;
}

void CapturingRecorder::clear() {
  std::lock_guard lock(mutex_);
  captured_.clear();
}

}  // namespace kelvane_common::metrics::testing
