/*
 * In debug builds, records per thread which engine locks and which engines' value locks the thread
 * holds, so engine code can check for a lock taken twice on one thread. Each record is a
 * thread-local vector of engine addresses: the note functions push or remove an address, and the
 * query functions search for it.
 */
#include "client/cache/engine/engine.h"

#ifndef NDEBUG
#include <algorithm>
#include <vector>

namespace tamsel_client::cache::engine::detail {

namespace {
// Engine locks the thread holds; a handful at most.
std::vector<const void*>& held_engine_locks() {
  thread_local std::vector<const void*> held;
  return held;
}
}  // namespace

void note_engine_locked(const void* engine) { held_engine_locks().push_back(engine); }

void note_engine_unlocked(const void* engine) {
  auto& held = held_engine_locks();
  auto it = std::find(held.rbegin(), held.rend(), engine);
  // Erases the most recent matching address; std::next(it).base() turns the reverse iterator into
  // the forward iterator of the same element. An address that was never noted is ignored.
  if (it != held.rend()) held.erase(std::next(it).base());
}

bool engine_locked_by_this_thread(const void* engine) {
  const auto& held = held_engine_locks();
  return std::find(held.begin(), held.end(), engine) != held.end();
}

namespace {
// Engines of the values the thread holds locked through a CacheRef.
std::vector<const void*>& held_value_locks() {
  thread_local std::vector<const void*> held;
  return held;
}
}  // namespace

void note_value_locked(const void* engine) { held_value_locks().push_back(engine); }

void note_value_unlocked(const void* engine) {
  auto& held = held_value_locks();
  auto it = std::find(held.rbegin(), held.rend(), engine);
  if (it != held.rend()) held.erase(std::next(it).base());
}

bool value_locked_by_this_thread(const void* engine) {
  const auto& held = held_value_locks();
  return std::find(held.begin(), held.end(), engine) != held.end();
}

}  // namespace tamsel_client::cache::engine::detail
#endif
