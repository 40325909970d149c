/*
 * Implements LeafTimer. `mark_timer` appends the span since the previous mark to that phase's
 * list, and completion adds REMAINING and REQUEST, then registers one histogram per phase with
 * labels from the dimensions. Completion runs once, either from an explicit `complete()` or from
 * the destructor, which logs any exception instead of letting it escape.
 */
#include "common/context/leaf_timer.h"

#include <exception>

#include "common/context/metrics.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace kelvane_common::context {

LeafTimer::LeafTimer(std::vector<std::string> dimensions, std::string name)
    : dimensions_(std::move(dimensions)), name_(std::move(name)), last_mark_(time::now()), start_(last_mark_) {}

LeafTimer::LeafTimer(LeafTimer&& other) noexcept
    : dimensions_(std::move(other.dimensions_)),
      name_(std::move(other.name_)),
      last_mark_(other.last_mark_),
      start_(other.start_),
      phases_(std::move(other.phases_)),
      completed_(std::exchange(other.completed_, true)) {}

LeafTimer::~LeafTimer() {
  try {
    complete();
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR("kelvane_common::context", "Failed to emit leaf timer {}: {}", name_, e.what());
  } catch (...) {
    KELVANE_LOG_ERROR("kelvane_common::context", "Failed to emit leaf timer {}", name_);
  }
}

void LeafTimer::mark_timer(std::string_view phase) {
  // complete() writes REQUEST itself as the whole span, so a caller's mark would collide with it.
  KELVANE_ENSURE(phase != "REQUEST", "assertion failed: phase != \"REQUEST\"");
  // Without a recorder the phases are never emitted.
  if (!metrics::enabled()) return;
  auto now = time::now();
  auto it = phases_.find(phase);
  // The transparent comparator lets the string_view be looked up without a copy; a new phase
  // starts with an empty list.
  if (it == phases_.end()) it = phases_.emplace(std::string(phase), std::vector<time::Duration>{}).first;
  it->second.push_back(now - last_mark_);
  last_mark_ = now;
}

void LeafTimer::complete() {
  if (completed_) return;
  // Set before emitting, so that if emission throws the destructor does not try again.
  completed_ = true;
  if (!metrics::enabled()) {
    phases_.clear();
    return;
  }
  // REMAINING gets the span since the last mark: marks at 2, 5 and 9 ms with a drop at 10 ms give
  // 1 ms.
  mark_timer("REMAINING");
  // Assigned rather than appended, so REQUEST always holds exactly one span, start to now.
  phases_["REQUEST"] = {time::now() - start_};
  auto phases = std::move(phases_);
  phases_.clear();
  if (!metrics::enabled()) return;
  auto labels = labels_from_dimensions(dimensions_);
  for (const auto& [phase, durations] : phases) {
    auto histogram =
        metrics::register_histogram(detail::emitted_name(name_ + "." + phase, ""), labels, CONTEXT_METADATA);
    for (auto duration : durations) histogram.record(detail::whole_micros(duration));
  }
}

}  // namespace kelvane_common::context
