// CacheEngineEntry: one slot of a cache engine's storage, and ValueCell, the
// shared, lock-protected value it holds.
//
// Invariant (kept by the engine under its lock): `list_handle` is set only
// while `references` and `reservations` are both 0 and the value is absent or
// evictable. An entry with references or reservations never leaves storage,
// so a handle may point at its entry for as long as it lives.
//
// Every CacheRef counted in `references` reads either the entry's current
// value or one that CacheEngine::remove took out while it was read; the taken
// ones are kept in `retired` until `references` falls to 0.
//
// ValueCell is a reader-writer lock around the value that also keeps, in an
// atomic, what the value's `is_evictable` answered when its last writer let
// go of it (or when it was made). The engine reads that copy under its own
// lock instead of taking the value's lock: only a writer changes the value,
// and every write goes through the cell's write guard. A poisoned cell makes
// the copy useless; asking it then fails as the lock would.
//
// Thread safety: an entry is guarded by the engine's lock; a ValueCell is
// safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/cache/engine/eviction_list.h"
#include "common/sync/blocking.h"

namespace tamsel_client::cache::engine {

template <typename V>
class ValueCell : public std::enable_shared_from_this<ValueCell<V>> {
 public:
  // Exclusive access; records `is_evictable` when released.
  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)), mark_(other.mark_), guard_(std::move(other.guard_)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      // Recorded before the lock goes (the guard below is released after
      // this body), so records follow the order of the writers. A write
      // aborted half-way poisons the lock, and the record says so.
      if (cell_ == nullptr) return;
      cell_->state_.store(mark_.aborted_by_broken_invariant() ? POISONED : state_of(*guard_),
                          std::memory_order_release);
    }

    V& operator*() const noexcept { return *guard_; }
    V* operator->() const noexcept { return &*guard_; }

   private:
    friend class ValueCell;
    WriteGuard(const ValueCell* cell, kelvane_common::sync::detail::UnwindMark mark,
               kelvane_common::sync::blocking::RwLockWriteGuard<V> guard)
        : cell_(cell), mark_(mark), guard_(std::move(guard)) {}

    const ValueCell* cell_;  // null once moved from
    kelvane_common::sync::detail::UnwindMark mark_;
    kelvane_common::sync::blocking::RwLockWriteGuard<V> guard_;
  };

  explicit ValueCell(V value) : state_(state_of(value)), lock_(std::move(value)) {}
  ValueCell(const ValueCell&) = delete;
  ValueCell& operator=(const ValueCell&) = delete;

  [[nodiscard]] kelvane_common::sync::blocking::RwLockReadGuard<V> read() const { return lock_.read(); }
  [[nodiscard]] WriteGuard write() const {
    // Marked before the lock is taken, as the lock's own guard is.
    const kelvane_common::sync::detail::UnwindMark mark;
    return WriteGuard(this, mark, lock_.write());
  }

  // What `is_evictable` answered when the last writer let go. Fails as
  // `read` would when the lock is poisoned.
  [[nodiscard]] bool is_evictable() const {
    const std::uint8_t state = state_.load(std::memory_order_acquire);
    if (state == POISONED) [[unlikely]] {
      (void)lock_.read();  // raises the poisoned failure
    }
    return state == EVICTABLE;
  }
  [[nodiscard]] bool is_poisoned() const noexcept { return lock_.is_poisoned(); }

  // "RwLock { data: <value> }", as the lock prints it.
  template <typename F>
  [[nodiscard]] std::string debug_text(F&& format_value) const {
    return lock_.debug_text(std::forward<F>(format_value));
  }
  [[nodiscard]] std::string debug_text() const { return lock_.debug_text(); }

 private:
  static constexpr std::uint8_t PINNED = 0;
  static constexpr std::uint8_t EVICTABLE = 1;
  static constexpr std::uint8_t POISONED = 2;

  static std::uint8_t state_of(const V& value) noexcept {
    try {
      return value.is_evictable() ? EVICTABLE : PINNED;
    } catch (...) {
      return PINNED;  // unknown: kept rather than evicted by mistake
    }
  }

  mutable std::atomic<std::uint8_t> state_;
  kelvane_common::sync::blocking::RwLock<V> lock_;
};

template <typename V>
using SharedValue = std::shared_ptr<ValueCell<V>>;

template <typename V>
struct CacheEngineEntry {
  std::optional<EvictionListHandle> list_handle;
  SharedValue<V> value;  // null while absent
  std::uint64_t references = 0;
  std::uint64_t reservations = 0;
  // Values taken out while references still read them; see the header.
  std::unique_ptr<std::vector<SharedValue<V>>> retired;

  [[nodiscard]] bool is_idle() const { return references == 0 && reservations == 0; }
};

}  // namespace tamsel_client::cache::engine
