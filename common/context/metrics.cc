/*
 * Implements Metrics. The add and mark calls gather counters, timer durations and histogram values
 * in lock-guarded state keyed by name, and each add returns at once when no recorder is enabled.
 * `complete` drains that state once, then registers each entry under a suffixed, lower-cased name,
 * labelled with the dimensions plus status and success. The helpers here, which LeafTimer also
 * uses, turn dimensions into labels and durations into whole microseconds.
 */
#include "common/context/metrics.h"

#include "common/context/leaf_timer.h"
#include "common/error/broken_invariant.h"

namespace kelvane_common::context {

metrics::Labels labels_from_dimensions(const std::vector<std::string>& dimensions) {
  metrics::Labels labels;
  labels.reserve(dimensions.size());
  for (const auto& dimension : dimensions) {
    // Splits only at the first colon: "a:b:c" gives key "a" and value "b:c", no colon gives an
    // empty value, and a leading colon gives an empty key.
    auto colon = dimension.find(':');
    if (colon == std::string::npos) {
      labels.push_back({dimension, ""});
    } else {
      labels.push_back({dimension.substr(0, colon), dimension.substr(colon + 1)});
    }
  }
  return labels;
}

namespace detail {

std::string emitted_name(std::string_view name, std::string_view suffix) {
  std::string out;
  out.reserve(name.size() + suffix.size());
  out.append(name);
  out.append(suffix);
  for (char& c : out) {
    // Only ASCII capitals change; every other byte passes through as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

double whole_micros(time::Duration duration) {
  // duration_cast truncates toward zero, so 1999 ns gives 1.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

}  // namespace detail

namespace {

// Every key made here has empty extra dimensions, so its labels get no extras after status and
// success.
Metrics::EntryKey entry_key(std::string_view name) { return {std::string(name), {}}; }

}  // namespace

Metrics::Metrics(std::vector<std::string> dimensions)
    : dimensions_(std::move(dimensions)), created_(time::now()) {
  // The first mark_timer measures from creation.
  state_.lock()->last_mark = created_;
}

void Metrics::add_counter(std::string_view name, std::uint64_t amount) const {
  // Without a recorder nothing recorded here is ever emitted.
  if (!metrics::enabled()) return;
  // Repeated names add up: 2 and then 3 give 5.
  state_.lock()->counters[entry_key(name)] += amount;
}

void Metrics::add_timer(std::string_view name, time::Duration duration) const {
  // Without a recorder nothing recorded here is ever emitted.
  if (!metrics::enabled()) return;
  state_.lock()->timers[entry_key(name)].push_back(duration);
}

void Metrics::add_histogram(std::string_view name, double value) const {
  // Without a recorder nothing recorded here is ever emitted.
  if (!metrics::enabled()) return;
  state_.lock()->histograms[entry_key(name)].push_back(value);
}

void Metrics::mark_timer(std::string_view name) const {
  // Without a recorder nothing recorded here is ever emitted.
  if (!metrics::enabled()) return;
  auto state = state_.lock();
  auto now = time::now();
  // The lock is held from reading now until last_mark is updated, so marks from different threads
  // get consecutive, non-overlapping spans.
  state->timers[entry_key(name)].push_back(now - state->last_mark);
  state->last_mark = now;
}

// The timer gets its own copy of the dimensions and no link back, so it emits on its own, apart
// from this context.
LeafTimer Metrics::new_leaf_timer(std::string name) const { return LeafTimer(dimensions_, std::move(name)); }

metrics::Labels Metrics::group_labels(const metrics::Label& first, const metrics::Label& second,
                                      const std::vector<std::string>& extra) const {
  metrics::Labels labels = labels_from_dimensions(dimensions_);
  labels.push_back(first);
  labels.push_back(second);
  for (auto& label : labels_from_dimensions(extra)) labels.push_back(std::move(label));
  return labels;
}

void Metrics::complete(const metrics::Label& status, const metrics::Label& success) const {
  MutableMetricState drained;
  {
    auto state = state_.lock();
    // A second completion throws BrokenInvariant. Values recorded after the drain stay in the
    // state and are never emitted.
    KELVANE_ENSURE(!state->completed, "assertion failed: !state.completed");
    state->completed = true;
    drained.counters = std::move(state->counters);
    drained.timers = std::move(state->timers);
    drained.histograms = std::move(state->histograms);
    drained.levels = std::move(state->levels);
  }
  // Without a recorder every emission would be discarded: skip building labels.
  if (!metrics::enabled()) return;
  // The order is the dimensions, then status, then success, then the key's extra dimensions.
  auto labels_for = [&](const EntryKey& key) { return group_labels(status, success, key.second); };
  for (const auto& [key, sum] : drained.counters) {
    // Counters take ".count", timers take ".micros" in whole microseconds, histograms take
    // ".histogram" with the values as given, and levels take ".level" as a gauge.
    metrics::register_counter(detail::emitted_name(key.first, ".count"), labels_for(key), CONTEXT_METADATA)
        .increment(sum);
  }
  for (const auto& [key, durations] : drained.timers) {
    auto histogram =
        metrics::register_histogram(detail::emitted_name(key.first, ".micros"), labels_for(key), CONTEXT_METADATA);
    for (auto duration : durations) histogram.record(detail::whole_micros(duration));
  }
  for (const auto& [key, values] : drained.histograms) {
    auto histogram = metrics::register_histogram(detail::emitted_name(key.first, ".histogram"), labels_for(key),
                                                 CONTEXT_METADATA);
    for (double value : values) histogram.record(value);
  }
  for (const auto& [key, level] : drained.levels) {
    metrics::register_gauge(detail::emitted_name(key.first, ".level"), labels_for(key), CONTEXT_METADATA)
        .set(static_cast<double>(level));
  }
}

}  // namespace kelvane_common::context
