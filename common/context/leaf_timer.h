// LeafTimer: the phases of one operation, timed by the one task that runs it.
//
// `mark_timer(phase)` records the time since the previous mark (or the
// start) under that phase. When the timer is dropped it marks the phase
// "REMAINING", records the whole span since the start as the phase
// "REQUEST", and emits one histogram per phase named <name>.<phase>
// (lower-cased), in whole microseconds, labelled with the dimensions it was
// created with (no status labels). "REQUEST" is reserved: marking it is a
// broken invariant.
//
// Thread safety: none; owned by one task. Independent of its Context once
// created. Moving a timer moves its emission; a moved-from timer emits
// nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/clock.h"

namespace kelvane_common::context {

class LeafTimer {
 public:
  LeafTimer(std::vector<std::string> dimensions, std::string name);
  LeafTimer(LeafTimer&& other) noexcept;
  LeafTimer& operator=(LeafTimer&&) = delete;
  LeafTimer(const LeafTimer&) = delete;
  LeafTimer& operator=(const LeafTimer&) = delete;
  ~LeafTimer();

  void mark_timer(std::string_view phase);

  // Emits the timer now; later calls and the drop do nothing.
  void complete();

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::vector<std::string> dimensions_;
  std::string name_;
  time::Instant last_mark_;
  time::Instant start_;
  std::map<std::string, std::vector<time::Duration>, std::less<>> phases_;
  bool completed_ = false;
};

}  // namespace kelvane_common::context
