// CacheEngine: the one generic, bounded key-value cache under the client's
// four caches.
//
// An engine holds at most `capacity` entries. Callers never own cached
// values: they hold counted, move-only handles.
//   - CacheRef: a reference to an entry holding a value; the value is read
//     and changed through its reader-writer lock (`read()`, `write()`).
//     `clone()` adds one reference. Dropping it gives the reference back.
//   - CacheWriteReservation: a claim on a key's slot, taken before a value
//     is fetched so that the later insert cannot fail for lack of space.
//     Consumed by an insert or a lookup that finds a value; given back when
//     dropped unconsumed.
// An entry is evicted only when no handle holds it and its value allows it
// (VersionedValue::is_evictable); such entries wait on an eviction list in
// the order their last handle was given back, and victims are taken from the
// front. So every change that makes a value evictable must go through a held
// CacheRef: its drop lists the entry.
//
// A reservation on a full engine with nothing evictable signals
// `sync_wanted` (the scheduler syncs, which cleans dirty values) and waits
// until an entry joins the eviction list (`slot_freed`). A request for more
// distinct keys than the capacity fails at once with InvalidArguments; only
// one multi-key reservation per engine holds partial reservations while it
// waits (a per-engine first-come gate), so two of them cannot deadlock each
// holding part of a full engine.
//
// Lock order: the engine's mutex may be held while a value's lock is taken
// (shared), never the reverse. A handle must not be dropped by a thread
// holding its engine's mutex or the lock of the same entry's value (giving
// back takes the engine lock and reads the value); debug builds check the
// first. Broken invariants abort the operation with BrokenInvariant; one
// raised while giving a handle back (in a destructor) is logged at error.
//
// Threading: every member is safe from any thread; the engine lock is never
// held across a wait. Copies of a CacheEngine share one engine, which lives
// while any copy or handle of it lives.
//
// Cost: taking a handle and giving it back each hold the engine lock once.
// A handle points at its entry's storage node (an entry with handles never
// leaves storage) and at the value, so giving it back looks nothing up, and
// it keeps its engine alive through a count kept under that lock rather than
// an atomic one. Whether an idle entry may be listed is read from a copy of
// `is_evictable` that each writer of the value leaves behind (ValueCell), so
// the engine takes no value lock to decide it. Eviction reuses the evicted
// entry's node for the new key.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/system_error.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "client/cache/engine/entry.h"
#include "client/cache/engine/eviction_list.h"
#include "common/async/notification.h"
#include "client/cache/engine/storage.h"
#include "client/cache/engine/versioned_value.h"
#include "client/err/file_error.h"
#include "common/async/semaphore.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/time/clock.h"
#include "common/types/value_text.h"

namespace tamsel_client::cache::engine {

using kelvane_common::async::Notification;
using kelvane_common::async::Notified;

inline constexpr const char* LOG_TARGET = "tamsel_client::cache::engine";

// The storage an engine uses unless told otherwise: partitioned for
// InodePartition keys, a flat map for the others.
template <typename K, typename V>
struct DefaultStorage {
  using type = storage::HashMapStorage<K, V>;
};
template <typename IK, typename V>
struct DefaultStorage<InodePartition<IK>, V> {
  using type = storage::PartitionedCacheStorage<IK, V>;
};
template <typename K, typename V>
using default_storage_t = typename DefaultStorage<K, V>::type;

// Inodes whose entries a whole-cache pass leaves alone.
using InodeSet = std::unordered_set<kelvane_common::types::InodeIdV1>;

// Whether `key` belongs to an inode of `spared`: the key itself in an
// engine keyed by inode, its partition's inode in a partitioned one. Keys of
// any other kind belong to no inode.
template <typename K>
[[nodiscard]] bool is_spared(const K& key, const InodeSet& spared) {
  if (spared.empty()) return false;
  if constexpr (std::is_same_v<K, kelvane_common::types::InodeIdV1>) {
    return spared.contains(key);
  } else if constexpr (requires { key.inode_id; }) {
    return spared.contains(key.inode_id);
  } else {
    return false;
  }
}

template <typename K, typename V, typename S = default_storage_t<K, V>>
class CacheEngine;
template <typename K, typename V, typename S = default_storage_t<K, V>>
class CacheRef;
template <typename K, typename V, typename S = default_storage_t<K, V>>
class CacheWriteReservation;

namespace detail {

// Debug builds record which engine locks the thread holds, to catch a handle
// given back under its own engine's lock (which would deadlock).
#ifndef NDEBUG
void note_engine_locked(const void* engine);
void note_engine_unlocked(const void* engine);
[[nodiscard]] bool engine_locked_by_this_thread(const void* engine);
#else
inline void note_engine_locked(const void*) {}
inline void note_engine_unlocked(const void*) {}
[[nodiscard]] inline bool engine_locked_by_this_thread(const void*) { return false; }
#endif

// Every build records the value locks the thread holds through a CacheRef.
// The lock order is engine, then value: eviction reads a value under the
// engine lock. A handle given back while one of its engine's values is
// locked on this thread (a change that queues its transaction under the
// inode's lock, and the queue merges it into an older one) is therefore
// parked and given back when the thread releases the last value lock of that
// engine. Debug builds also catch the engine lock taken under a value lock
// of the same engine by any other road.
void note_value_locked(const void* engine);
// The value locks this thread holds through CacheRefs, of all engines: the
// give-back checks it before looking for its own engine.
inline thread_local std::size_t value_locks_held = 0;
// Runs the give-backs parked for `engine` once the thread holds none of its
// value locks any more.
void note_value_unlocked(const void* engine);
[[nodiscard]] bool value_locked_by_this_thread(const void* engine);
// Parks `give_back` until the thread's last value lock of `engine` goes.
void defer_give_back(const void* engine, std::function<void()> give_back);
// Runs `work` now when the thread holds no value lock of any engine, else
// parks it until the thread's last value lock goes (work that reads or
// removes cached values, asked for by code that may hold some). Failures
// of parked work are logged.
void run_without_value_locks(std::function<void()> work);

// Every build also records the values the thread holds locked exclusively
// whose type can withdraw what it holds unsent (WithdrawsUnsent below), with
// the way to do so and, for a type that can put itself back
// (WithdrawsToShown), a copy of the value as the lock found it: a change
// refused while it holds its locks has those values withdrawn before any
// reader can take them (`withdraw_unsent_under_held_locks`).
using WithdrawUnsent = void (*)(void* value, const void* shown);
void note_value_write_locked(void* value, WithdrawUnsent withdraw, std::shared_ptr<const void> shown = nullptr);
void note_value_write_unlocked(void* value);
void withdraw_unsent_under_held_locks();

// A value lock's guard as a CacheRef hands it out: the lock wrapper's own
// guard, noted for the debug lock-order check.
template <typename Guard>
class [[nodiscard]] ValueGuard {
 public:
  ValueGuard(Guard guard, const void* engine) : guard_(std::move(guard)), engine_(engine) { note_value_locked(engine_); }
  // An exclusive guard whose value can withdraw what it holds unsent;
  // `shown` is the value as the lock found it, for a type that puts it back.
  ValueGuard(Guard guard, const void* engine, WithdrawUnsent withdraw, std::shared_ptr<const void> shown)
      : ValueGuard(std::move(guard), engine) {
    withdrawn_value_ = static_cast<void*>(&**guard_);
    note_value_write_locked(withdrawn_value_, withdraw, std::move(shown));
  }
  ValueGuard(ValueGuard&& other) noexcept
      : guard_(std::move(other.guard_)),
        engine_(std::exchange(other.engine_, nullptr)),
        withdrawn_value_(std::exchange(other.withdrawn_value_, nullptr)) {}
  ValueGuard& operator=(ValueGuard&&) = delete;
  ValueGuard(const ValueGuard&) = delete;
  ValueGuard& operator=(const ValueGuard&) = delete;
  ~ValueGuard() {
    if (engine_ == nullptr) return;
    if (withdrawn_value_ != nullptr) note_value_write_unlocked(withdrawn_value_);
    // The value lock goes first: the give-backs parked behind it take the
    // engine lock, which must never be taken under a value lock.
    guard_.reset();
    note_value_unlocked(engine_);
  }

  decltype(auto) operator*() const noexcept { return **guard_; }
  auto operator->() const noexcept { return guard_->operator->(); }

 private:
  std::optional<Guard> guard_;
  const void* engine_;                // null once moved from
  void* withdrawn_value_ = nullptr;   // the value, when recorded as one that can be withdrawn
};

template <typename K, typename V, typename S>
struct EngineShared;

}  // namespace detail

// Runs `work` (which may read or remove cached values of any engine) now
// when the calling thread holds no value lock, else once it has let go of
// the last one; failures of deferred work are logged.
inline void run_without_value_locks(std::function<void()> work) {
  detail::run_without_value_locks(std::move(work));
}

// A value that can withdraw what it holds unsent: afterwards it shows
// nothing the server may not hold, and a server answer may replace it.
template <typename V>
concept WithdrawsUnsent = requires(V& value) { value.withdraw_unsent(); };
// One that is given the value as its lock found it, which a reader may have
// checked before the change took the lock and read after it went: it shows
// that again at most, never the change that will not be committed. Every
// exclusive lock of such a value copies it, for that.
template <typename V>
concept WithdrawsToShown =
    std::copy_constructible<V> && requires(V& value, const V& shown) { value.withdraw_unsent(shown); };

namespace detail {
template <typename V>
void withdraw_unsent_of(void* value, const void* shown) {
  if constexpr (WithdrawsToShown<V>) {
    static_cast<V*>(value)->withdraw_unsent(*static_cast<const V*>(shown));
  } else {
    static_cast<V*>(value)->withdraw_unsent();
  }
}
}  // namespace detail

// For a change that will never be committed, refused while its caller
// still holds the locks of the values it changed: every value of a
// WithdrawsUnsent or WithdrawsToShown type that the calling thread holds
// locked exclusively (through CacheRef::write) withdraws what it holds
// unsent now, so that no reader waiting for those locks takes the change
// for the server's state.
inline void withdraw_unsent_under_held_locks() { detail::withdraw_unsent_under_held_locks(); }

// The state of one engine, guarded by the engine's mutex.
template <typename K, typename V, typename S>
struct CacheEngineData {
  S storage;
  EvictionList<typename S::Node> eviction_list;
  std::size_t capacity = 0;
  Notification sync_wanted;  // a full engine with nothing evictable
  Notification slot_freed;   // an entry joined the eviction list
  // False while `slot_freed` surely has no handle: handles are made under
  // this lock only, and set it; the next listing that finds none clears it.
  bool slot_freed_watched = false;
  // The cell of an evicted value, hollow, kept for the next value stored
  // (ValueCell's recycling); at most one.
  SharedValue<V> spare_cell;

  // Evicts the entry at the head of the eviction list, if any; 0 or 1.
  std::size_t try_evict_many() { return evict_one().empty() ? 0 : 1; }
  // Evicts the entry at the head of the eviction list and answers its node,
  // out of storage, for reuse; empty when nothing is listed. The value's
  // cell is kept as the spare when it can be.
  typename S::NodeHandle evict_one();
  // A cell holding `value`: the spare one, refilled, or a new one.
  SharedValue<V> make_cell(V value) {
    if constexpr (ValueCell<V>::RECYCLABLE) {
      if (spare_cell) {
        spare_cell->refill(std::move(value));
        return std::move(spare_cell);
      }
    }
    return std::make_shared<ValueCell<V>>(std::move(value));
  }
};

namespace detail {

// The shared state behind every copy of an engine and every handle of it.
//
// Lifetime: `users` counts the live handles, plus one for all the
// std::shared_ptr owners together (CacheEngine copies and the engine's own
// tasks); the last to let go frees the state. Handles are counted under the
// engine lock, which taking or giving back a handle holds anyway, so they
// cost no atomic operation of their own. A poisoned lock can no longer be
// taken: `users` then never changes again, and whoever lets go afterwards
// counts `let_go_after_poison` up to it instead.
template <typename K, typename V, typename S>
struct EngineShared {
  using Data = CacheEngineData<K, V, S>;
  using Node = typename S::Node;

  explicit EngineShared(std::size_t capacity) : data(), capacity(capacity) { data.lock()->capacity = capacity; }

  // A new engine, owned by the returned pointer and its copies.
  static std::shared_ptr<EngineShared> make(std::size_t capacity) {
    return std::shared_ptr<EngineShared>(new EngineShared(capacity), [](EngineShared* shared) {
      if (shared->let_go([] { return std::string("a cache engine"); }, [](Data&) {})) delete shared;
    });
  }

  kelvane_common::sync::blocking::Mutex<Data> data;
  const std::size_t capacity;
  // One multi-key reservation at a time may hold partial reservations while
  // it waits for space.
  kelvane_common::async::Semaphore multi_key_gate{1};
  std::uint64_t users = 1;  // guarded by `data`'s lock; see above
  std::atomic<std::uint64_t> let_go_after_poison{0};

  // Gives back one handle of `node`'s entry. Failures are logged: the caller
  // is a destructor.
  void give_back(Node& node, bool is_reservation) noexcept;

  // Lets go of one user and runs `work` under the lock; true when that was
  // the last user and the caller must free the state (after releasing what
  // `work` handed out). Failures are logged, naming `describe()`.
  template <typename Describe, typename Work>
  [[nodiscard]] bool let_go(Describe&& describe, Work&& work) noexcept;
};

// The engine lock, held; `unlock` releases it early.
template <typename K, typename V, typename S>
class LockedEngine {
 public:
  [[gnu::always_inline]] explicit LockedEngine(const EngineShared<K, V, S>& shared)
      : shared_(&shared), guard_(lock_checked(shared)) {
    note_engine_locked(shared_);
  }
  LockedEngine(const LockedEngine&) = delete;
  LockedEngine& operator=(const LockedEngine&) = delete;
  [[gnu::always_inline]] ~LockedEngine() { unlock(); }

  CacheEngineData<K, V, S>& operator*() const { return **guard_; }
  CacheEngineData<K, V, S>* operator->() const { return &**guard_; }

  [[gnu::always_inline]] void unlock() {
    if (!guard_) return;
    note_engine_unlocked(shared_);
    guard_.reset();
  }
  void relock() {
    if (guard_) return;
    guard_.emplace(lock_checked(*shared_));
    note_engine_locked(shared_);
  }

 private:
  // Inlined with the lock: a guard handed back through memory is read back
  // before its parts were stored, which stalls the load.
  [[gnu::always_inline]] static kelvane_common::sync::blocking::MutexGuard<CacheEngineData<K, V, S>> lock_checked(
      const EngineShared<K, V, S>& shared) {
#ifndef NDEBUG
    KELVANE_ENSURE(!value_locked_by_this_thread(&shared),
                   "Cache engine locked while this thread holds a value lock of the same engine");
#endif
    return shared.data.lock();
  }

  const EngineShared<K, V, S>* shared_;
  std::optional<kelvane_common::sync::blocking::MutexGuard<CacheEngineData<K, V, S>>> guard_;
};

template <typename V>
[[nodiscard, gnu::always_inline]] inline bool value_is_evictable(const SharedValue<V>& value) {
  return !value || value->is_evictable();
}

template <typename T>
[[nodiscard]] std::string debug_of(const T& value) {
  return kelvane_common::types::debug_text_of(value);
}

// What a handle that holds nothing answers for its key: the default key, or,
// for a key type without one, a broken invariant.
template <typename K>
const K& empty_key() {
  if constexpr (std::is_default_constructible_v<K>) {
    static const K key{};
    return key;
  } else {
    kelvane_common::error::broken_invariant("The key of an empty cache handle was asked for");
  }
}

// Gives a handle back now, or parks it when this thread holds a value lock
// of its engine. Failures are logged: the caller is a destructor.
template <typename K, typename V, typename S>
void give_back_or_defer(EngineShared<K, V, S>* engine, typename S::Node& node, bool is_reservation) noexcept {
  if (value_locks_held == 0 || !value_locked_by_this_thread(engine)) [[likely]] {
    engine->give_back(node, is_reservation);
    return;
  }
  try {
    defer_give_back(engine, [engine, &node, is_reservation] { give_back_or_defer(engine, node, is_reservation); });
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Failed to give back cache {} for key {:?}: {}",
                      is_reservation ? "reservation" : "reference", node.first, e.what());
  }
}

}  // namespace detail

// A counted reference to a cached value. Move-only; `clone()` adds one.
template <typename K, typename V, typename S>
class CacheRef {
  using Shared = detail::EngineShared<K, V, S>;
  using Node = typename S::Node;

 public:
  // An empty, released reference (what a moved-from one is); it holds no value.
  CacheRef() = default;
  CacheRef(CacheRef&& other) noexcept
      : engine_(std::exchange(other.engine_, nullptr)),
        node_(std::exchange(other.node_, nullptr)),
        cell_(std::exchange(other.cell_, nullptr)) {}
  CacheRef& operator=(CacheRef&& other) noexcept {
    if (this != &other) {
      give_back();
      engine_ = std::exchange(other.engine_, nullptr);
      node_ = std::exchange(other.node_, nullptr);
      cell_ = std::exchange(other.cell_, nullptr);
    }
    return *this;
  }
  CacheRef(const CacheRef&) = delete;
  CacheRef& operator=(const CacheRef&) = delete;
  ~CacheRef() { give_back(); }

  // A new reference to the same entry. A gone entry is a broken invariant
  // ("Failed to clone cache ref for key {:?}").
  [[nodiscard]] CacheRef clone() const;

  [[nodiscard]] const K& key() const { return node_ != nullptr ? node_->first : detail::empty_key<K>(); }
  // The shared value (null for an empty reference).
  [[nodiscard]] SharedValue<V> value() const { return cell_ != nullptr ? cell_->share() : nullptr; }
  // The value's lock, shared or exclusive. Give no handle of this engine back
  // while holding it (debug builds check).
  [[nodiscard]] detail::ValueGuard<kelvane_common::sync::blocking::RwLockReadGuard<V>> read() const {
    return {cell_->read(), engine_};
  }
  [[nodiscard]] detail::ValueGuard<typename ValueCell<V>::WriteGuard> write() const {
    if constexpr (WithdrawsToShown<V>) {
      auto guard = cell_->write();
      std::shared_ptr<const void> shown = std::make_shared<const V>(*guard);
      return {std::move(guard), engine_, &detail::withdraw_unsent_of<V>, std::move(shown)};
    } else if constexpr (WithdrawsUnsent<V>) {
      return {cell_->write(), engine_, &detail::withdraw_unsent_of<V>, nullptr};
    } else {
      return {cell_->write(), engine_};
    }
  }

  [[nodiscard]] bool is_released() const { return engine_ == nullptr; }

  // `CacheRef { key: <key>, value: RwLock { data: <value> } }`
  [[nodiscard]] std::string debug_text() const {
    return kelvane_common::debug::Record("CacheRef")
        .field("key", node_ != nullptr ? detail::debug_of(node_->first) : std::string("None"))
        .field("value", cell_ != nullptr ? cell_->debug_text([](const V& v) { return detail::debug_of(v); })
                                         : std::string("None"))
        .finish();
  }

 private:
  friend class CacheEngine<K, V, S>;
  // Counted by the caller, under the engine lock.
  CacheRef(Shared* engine, Node* node, ValueCell<V>* cell) : engine_(engine), node_(node), cell_(cell) {}

  // For code that already gave this reference back under the engine lock:
  // dropping it then gives nothing back, and it no longer reads the value.
  void mark_released() {
    engine_ = nullptr;
    node_ = nullptr;
    cell_ = nullptr;
  }

  void give_back() noexcept {
    if (engine_ == nullptr) return;
    detail::give_back_or_defer(std::exchange(engine_, nullptr), *node_, false);
  }

  Shared* engine_ = nullptr;  // null when released
  Node* node_ = nullptr;      // the entry, pinned by this reference
  ValueCell<V>* cell_ = nullptr;  // kept alive by the entry while referenced
};

// A counted claim on one key's slot. Move-only; gives no access to a value.
template <typename K, typename V, typename S>
class CacheWriteReservation {
  using Shared = detail::EngineShared<K, V, S>;
  using Node = typename S::Node;

 public:
  // An empty, inactive reservation (what a moved-from one is); Asio's
  // co_spawn needs a default value for a task that failed.
  CacheWriteReservation() = default;
  CacheWriteReservation(CacheWriteReservation&& other) noexcept
      : engine_(std::exchange(other.engine_, nullptr)), node_(std::exchange(other.node_, nullptr)) {}
  CacheWriteReservation& operator=(CacheWriteReservation&& other) noexcept {
    if (this != &other) {
      give_back();
      engine_ = std::exchange(other.engine_, nullptr);
      node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
  }
  CacheWriteReservation(const CacheWriteReservation&) = delete;
  CacheWriteReservation& operator=(const CacheWriteReservation&) = delete;
  ~CacheWriteReservation() { give_back(); }

  [[nodiscard]] const K& key() const { return node_ != nullptr ? node_->first : detail::empty_key<K>(); }
  [[nodiscard]] bool is_active() const { return engine_ != nullptr; }

  // `CacheWriteReservation { key: <key>, active: true }`
  [[nodiscard]] std::string debug_text() const {
    return kelvane_common::debug::Record("CacheWriteReservation")
        .field("key", node_ != nullptr ? detail::debug_of(node_->first) : std::string("None"))
        .field("active", is_active() ? "true" : "false")
        .finish();
  }

 private:
  friend class CacheEngine<K, V, S>;
  // Counted by the caller, under the engine lock.
  CacheWriteReservation(Shared* engine, Node* node) : engine_(engine), node_(node) {}

  // Consumed, or given back, under the engine lock by the engine itself.
  void mark_consumed() {
    engine_ = nullptr;
    node_ = nullptr;
  }

  void give_back() noexcept {
    if (engine_ == nullptr) return;
    detail::give_back_or_defer(std::exchange(engine_, nullptr), *node_, true);
  }

  Shared* engine_ = nullptr;  // null when inactive
  Node* node_ = nullptr;      // the entry, pinned while active
};

// The outcome of an insert.
template <typename K, typename V, typename S = default_storage_t<K, V>>
class TryInsertResult {
 public:
  using Ref = CacheRef<K, V, S>;
  struct Found {
    Ref ref;
  };
  struct Inserted {
    Ref ref;
  };
  struct Replaced {
    Ref ref;
    SharedValue<V> value;
  };
  struct NoSpace {};
  struct OverwriteRejected {
    Ref ref;
    V rejected;
  };
  using Variant = std::variant<Found, Inserted, Replaced, NoSpace, OverwriteRejected>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  TryInsertResult(T&& outcome) : outcome_(std::forward<T>(outcome)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& outcome() const { return outcome_; }
  [[nodiscard]] Variant& outcome() { return outcome_; }
  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(outcome_);
  }
  [[nodiscard]] bool is_no_space() const { return is<NoSpace>(); }
  // The reference every outcome but NoSpace carries.
  [[nodiscard]] const Ref* ref() const {
    return std::visit(
        [](const auto& o) -> const Ref* {
          if constexpr (std::is_same_v<std::decay_t<decltype(o)>, NoSpace>) {
            return nullptr;
          } else {
            return &o.ref;
          }
        },
        outcome_);
  }
  // Takes the reference out (nothing for NoSpace).
  [[nodiscard]] std::optional<Ref> take_ref() && {
    return std::visit(
        [](auto& o) -> std::optional<Ref> {
          if constexpr (std::is_same_v<std::decay_t<decltype(o)>, NoSpace>) {
            return std::nullopt;
          } else {
            return std::move(o.ref);
          }
        },
        outcome_);
  }

  // "Found(..)", "Inserted(..)", "Replaced(.., ..)", "NoSpace",
  // "OverwriteRejected(.., ..)".
  [[nodiscard]] std::string debug_text() const {
    using kelvane_common::debug::Tuple;
    auto value_text = [](const SharedValue<V>& v) { return v->debug_text([](const V& x) { return detail::debug_of(x); }); };
    return std::visit(
        [&](const auto& o) -> std::string {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, Found>) {
            return Tuple("Found").item(o.ref.debug_text()).finish();
          } else if constexpr (std::is_same_v<T, Inserted>) {
            return Tuple("Inserted").item(o.ref.debug_text()).finish();
          } else if constexpr (std::is_same_v<T, Replaced>) {
            return Tuple("Replaced").item(o.ref.debug_text()).item(value_text(o.value)).finish();
          } else if constexpr (std::is_same_v<T, NoSpace>) {
            return "NoSpace";
          } else {
            return Tuple("OverwriteRejected").item(o.ref.debug_text()).item(detail::debug_of(o.rejected)).finish();
          }
        },
        outcome_);
  }

 private:
  Variant outcome_;
};

// What a removal by predicate did.
template <typename V>
struct RemoveIfOutcome {
  enum class Kind : std::uint8_t { Removed, Absent, Kept };
  Kind kind = Kind::Absent;
  SharedValue<V> value;  // the value that was cached, for Removed (may be null)
};

// The counts of one entry, for tests and diagnostics.
struct EntryState {
  std::uint64_t references = 0;
  std::uint64_t reservations = 0;
  bool has_value = false;
  bool listed = false;
  friend bool operator==(const EntryState&, const EntryState&) = default;
};

namespace storage {
// A snapshot of one inode's partition (CacheEngine::get_partition).
template <typename K, typename V, typename S>
struct CachePartition {
  PartitionToken token;
  std::vector<CacheRef<K, V, S>> entries;
  std::optional<kelvane_common::time::Instant> fully_cached;
  std::optional<kelvane_common::time::Instant> last_prefetch_attempt;
};
}  // namespace storage

template <typename K, typename V, typename S>
class CacheEngine {
  static_assert(VersionedValue<V>, "cached values need a version rule and an eviction test");

 public:
  using Key = K;
  using Value = V;
  using Storage = S;
  using Ref = CacheRef<K, V, S>;
  using Reservation = CacheWriteReservation<K, V, S>;
  using InsertResult = TryInsertResult<K, V, S>;
  using Data = CacheEngineData<K, V, S>;
  using Partition = storage::CachePartition<K, V, S>;

  // One answer of a lookup: a reference, or the empty answer with the
  // caller's reservation (if any) handed back unconsumed.
  struct LookupAnswer {
    std::optional<Ref> ref;
    std::optional<Reservation> reservation;
  };

  // Use CacheEngineBuilder.
  explicit CacheEngine(std::size_t capacity)
      : shared_(detail::EngineShared<K, V, S>::make(capacity)) {}

  [[nodiscard]] std::size_t capacity() const { return shared_->capacity; }

  // Reservations (see the header comment for waiting and the gate).
  // The first pass runs when called: a key with room needs no copy of the
  // engine's owner, and an awaitable dropped unawaited gives its
  // reservation back.
  [[nodiscard]] asio::awaitable<Reservation> reserve_one(K key) const;
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::vector<Reservation>, err::FileError>> reserve_many(
      std::vector<K> keys) const {
    return reserve_many_task(shared_, std::move(keys));
  }
  // One locked pass that waits for nothing: a reservation for every key when
  // the engine has room for all of them now (evicting as a waiting pass
  // would), else nothing, and what the pass took is given back.
  [[nodiscard]] std::optional<std::vector<Reservation>> try_reserve_many(const std::vector<K>& keys) const;

  // Inserts and lookups.
  [[nodiscard]] InsertResult try_insert(const K& key, V value, std::optional<Reservation> reservation = {}) const;
  [[nodiscard]] std::optional<Ref> get(const K& key) const;
  // One answer per key, in key order; reservations, when given, one per key.
  [[nodiscard]] std::vector<LookupAnswer> get_many(const std::vector<K>& keys,
                                                   std::optional<std::vector<Reservation>> reservations = {}) const;
  // `produce()` is called (under the engine lock) only when an insert is
  // needed; `is_valid(const V&)`, when given, runs under the value's shared
  // lock with the engine unlocked.
  template <typename Produce>
  [[nodiscard]] InsertResult get_if_valid_or_insert(const K& key, std::optional<Reservation> reservation,
                                                    Produce&& produce,
                                                    const std::function<bool(const V&)>& is_valid = {}) const;
  template <typename Build>
  [[nodiscard]] InsertResult get_or_try_insert_with(const K& key, std::optional<Reservation> reservation,
                                                    Build&& build) const {
    return get_if_valid_or_insert(key, std::move(reservation), std::forward<Build>(build));
  }

  // Removal. A removed value is handed back (null when there was none);
  // holders of a CacheRef keep reading it.
  SharedValue<V> remove(const K& key) const;
  // `should_remove(const V&)` runs under the value's shared lock.
  template <typename Predicate>
  RemoveIfOutcome<V> remove_if(const K& key, Predicate&& should_remove) const;
  // Evicts every listed entry; their keys, least recently released first.
  std::vector<K> invalidate_evictable() const;
  // Removes, as `remove` does, every entry whose value satisfies
  // `should_remove(const V&)` (run under the value's shared lock); in a
  // partitioned storage the partitions concerned lose their fully-cached
  // mark first, and no token taken before marks them complete again, so a
  // removed entry never reads as a proven absence. The
  // entries of the inodes in `spared` stay whatever their value. The
  // removed keys.
  template <typename Predicate>
  std::vector<K> remove_all_if(Predicate&& should_remove, const InodeSet& spared = {}) const;
  // The same over one inode's partition.
  template <typename Predicate>
  std::vector<K> remove_partition_if(kelvane_common::types::InodeIdV1 inode_id, Predicate&& should_remove) const
    requires storage::IS_PARTITIONED<S>;
  // The keys whose value satisfies `matches(const V&)` (run under the
  // value's shared lock).
  template <typename Predicate>
  [[nodiscard]] std::vector<K> keys_where(Predicate&& matches) const;
  // Calls `visit(const K&, const V&)` for every entry holding a value, under
  // the engine lock and the value's shared lock: `visit` takes no lock of
  // the caches and does not call into this engine.
  template <typename Visit>
  void for_each_value(Visit&& visit) const;
  // In one pass over the entries whose value satisfies `matches(const V&)`
  // (run under the value's shared lock): every idle one (no handle) is
  // removed as `remove_all_if` removes it, and a reference to every other
  // is answered, for the caller to change in place what a holder may still
  // read or change. Give the references back with no value lock held. The
  // entries of the inodes in `spared` are passed over.
  template <typename Predicate>
  [[nodiscard]] std::vector<Ref> remove_idle_or_refer_where(Predicate&& matches, const InodeSet& spared = {}) const;
  // The same over the entries of one inode only: its key in a storage keyed
  // by inode, its partition in a partitioned one. Costs what the inode holds,
  // whatever the size of the cache.
  template <typename Predicate>
  [[nodiscard]] std::vector<Ref> remove_idle_or_refer_of(kelvane_common::types::InodeIdV1 inode_id,
                                                         Predicate&& matches) const;

  // A handle that completes at the next signal of `sync_wanted`.
  [[nodiscard]] Notified request_sync_notified() const {
    detail::LockedEngine locked(*shared_);
    return locked->sync_wanted.notified();
  }

  // Diagnostics.
  [[nodiscard]] std::size_t len() const { return detail::LockedEngine(*shared_)->storage.len(); }
  [[nodiscard]] std::vector<K> eviction_order() const {
    return detail::LockedEngine(*shared_)->eviction_list.keys();
  }
  [[nodiscard]] std::optional<EntryState> entry_state(const K& key) const;

  // Partition operations (partitioned storages only).
  [[nodiscard]] Partition get_partition(kelvane_common::types::InodeIdV1 inode_id) const
    requires storage::IS_PARTITIONED<S>;
  std::size_t remove_partition(kelvane_common::types::InodeIdV1 inode_id) const
    requires storage::IS_PARTITIONED<S>;
  void mark_partition_incomplete(kelvane_common::types::InodeIdV1 inode_id) const
    requires storage::IS_PARTITIONED<S>;
  std::optional<kelvane_common::time::Instant> try_mark_partition_complete(
      kelvane_common::types::InodeIdV1 inode_id, kelvane_common::time::Instant until,
      const storage::PartitionToken& token) const
    requires storage::IS_PARTITIONED<S>;
  [[nodiscard]] bool is_partition_fully_cached(kelvane_common::types::InodeIdV1 inode_id) const
    requires storage::IS_PARTITIONED<S>;
  // In one locked pass, while `key`'s partition is fully cached: `Found`
  // with a reference to the key's value when it holds one (the reservation
  // is left to the caller), else `produce()` inserted as `try_insert` would,
  // consuming the reservation. Nothing when the partition is not fully
  // cached: its cached keys then prove no absence.
  template <typename Produce>
  [[nodiscard]] std::optional<InsertResult> get_or_insert_while_fully_cached(const K& key,
                                                                            std::optional<Reservation>& reservation,
                                                                            Produce&& produce) const
    requires storage::IS_PARTITIONED<S>;
  [[nodiscard]] std::optional<kelvane_common::time::Instant> get_last_prefetch_attempt(
      kelvane_common::types::InodeIdV1 inode_id) const
    requires storage::IS_PARTITIONED<S>;
  void set_last_prefetch_attempt(kelvane_common::types::InodeIdV1 inode_id, kelvane_common::time::Instant at) const
    requires storage::IS_PARTITIONED<S>;
  // Every partition but those of `spared` loses its fully-cached mark and
  // its last prefetch attempt, and no token taken before marks a partition
  // complete again.
  void forget_partition_marks(const InodeSet& spared = {}) const
    requires storage::IS_PARTITIONED<S>;

 private:
  using Shared = detail::EngineShared<K, V, S>;
  using Locked = detail::LockedEngine<K, V, S>;
  friend class CacheRef<K, V, S>;
  friend struct detail::EngineShared<K, V, S>;
  friend struct CacheEngineData<K, V, S>;

  using Entry = CacheEngineEntry<V>;
  using Node = typename S::Node;
  using NodeHandle = typename S::NodeHandle;
  using Retired = std::unique_ptr<std::vector<SharedValue<V>>>;

  // Gives back one reference or reservation of `node`'s entry and lists or
  // unlists the entry; the values the entry kept for its references are
  // moved to `retired` once the last reference goes (the caller frees them
  // after unlocking). The handle's user is the caller's business.
  [[gnu::always_inline]] static void return_reference_locked(Node& node, bool is_reservation, Data& data,
                                                              Retired* retired = nullptr);
  // One locked pass; nothing when every key is reserved, else a handle on
  // `slot_freed` made under the lock.
  static std::optional<Notified> reserve_many_internal(const std::shared_ptr<Shared>& shared,
                                                       const std::vector<K>& keys, std::vector<Reservation>& reserved) {
    return reserve_pass(shared, keys, reserved.size(), [&](Reservation r) { reserved.push_back(std::move(r)); });
  }
  // The pass over `keys` from position `from`, handing each reservation to `sink`.
  template <typename Sink>
  static std::optional<Notified> reserve_pass(const std::shared_ptr<Shared>& shared, std::span<const K> keys,
                                              std::size_t from, Sink&& sink);
  // Waits on `waiting`, then passes again until the key is reserved.
  static asio::awaitable<Reservation> reserve_one_task(std::shared_ptr<Shared> shared, K key, Notified waiting);
  static asio::awaitable<Reservation> ready(Reservation reservation) { co_return reservation; }
  static asio::awaitable<kelvane_common::Result<std::vector<Reservation>, err::FileError>> reserve_many_task(
      std::shared_ptr<Shared> shared, std::vector<K> keys);
  InsertResult try_insert_internal(const K& key, V value, std::optional<Reservation>& reservation,
                                   Locked& locked) const;
  // Looks one key up; consumes `reservation` when a value is found and
  // leaves it with the caller otherwise.
  LookupAnswer lookup_locked(const K& key, std::optional<Reservation>& reservation, Data& data) const;
  // A new reference to `node`'s entry, which holds a value; lock held.
  Ref new_ref_locked(Node& node, Data& data) const {
    Entry& entry = node.second;
    ++entry.references;
    ++shared_->users;
    unlist(entry, data);
    return Ref(shared_.get(), &node, entry.value.get());
  }
  // Checks the invariants of an entry evicted from the list.
  static void check_evicted(const K& key, const Entry& entry);
  static void unlist(Entry& entry, Data& data) {
    if (entry.list_handle) {
      data.eviction_list.remove(*entry.list_handle);
      entry.list_handle.reset();
    }
  }
  // Lock held. The reservation's user goes with it; the engine's own owner
  // keeps `users` above 0.
  void consume(Reservation& reservation, Entry& entry) const {
    reservation.mark_consumed();
    --entry.reservations;
    --shared_->users;
  }
  static void log_census(const Data& data);
  static SharedValue<V> remove_locked(const K& key, Data& data);
  // Removes `keys` (see remove_all_if); the removed values go to `removed`,
  // to be freed after unlocking.
  static void remove_keys_locked(const std::vector<K>& keys, Data& data, std::vector<SharedValue<V>>& removed);
  // `remove_idle_or_refer_where` over the entries `candidates(data, visit)`
  // hands to `visit(key, entry)` under the lock.
  template <typename Candidates, typename Predicate>
  std::vector<Ref> remove_idle_or_refer_among(Candidates&& candidates, Predicate&& matches) const;

  std::shared_ptr<Shared> shared_;
};

// Builds engines over their two storages. A capacity of 0 is refused: such an
// engine could never hold a key and every reservation would wait for ever.
struct CacheEngineBuilder {
  template <typename K, typename V>
  [[nodiscard]] static kelvane_common::Result<CacheEngine<K, V, storage::HashMapStorage<K, V>>, err::FileError>
  build_hash_map(std::size_t capacity) {
    if (capacity == 0) return kelvane_common::fail(zero_capacity());
    return CacheEngine<K, V, storage::HashMapStorage<K, V>>(capacity);
  }
  template <typename IK, typename V>
  [[nodiscard]] static kelvane_common::Result<
      CacheEngine<InodePartition<IK>, V, storage::PartitionedCacheStorage<IK, V>>, err::FileError>
  build_partitioned(std::size_t capacity) {
    if (capacity == 0) return kelvane_common::fail(zero_capacity());
    return CacheEngine<InodePartition<IK>, V, storage::PartitionedCacheStorage<IK, V>>(capacity);
  }

 private:
  static err::FileError zero_capacity() {
    return err::FileError(err::FileError::Kind::InvalidArguments);
  }
};

}  // namespace tamsel_client::cache::engine

#include "client/cache/engine/engine_impl.h"
