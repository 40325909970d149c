#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "client/cache/engine/engine.h"

namespace tamsel_client::cache::engine::detail {

namespace {

void forget_one(std::vector<const void*>& held, const void* engine) {
  auto it = std::find(held.rbegin(), held.rend(), engine);
  if (it != held.rend()) held.erase(std::next(it).base());
}

bool holds(const std::vector<const void*>& held, const void* engine) {
  return std::find(held.begin(), held.end(), engine) != held.end();
}

}  // namespace

#ifndef NDEBUG
namespace {
// Engine locks the thread holds; a handful at most.
std::vector<const void*>& held_engine_locks() {
  thread_local std::vector<const void*> held;
  return held;
}
}  // namespace

void note_engine_locked(const void* engine) { held_engine_locks().push_back(engine); }
void note_engine_unlocked(const void* engine) { forget_one(held_engine_locks(), engine); }
bool engine_locked_by_this_thread(const void* engine) { return holds(held_engine_locks(), engine); }
#endif

namespace {

// Engines of the values the thread holds locked through a CacheRef.
std::vector<const void*>& held_value_locks() {
  thread_local std::vector<const void*> held;
  return held;
}

struct ParkedGiveBack {
  const void* engine;
  std::function<void()> give_back;
};

std::vector<ParkedGiveBack>& parked_give_backs() {
  thread_local std::vector<ParkedGiveBack> parked;
  return parked;
}

}  // namespace

void note_value_locked(const void* engine) {
  held_value_locks().push_back(engine);
  ++value_locks_held;
}

void note_value_unlocked(const void* engine) {
  auto& held = held_value_locks();
  forget_one(held, engine);
  --value_locks_held;
  auto& parked = parked_give_backs();
  if (parked.empty() || holds(held, engine)) return;
  // Taken out first: a give-back may park or release others.
  std::vector<ParkedGiveBack> due;
  auto it = std::stable_partition(parked.begin(), parked.end(),
                                  [engine](const ParkedGiveBack& p) { return p.engine != engine; });
  std::move(it, parked.end(), std::back_inserter(due));
  parked.erase(it, parked.end());
  for (auto& p : due) p.give_back();
}

bool value_locked_by_this_thread(const void* engine) { return holds(held_value_locks(), engine); }

void defer_give_back(const void* engine, std::function<void()> give_back) {
  parked_give_backs().push_back(ParkedGiveBack{engine, std::move(give_back)});
}

}  // namespace tamsel_client::cache::engine::detail
