#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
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

// Runs parked work from a value guard's destructor: nothing may escape.
void run_logged(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Work parked behind a value lock failed: {}", e.what());
  } catch (...) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Work parked behind a value lock failed");
  }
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
  if (parked.empty()) return;
  if (value_locks_held == 0) {
    // Work parked for no lock at all (engine null) is due as well.
    std::vector<ParkedGiveBack> due = std::move(parked);
    parked.clear();
    for (auto& p : due) run_logged(p.give_back);
    return;
  }
  if (holds(held, engine)) return;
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

namespace {

struct WriteLockedValue {
  void* value;
  WithdrawUnsent withdraw;
  std::shared_ptr<const void> shown;  // the value as its lock found it, when kept
};

// Values the thread holds locked exclusively that can be withdrawn; a
// handful at most.
std::vector<WriteLockedValue>& write_locked_values() {
  thread_local std::vector<WriteLockedValue> held;
  return held;
}

}  // namespace

void note_value_write_locked(void* value, WithdrawUnsent withdraw, std::shared_ptr<const void> shown) {
  write_locked_values().push_back(WriteLockedValue{value, withdraw, std::move(shown)});
}

void note_value_write_unlocked(void* value) {
  auto& held = write_locked_values();
  auto it = std::find_if(held.rbegin(), held.rend(), [value](const WriteLockedValue& v) { return v.value == value; });
  if (it != held.rend()) held.erase(std::next(it).base());
}

void withdraw_unsent_under_held_locks() {
  for (const WriteLockedValue& held : write_locked_values()) held.withdraw(held.value, held.shown.get());
}

void run_without_value_locks(std::function<void()> work) {
  if (value_locks_held == 0) {
    work();
    return;
  }
  parked_give_backs().push_back(ParkedGiveBack{nullptr, std::move(work)});
}

}  // namespace tamsel_client::cache::engine::detail
