// LifecycleTracker: a registry that follows tracked objects to their drop, to
// help find leaks.
//
// Entries are keyed by a 64-bit object identifier. Each records whether the
// object was dropped, when (set once), and its dependent entries with their
// own dropped flags. An entry goes away once the object and every dependent
// are dropped. The registry itself is created on first use, so a tracker
// nobody registers with costs one empty map.
//
// The one tracker of the system is TX_MANAGER_LIFECYCLE, told by the
// transaction manager's count guard when it is dropped.
//
// Thread safety: every operation is safe from any thread; the registry is
// under a blocking Mutex held only for one entry update.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/sync/blocking.h"
#include "common/time/clock.h"

namespace kelvane_common::leak_debug {

class LifecycleTracker {
 public:
  // What the registry knows of one object.
  struct Entry {
    bool dropped = false;
    std::optional<time::Instant> dropped_at;             // set once
    std::map<std::uint64_t, bool> dependents;            // dependent id -> dropped
  };

  constexpr LifecycleTracker() = default;
  LifecycleTracker(const LifecycleTracker&) = delete;
  LifecycleTracker& operator=(const LifecycleTracker&) = delete;

  // Starts tracking `id` (keeps an existing entry as it is).
  void record_created(std::uint64_t id);
  // Adds `dependent` to the entry of `id`, not yet dropped. No entry, no effect.
  void record_dependent(std::uint64_t id, std::uint64_t dependent);
  // Marks the dependent dropped; removes the entry when the object and all of
  // its dependents are dropped.
  void record_dependent_dropped(std::uint64_t id, std::uint64_t dependent);
  // Marks `id` dropped (its drop time set to now unless already set) and
  // removes the entry when it has no dependent still alive. An `id` with no
  // entry changes nothing.
  void record_dropped(std::uint64_t id);

  // The entry of `id`, if it is still tracked.
  [[nodiscard]] std::optional<Entry> entry(std::uint64_t id) const;
  [[nodiscard]] std::size_t tracked() const;

 private:
  using Registry = sync::blocking::Mutex<std::unordered_map<std::uint64_t, Entry>>;
  Registry& registry() const;

  mutable std::once_flag created_;
  mutable std::unique_ptr<Registry> registry_;  // set once under created_
};

// The transaction manager's tracker.
extern LifecycleTracker TX_MANAGER_LIFECYCLE;

}  // namespace kelvane_common::leak_debug
