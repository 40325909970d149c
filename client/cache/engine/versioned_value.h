// VersionedValue: what a cache engine asks of the values it stores.
//
// `can_overwrite` is the version rule: asked of an incoming value with the
// cached value as argument, it says whether the incoming value may replace
// the cached one in place. `is_evictable` says whether an idle entry holding
// the value may be evicted; it must have no side effects (the engine asks it
// under its own lock while holding the value's lock shared).
//
// Thread safety: both are called with the value's lock held (shared for
// `is_evictable`, exclusive for `can_overwrite`); they must not take engine
// or value locks themselves.
#pragma once

#include <concepts>

namespace tamsel_client::cache::engine {

template <typename V>
concept VersionedValue = requires(const V& incoming, const V& cached) {
  { incoming.can_overwrite(cached) } -> std::convertible_to<bool>;
  { cached.is_evictable() } -> std::convertible_to<bool>;
};

}  // namespace tamsel_client::cache::engine
