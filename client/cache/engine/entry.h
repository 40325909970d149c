// CacheEngineEntry: one slot of a cache engine's storage.
//
// Invariant (kept by the engine under its lock): `list_handle` is set only
// while `references` and `reservations` are both 0 and the value is absent or
// evictable. An entry with references or reservations never leaves storage.
//
// Thread safety: guarded by the engine's lock; the value itself sits behind
// its own reader-writer lock, shared with every CacheRef to the entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "client/cache/engine/eviction_list.h"
#include "common/sync/blocking.h"

namespace tamsel_client::cache::engine {

template <typename V>
using SharedValue = std::shared_ptr<kelvane_common::sync::blocking::RwLock<V>>;

template <typename V>
struct CacheEngineEntry {
  std::optional<EvictionListHandle> list_handle;
  SharedValue<V> value;  // null while absent
  std::uint64_t references = 0;
  std::uint64_t reservations = 0;

  [[nodiscard]] bool is_idle() const { return references == 0 && reservations == 0; }
};

}  // namespace tamsel_client::cache::engine
