// The metrics facade: the one place the system reports counters, gauges and
// histograms.
//
// A metric is named by a dotted lower-case name ("client.network.sent_total")
// and a list of labels (key, value pairs, in order). Code registers a metric
// with the facade, which hands back a handle, and then increments, sets or
// records through the handle. What happens to the values is up to the
// installed `Recorder`. The library installs none: without a recorder every
// registration yields an empty handle and every emission is discarded after
// one atomic load. Callers that would do work only to build labels can ask
// `enabled()` first.
//
// Thread safety: every function and handle is safe from any thread. A
// recorder must be safe to call from any thread. A handle keeps the recorder
// it was registered with alive, so replacing the recorder affects only later
// registrations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/log.h"

namespace kelvane_common::metrics {

struct Label {
  std::string key;
  std::string value;

  friend bool operator==(const Label&, const Label&) = default;
};
using Labels = std::vector<Label>;

enum class Kind : std::uint8_t { Counter, Gauge, Histogram };

// "counter", "gauge", "histogram".
[[nodiscard]] std::string_view to_string(Kind kind);

// The name and labels of one metric.
struct Key {
  std::string name;
  Labels labels;

  friend bool operator==(const Key&, const Key&) = default;
};

// Where a metric was registered from.
struct Metadata {
  std::string_view target;
  std::string_view module_path;
  log::Level level = log::Level::Info;
};

// How a gauge changes.
enum class GaugeOp : std::uint8_t { Set, Increment, Decrement };

// Receives every registration and emission while installed.
class Recorder {
 public:
  virtual ~Recorder() = default;

  // A handle for `key` was registered.
  virtual void register_metric(Kind kind, const Key& key, const Metadata& metadata) = 0;
  virtual void increment_counter(const Key& key, std::uint64_t amount) = 0;
  virtual void update_gauge(const Key& key, GaugeOp op, double value) = 0;
  virtual void record_histogram(const Key& key, double value) = 0;
};

// Handles. A default-constructed handle, or one registered while no recorder
// was installed, ignores everything.
class Counter {
 public:
  Counter() = default;
  void increment(std::uint64_t amount) const {
    if (recorder_) recorder_->increment_counter(key_, amount);
  }

 private:
  friend Counter register_counter(std::string_view, Labels, const Metadata&);
  Counter(std::shared_ptr<Recorder> recorder, Key key) : recorder_(std::move(recorder)), key_(std::move(key)) {}

  std::shared_ptr<Recorder> recorder_;
  Key key_;
};

class Gauge {
 public:
  Gauge() = default;
  void set(double value) const { update(GaugeOp::Set, value); }
  void increment(double value) const { update(GaugeOp::Increment, value); }
  void decrement(double value) const { update(GaugeOp::Decrement, value); }

 private:
  friend Gauge register_gauge(std::string_view, Labels, const Metadata&);
  Gauge(std::shared_ptr<Recorder> recorder, Key key) : recorder_(std::move(recorder)), key_(std::move(key)) {}
  void update(GaugeOp op, double value) const {
    if (recorder_) recorder_->update_gauge(key_, op, value);
  }

  std::shared_ptr<Recorder> recorder_;
  Key key_;
};

class Histogram {
 public:
  Histogram() = default;
  void record(double value) const {
    if (recorder_) recorder_->record_histogram(key_, value);
  }

 private:
  friend Histogram register_histogram(std::string_view, Labels, const Metadata&);
  Histogram(std::shared_ptr<Recorder> recorder, Key key) : recorder_(std::move(recorder)), key_(std::move(key)) {}

  std::shared_ptr<Recorder> recorder_;
  Key key_;
};

// The call site named when a caller gives none.
inline constexpr Metadata DEFAULT_METADATA{"kelvane_common::metrics", "kelvane_common::metrics", log::Level::Info};

[[nodiscard]] Counter register_counter(std::string_view name, Labels labels = {},
                                       const Metadata& metadata = DEFAULT_METADATA);
[[nodiscard]] Gauge register_gauge(std::string_view name, Labels labels = {},
                                   const Metadata& metadata = DEFAULT_METADATA);
[[nodiscard]] Histogram register_histogram(std::string_view name, Labels labels = {},
                                           const Metadata& metadata = DEFAULT_METADATA);

// One-shot emissions: register and emit at once.
inline void increment_counter(std::string_view name, std::uint64_t amount, Labels labels = {}) {
  register_counter(name, std::move(labels)).increment(amount);
}
inline void set_gauge(std::string_view name, double value, Labels labels = {}) {
  register_gauge(name, std::move(labels)).set(value);
}
inline void record_histogram(std::string_view name, double value, Labels labels = {}) {
  register_histogram(name, std::move(labels)).record(value);
}

// True while a recorder is installed.
[[nodiscard]] bool enabled() noexcept;

// Installs `recorder` (null removes it) and returns the one it replaced.
std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> recorder);

// Installs a recorder for its lifetime and then puts the previous one back.
class ScopedRecorder {
 public:
  explicit ScopedRecorder(std::shared_ptr<Recorder> recorder) : previous_(set_recorder(std::move(recorder))) {}
  ~ScopedRecorder() { set_recorder(std::move(previous_)); }
  ScopedRecorder(const ScopedRecorder&) = delete;
  ScopedRecorder& operator=(const ScopedRecorder&) = delete;

 private:
  std::shared_ptr<Recorder> previous_;
};

}  // namespace kelvane_common::metrics
