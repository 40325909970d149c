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
// Recycling. A cell that left the engine by eviction and was never shared
// beyond it (no `share()`, so only its entry owned it, and no CacheRef
// reads it: an evicted entry has none) can serve the next value the engine
// stores: `hollow()` destroys the value and its lock in place, `refill()`
// builds them anew, and the cell keeps its allocation and its shared
// count. Only the engine, under its lock, hollows or refills a cell; a
// hollow cell is reachable from nowhere else.
//
// Thread safety: an entry is guarded by the engine's lock; a ValueCell is
// safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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
  ~ValueCell() {
    if (!hollow_) std::destroy_at(&lock_);
  }

  // The cell as a shared value, for a holder outside the engine; a shared
  // cell is never recycled.
  [[nodiscard]] std::shared_ptr<ValueCell> share() {
    shared_.store(true, std::memory_order_relaxed);
    return this->shared_from_this();
  }

  // Whether values may be rebuilt in place: only when moving one in cannot
  // fail half-way.
  static constexpr bool RECYCLABLE = std::is_nothrow_move_constructible_v<V>;

  // Engine lock held; `owner` is the entry's pointer to this cell, which
  // has just been evicted. True when nothing but `owner` can reach the
  // cell: it was never shared (the flag was set, if ever, before a handle
  // was given back under the engine lock, so the lock orders it) and its
  // value is sound.
  [[nodiscard]] static bool recyclable(const std::shared_ptr<ValueCell>& owner) noexcept {
    if constexpr (!RECYCLABLE) {
      return false;
    } else {
      return owner && !owner->hollow_ && !owner->shared_.load(std::memory_order_relaxed) &&
             owner->state_.load(std::memory_order_relaxed) != POISONED && !owner->lock_.is_poisoned() &&
             owner.use_count() == 1;
    }
  }
  // Destroys the value and its lock in place (see `recyclable`).
  void hollow() noexcept {
    std::destroy_at(&lock_);
    hollow_ = true;
  }
  // Builds a value and a fresh lock in a hollow cell.
  void refill(V value) noexcept
    requires RECYCLABLE
  {
    state_.store(state_of(value), std::memory_order_relaxed);
    std::construct_at(&lock_, std::move(value));
    hollow_ = false;
  }

  [[nodiscard]] kelvane_common::sync::blocking::RwLockReadGuard<V> read() const { return lock_.read(); }
  [[nodiscard]] WriteGuard write() const {
    // Marked before the lock is taken, as the lock's own guard is.
    const kelvane_common::sync::detail::UnwindMark mark;
    return WriteGuard(this, mark, lock_.write());
  }

  // What `is_evictable` answered when the last writer let go. Fails as
  // `read` would when the lock is poisoned.
  [[nodiscard, gnu::always_inline]] bool is_evictable() const {
    const std::uint8_t state = state_.load(std::memory_order_acquire);
    if (state == POISONED) [[unlikely]] fail_poisoned();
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

  [[gnu::cold, gnu::noinline]] void fail_poisoned() const {
    (void)lock_.read();  // raises the poisoned failure
  }

  static std::uint8_t state_of(const V& value) noexcept {
    try {
      return value.is_evictable() ? EVICTABLE : PINNED;
    } catch (...) {
      return PINNED;  // unknown: kept rather than evicted by mistake
    }
  }

  mutable std::atomic<std::uint8_t> state_;
  // Set once the cell is handed out as a shared value.
  std::atomic<bool> shared_{false};
  bool hollow_ = false;  // engine lock: the lock and value below are destroyed
  union {
    kelvane_common::sync::blocking::RwLock<V> lock_;  // live unless hollow
  };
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
