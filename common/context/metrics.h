// Metrics: the metric values of one unit of work, collected in memory and
// handed to the metrics facade in one burst when the unit's Context is
// released.
//
// A collection carries the unit's dimensions ("op:decode_from",
// "component:raw_decoder", ...) and the labels made from them. Counters are
// summed, timers and histograms keep every sample in order until the flush.
// The flush (`complete`) emits, with the names lower-cased:
//   counters   as counters   named <name>.count
//   timers     as histograms named <name>.micros, in whole microseconds
//   histograms as histograms named <name>.histogram
//   levels     as gauges     named <name>.level
// each labelled with the collection's labels, then the status labels the
// context passes, then the labels of the entry's extra dimensions.
//
// Invariants: `complete` runs at most once ("assertion failed:
// !state.completed" otherwise).
//
// Thread safety: every operation is safe from any thread; the state is under
// a blocking Mutex held for one map update.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metrics/metrics.h"
#include "common/sync/blocking.h"
#include "common/time/clock.h"

namespace kelvane_common::context {

class LeafTimer;

// One label per dimension, in order: the text before the first ':' is the
// key and the rest (further colons included) the value; a dimension without
// ':' is a key with an empty value.
[[nodiscard]] metrics::Labels labels_from_dimensions(const std::vector<std::string>& dimensions);

// The call site named with every emission of this module.
inline constexpr metrics::Metadata CONTEXT_METADATA{"kelvane_common::context", "kelvane_common::context",
                                                    log::Level::Info};

namespace detail {

// `name` followed by `suffix`, ASCII letters lower-cased.
[[nodiscard]] std::string emitted_name(std::string_view name, std::string_view suffix);
// Whole microseconds (truncated) as a float.
[[nodiscard]] double whole_micros(time::Duration duration);

}  // namespace detail

class Metrics {
 public:
  // A metric entry: its name and extra dimension texts (always empty here).
  using EntryKey = std::pair<std::string, std::vector<std::string>>;

  explicit Metrics(std::vector<std::string> dimensions);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void add_counter(std::string_view name, std::uint64_t amount) const;
  void add_timer(std::string_view name, time::Duration duration) const;
  void add_histogram(std::string_view name, double value) const;
  // Records the time since the previous mark (or creation) as a timer sample.
  void mark_timer(std::string_view name) const;

  // A leaf timer carrying a copy of these dimensions, started now.
  [[nodiscard]] LeafTimer new_leaf_timer(std::string name) const;

  // The collection's labels, then `first`, `second`, then the labels of `extra`.
  [[nodiscard]] metrics::Labels group_labels(const metrics::Label& first, const metrics::Label& second,
                                             const std::vector<std::string>& extra) const;

  // Emits everything collected, labelled with `status` and `success` (see the
  // header comment). Reached through the release of the owning Context.
  void complete(const metrics::Label& status, const metrics::Label& success) const;

  [[nodiscard]] const std::vector<std::string>& dimensions() const { return dimensions_; }
  // The dimensions as labels ("op:read" gives op = read).
  [[nodiscard]] metrics::Labels labels() const { return labels_from_dimensions(dimensions_); }
  [[nodiscard]] time::Instant created() const { return created_; }

 private:
  struct MutableMetricState {
    time::Instant last_mark;
    std::map<EntryKey, std::uint64_t> counters;
    std::map<EntryKey, std::vector<time::Duration>> timers;
    std::map<EntryKey, std::vector<double>> histograms;
    std::map<EntryKey, std::uint64_t> levels;  // nothing adds to it yet; flushed all the same
    bool completed = false;
  };

  // Fixed after construction.
  const std::vector<std::string> dimensions_;
  const time::Instant created_;

  sync::blocking::Mutex<MutableMetricState> state_;
};

}  // namespace kelvane_common::context
