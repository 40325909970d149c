/*
 * Implements the tracker's operations, each locking the lazily created map for a single update.
 * The two drop calls erase an entry as soon as the object is marked dropped and every dependent
 * flag is true. A dependent can only be added to an entry that already exists, and every call on
 * an id with no entry returns without change.
 */
#include "common/leak_debug/lifecycle_tracker.h"

#include <algorithm>

namespace kelvane_common::leak_debug {
namespace {

// An entry with no dependents counts as fully dropped, since all_of over an empty range is true.
bool all_dependents_dropped(const LifecycleTracker::Entry& entry) {
  return std::all_of(entry.dependents.begin(), entry.dependents.end(), [](const auto& d) { return d.second; });
}

}  // namespace

// Constant-initialised, so it is usable from any static initialiser or
// destructor that runs before its own destruction at exit.
constinit LifecycleTracker TX_MANAGER_LIFECYCLE;

LifecycleTracker::Registry& LifecycleTracker::registry() const {
  // call_once builds the map on the first call from any thread; every later call only reads
  // registry_.
  std::call_once(created_, [this] { registry_ = std::make_unique<Registry>(); });
  return *registry_;
}

void LifecycleTracker::record_created(std::uint64_t id) { registry().lock()->try_emplace(id); }

void LifecycleTracker::record_dependent(std::uint64_t id, std::uint64_t dependent) {
  auto entries = registry().lock();
  if (auto it = entries->find(id); it != entries->end()) it->second.dependents.try_emplace(dependent, false);
}

void LifecycleTracker::record_dependent_dropped(std::uint64_t id, std::uint64_t dependent) {
  auto entries = registry().lock();
  auto it = entries->find(id);
  if (it == entries->end()) return;
  if (auto d = it->second.dependents.find(dependent); d != it->second.dependents.end()) d->second = true;
  // This erase covers the order where the object was dropped before its last dependent.
  if (it->second.dropped && all_dependents_dropped(it->second)) entries->erase(it);
}

void LifecycleTracker::record_dropped(std::uint64_t id) {
  auto entries = registry().lock();
  auto it = entries->find(id);
  if (it == entries->end()) return;
  Entry& entry = it->second;
  entry.dropped = true;
  if (!entry.dropped_at) entry.dropped_at = time::now();
  if (all_dependents_dropped(entry)) entries->erase(it);
}

std::optional<LifecycleTracker::Entry> LifecycleTracker::entry(std::uint64_t id) const {
  auto entries = registry().lock();
  auto it = entries->find(id);
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

std::size_t LifecycleTracker::tracked() const { return registry().lock()->size(); }

}  // namespace kelvane_common::leak_debug
