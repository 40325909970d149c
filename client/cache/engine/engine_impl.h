// Member definitions of CacheEngine and its handles (templates); included by
// engine.h only.
#pragma once

namespace tamsel_client::cache::engine {

namespace detail {

// Takes the engine lock, counts this user gone and runs `work` under the lock. Failures are logged
// and never leave the function. Returns true only for the user that must delete the shared state.
template <typename K, typename V, typename S>
template <typename Describe, typename Work>
bool EngineShared<K, V, S>::let_go(Describe&& describe, Work&& work) noexcept {
  bool locked_once = false;
  bool last = false;
  try {
    // A give-back on a thread that already holds this engine's lock is refused, since LockedEngine
    // below would take that lock a second time.
    KELVANE_ENSURE(!engine_locked_by_this_thread(this), "{} was given back while its engine's lock was held",
                   describe());
    LockedEngine<K, V, S> locked(*this);
    locked_once = true;
    // First, so that a failure below still counts this user gone.
    last = --users == 0;
    work(*locked);
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Failed to give back {}: {}", describe(), e.what());
  } catch (...) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Failed to give back {}", describe());
  }
  // Once the lock was taken, `last` comes from `users`. If the failure was not poison, for example
  // the check above threw, `last` is still false and this user is not counted.
  if (locked_once || !data.is_poisoned()) return last;
  // The lock was found poisoned: `users` is frozen, and reading it is safe
  // since the failed lock attempt held the raw lock after the last change.
  // Read before counting, while this user still keeps the state alive.
  const std::uint64_t total = users;
  // Each user that finds the lock poisoned adds one to the counter, and the one that reaches the
  // frozen total is last. With `users` frozen at 3, the counter goes 0→1, 1→2 and 2→3, and only
  // the third user gets true.
  return let_go_after_poison.fetch_add(1, std::memory_order_acq_rel) + 1 == total;
}

// Gives back one reservation or reference through let_go. Values retired by the entry are
// collected into `retired` under the lock.
template <typename K, typename V, typename S>
void EngineShared<K, V, S>::give_back(Node& node, bool is_reservation) noexcept {
  typename CacheEngine<K, V, S>::Retired retired;
  auto describe = [&] {
    return fmt::format("cache {} for key {:?}", is_reservation ? "reservation" : "reference", node.first);
  };
  const bool last = let_go(describe, [&](Data& locked) {
    CacheEngine<K, V, S>::return_reference_locked(node, is_reservation, locked, &retired);
  });
  // Values are let go of outside the lock: their destructors may give back
  // handles of this very engine.
  retired.reset();
  // Deleting the state comes last, after the retired values are gone, since their destructors may
  // still use this state.
  if (last) delete this;
}

}  // namespace detail

// Pops the entry at the front of the eviction list and takes its node out of storage. The node
// comes back whole, so the caller can reuse it for a new entry. An empty handle means nothing was
// listed.
template <typename K, typename V, typename S>
typename S::NodeHandle CacheEngineData<K, V, S>::evict_one() {
  auto* listed = eviction_list.pop_front();
  if (listed == nullptr) return {};
  KELVANE_LOG_TRACE(LOG_TARGET, "Evicting entry {:?} from cache", listed->first);
  auto node = storage.expire_node(*listed);
  if (node.empty()) {
    kelvane_common::error::broken_invariant("Key {:?} is not in the cache and should not be on the eviction list",
                                            listed->first);
  }
  // The node is off the list now, so it must not keep a handle into it.
  node.mapped().list_handle.reset();
  CacheEngine<K, V, S>::check_evicted(node.key(), node.mapped());
  SharedValue<V>& value = node.mapped().value;
  // At most one spare cell is kept; a value becomes the spare only if no spare exists yet and
  // ValueCell allows it, and it is hollowed first.
  if (!spare_cell && ValueCell<V>::recyclable(value)) {
    value->hollow();
    spare_cell = std::move(value);
  }
  return node;
}

// Every listed entry must hold an evictable value and have no reservations and no references. Any
// breach is a broken invariant rather than a skipped entry.
template <typename K, typename V, typename S>
void CacheEngine<K, V, S>::check_evicted(const K& key, const Entry& entry) {
  if (!detail::value_is_evictable(entry.value)) {
    kelvane_common::error::broken_invariant("Key {:?} is not evictable and should not be on the eviction list", key);
  }
  if (entry.reservations > 0) {
    kelvane_common::error::broken_invariant("Key {:?} has reservations and should not be on the eviction list", key);
  }
  if (entry.references > 0) {
    kelvane_common::error::broken_invariant("Key {:?} has references and should not be on the eviction list", key);
  }
}

// Lowers the reservation or reference count of the entry. Once the entry is idle with an evictable
// value it goes to the back of the eviction list and wakes reservers; otherwise it is taken off
// the list.
template <typename K, typename V, typename S>
void CacheEngine<K, V, S>::return_reference_locked(Node& node, bool is_reservation, Data& data, Retired* retired) {
  Entry& entry = node.second;
  auto& count = is_reservation ? entry.reservations : entry.references;
  KELVANE_ENSURE(count > 0, "More {} given back than taken for key {:?}",
                 is_reservation ? "reservations" : "references", node.first);
  --count;
  // Retired values are those removed while references still read them. They are handed out only
  // when the last reference goes, so the caller can free them after the lock; a null `retired`
  // leaves them on the entry.
  if (entry.references == 0 && entry.retired && retired != nullptr) *retired = std::move(entry.retired);
  // For an entry with one reference, no reservation and a clean value, this give-back lists it.
  // With a dirty value it stays off the list.
  if (entry.is_idle() && detail::value_is_evictable(entry.value)) {
    if (!entry.list_handle) {
      entry.list_handle = data.eviction_list.push_back(node);
      // Handles on `slot_freed` are made under this lock only, so none can
      // appear meanwhile; without one the signal would do nothing.
      if (data.slot_freed_watched) [[unlikely]] {
        if (data.slot_freed.handles() != 0) {
          data.slot_freed.notify_waiters();
        } else {
          data.slot_freed_watched = false;
        }
      }
    }
    return;
  }
  // The entry is still held or is unevictable, so it must not stay where evict_one could take it.
  unlist(entry, data);
}

template <typename K, typename V, typename S>
CacheRef<K, V, S> CacheRef<K, V, S>::clone() const {
  if (engine_ == nullptr) kelvane_common::error::broken_invariant("Failed to clone cache ref for key {:?}", key());
  detail::LockedEngine<K, V, S> locked(*engine_);
  ++node_->second.references;
  ++engine_->users;
  CacheEngine<K, V, S>::unlist(node_->second, *locked);
  return CacheRef(engine_, node_, cell_);
}

template <typename K, typename V, typename S>
void CacheEngine<K, V, S>::log_census(const Data& data) {
  std::size_t reserved = 0, referenced = 0, unevictable = 0, total = 0;
  data.storage.for_each([&](const K&, const CacheEngineEntry<V>& entry) {
    ++total;
    if (entry.reservations > 0) ++reserved;
    if (entry.references > 0) ++referenced;
    if (!entry.is_idle() || !detail::value_is_evictable(entry.value)) ++unevictable;
  });
  KELVANE_LOG_TRACE(LOG_TARGET,
                    "[CACHE DEBUG] Cache is full! len={}, capacity={}, on_lru={}. Eviction failed because of "
                    "{} reserved, {} referenced, {} unevictable, {} total",
                    data.storage.len(), data.capacity, data.eviction_list.size(), reserved, referenced, unevictable,
                    total);
}

template <typename K, typename V, typename S>
template <typename Sink>
std::optional<Notified> CacheEngine<K, V, S>::reserve_pass(const std::shared_ptr<Shared>& shared,
                                                           std::span<const K> keys, std::size_t from, Sink&& sink) {
  Locked locked(*shared);
  Data& data = *locked;
  for (std::size_t i = from; i < keys.size(); ++i) {
    const K& key = keys[i];
    Node* node = data.storage.find(key);
    NodeHandle spare;
    // An existing key is reserved even when the engine is full, because its entry already has a
    // slot.
    if (node == nullptr && data.storage.len() >= data.capacity) {
      KELVANE_LOG_DEBUG(LOG_TARGET,
                        "[CACHE DEBUG] Cache is full! len={}, capacity={}, on_lru={}. Attempting eviction "
                        "for key={:?}, value={}",
                        data.storage.len(), data.capacity, data.eviction_list.size(), key, "None");
      spare = data.evict_one();
      if (!spare.empty()) {
        KELVANE_LOG_TRACE(LOG_TARGET, "[CACHE DEBUG] Successfully evicted {} entry(ies), new storage len={}", 1,
                          data.storage.len());
        KELVANE_ENSURE(data.storage.len() < data.capacity, "assertion failed: storage.len() < capacity");
      } else {
        KELVANE_LOG_DEBUG(LOG_TARGET,
                          "[CACHE DEBUG] EVICTION FAILED! Still have {} entries, {} on LRU (nothing "
                          "evictable). Waiting for sync/cleanup.",
                          data.storage.len(), data.eviction_list.size());
        // Nothing is evictable, so waiters on `sync_wanted` are woken to make entries evictable.
        data.sync_wanted.notify_waiters();
        if (kelvane_common::log::enabled(kelvane_common::log::Level::Trace, LOG_TARGET)) log_census(data);
        data.slot_freed_watched = true;
        // The Notified is made before the lock is released. A give-back that lists an entry after
        // this therefore finds a handle and signals it.
        return data.slot_freed.notified();
      }
    }
    if (node != nullptr) {
      ++node->second.reservations;
      unlist(node->second, data);
    } else {
      // The evicted entry's node is reused; its value goes here, under the lock.
      node = &data.storage.insert_node(key, Entry{.reservations = 1}, std::move(spare));
    }
    // Each reservation counts as one engine user, so the shared state outlives the engine while
    // handles remain.
    ++shared->users;
    sink(Reservation(shared.get(), node));
  }
  return std::nullopt;
}

template <typename K, typename V, typename S>
asio::awaitable<CacheWriteReservation<K, V, S>> CacheEngine<K, V, S>::reserve_one(K key) const {
  // One key never holds a partial reservation while it waits: no gate.
  std::optional<Reservation> reserved;
  auto waiting = reserve_pass(shared_, std::span<const K>(&key, 1), 0,
                              [&reserved](Reservation r) { reserved.emplace(std::move(r)); });
  if (!waiting) {
    KELVANE_ENSURE(reserved.has_value(), "Failed to reserve all keys");
    return ready(std::move(*reserved));
  }
  return reserve_one_task(shared_, std::move(key), std::move(*waiting));
}

template <typename K, typename V, typename S>
asio::awaitable<CacheWriteReservation<K, V, S>> CacheEngine<K, V, S>::reserve_one_task(std::shared_ptr<Shared> shared,
                                                                                      K key, Notified waiting) {
  std::optional<Reservation> reserved;
  auto sink = [&reserved](Reservation r) { reserved.emplace(std::move(r)); };
  std::optional<Notified> pending(std::move(waiting));
  // A wake-up only means a slot was freed. Another reserver may take it first, so each wake-up is
  // followed by a full new pass.
  while (pending) {
    co_await pending->wait();
    pending = reserve_pass(shared, std::span<const K>(&key, 1), 0, sink);
  }
  KELVANE_ENSURE(reserved.has_value(), "Failed to reserve all keys");
  co_return std::move(*reserved);
}

template <typename K, typename V, typename S>
asio::awaitable<kelvane_common::Result<std::vector<CacheWriteReservation<K, V, S>>, err::FileError>>
CacheEngine<K, V, S>::reserve_many_task(std::shared_ptr<Shared> shared, std::vector<K> keys) {
  std::vector<Reservation> reserved;
  if (keys.empty()) co_return reserved;
  if (keys.size() > shared->capacity) {
    std::unordered_set<K> distinct(keys.begin(), keys.end());
    if (distinct.size() > shared->capacity) {
      co_return kelvane_common::fail(err::FileError(err::FileError::Kind::InvalidArguments));
    }
  }
  auto waiting = reserve_many_internal(shared, keys, reserved);
  if (waiting) {
    // Only the holder of the gate keeps partial reservations while waiting;
    // anyone else gives back what it took and queues for the gate.
    auto gate = shared->multi_key_gate.try_acquire();
    // Dropping `waiting` and `reserved` first gives the partial reservations back before this task
    // suspends on the gate, so their slots are free for others.
    if (!gate) {
      waiting.reset();
      reserved.clear();
      auto acquired = co_await shared->multi_key_gate.acquire();
      // A failed acquire of the gate is rethrown as asio::system_error.
      if (!acquired) throw asio::system_error(acquired.error());
      gate = std::move(acquired);
      waiting = reserve_many_internal(shared, keys, reserved);
    }
    // The gate is held through the whole wait loop and is released only when the task ends.
    while (waiting) {
      co_await waiting->wait();
      waiting = reserve_many_internal(shared, keys, reserved);
    }
  }
  KELVANE_ENSURE(reserved.size() == keys.size(), "Failed to reserve all keys");
  co_return reserved;
}

template <typename K, typename V, typename S>
std::optional<std::vector<CacheWriteReservation<K, V, S>>> CacheEngine<K, V, S>::try_reserve_many(
    const std::vector<K>& keys) const {
  std::vector<Reservation> reserved;
  reserved.reserve(keys.size());
  // A partial pass's reservations go back as `reserved` is dropped, after
  // the pass has let the engine lock go.
  if (reserve_many_internal(shared_, keys, reserved)) return std::nullopt;
  return reserved;
}

template <typename K, typename V, typename S>
TryInsertResult<K, V, S> CacheEngine<K, V, S>::try_insert(const K& key, V value,
                                                          std::optional<Reservation> reservation) const {
  // Declared before the lock: an unconsumed reservation is given back after
  // the lock is released, even when the insert aborts.
  std::optional<Reservation> held = std::move(reservation);
  // The lock is taken here, and try_insert_internal releases it before returning on every path
  // shown below.
  Locked locked(*shared_);
  return try_insert_internal(key, std::move(value), held, locked);
}

template <typename K, typename V, typename S>
TryInsertResult<K, V, S> CacheEngine<K, V, S>::try_insert_internal(const K& key, V value,
                                                                   std::optional<Reservation>& reservation,
                                                                   Locked& locked) const {
  Data& data = *locked;
  // The evicted entry's node, reused for a new entry.
  NodeHandle spare;
  // A reservation already holds a slot, so only an unreserved insert evicts. With capacity 16 and
  // 16 entries, the front of the list is evicted; with nothing listed, the result is NoSpace.
  if (!reservation) {
    if (data.storage.len() >= data.capacity) {
      spare = data.evict_one();
      if (spare.empty()) {
        data.sync_wanted.notify_waiters();
        locked.unlock();
        return typename InsertResult::NoSpace{};
      }
      KELVANE_ENSURE(data.storage.len() < data.capacity, "assertion failed: storage.len() < capacity");
    }
  } else {
    if (reservation->engine_ != shared_.get()) {
      kelvane_common::error::broken_invariant(
          "Reservation for key {:?} is not an active reservation of this cache engine", key);
    }
    if (!(reservation->key() == key)) {
      kelvane_common::error::broken_invariant("Reservation key does not match key being inserted");
    }
  }

  Node* node = data.storage.find(key);
  if (node == nullptr) {
    if (reservation) {
      kelvane_common::error::broken_invariant(
          "Attempted to insert key {:?} into the cache with a reservation, but the entry is vacant", key);
    }
    auto cell = data.make_cell(std::move(value));
    ValueCell<V>* raw = cell.get();
    Node& placed = data.storage.insert_node(key, Entry{.value = std::move(cell), .references = 1}, std::move(spare));
    // The new reference counts as an engine user, as reservations do.
    ++shared_->users;
    Ref ref(shared_.get(), &placed, raw);
    locked.unlock();
    return typename InsertResult::Inserted{std::move(ref)};
  }

  Entry& entry = node->second;
  // The entry exists without a value, because it is reserved or its value was removed. It is
  // filled in place and keeps its slot.
  if (!entry.value) {
    entry.value = data.make_cell(std::move(value));
    Ref ref = new_ref_locked(*node, data);
    // The reservation is consumed only after the new reference pins the entry.
    if (reservation) consume(*reservation, entry);
    locked.unlock();
    return typename InsertResult::Inserted{std::move(ref)};
  }

  // The new reference pins the entry, and keeps its value, while the engine
  // is unlocked; the value's lock is never taken exclusively under the
  // engine's.
  Ref ref = new_ref_locked(*node, data);
  ValueCell<V>* cell = ref.cell_;
  locked.unlock();
  bool allowed;
  {
    auto cached = cell->write();
    // can_overwrite decides between the new value and the cached one. For StressValue, version 5
    // over a cached 3 is written; version 3 over a cached 5 is rejected, and the new value goes
    // back to the caller.
    allowed = value.can_overwrite(*cached);
    if (allowed) *cached = std::move(value);
  }
  // The reservation is settled after relocking. If it was refused, its count is given back here,
  // it is marked consumed so that dropping it gives nothing back twice, and its engine user is
  // removed.
  if (reservation) {
    locked.relock();
    if (allowed) {
      consume(*reservation, entry);
    } else {
      return_reference_locked(*node, true, *locked);
      reservation->mark_consumed();
      --shared_->users;
    }
    locked.unlock();
  }
  // Replaced carries the reference and a share of the cell now holding the new value.
  if (allowed) return typename InsertResult::Replaced{std::move(ref), cell->share()};
  return typename InsertResult::OverwriteRejected{std::move(ref), std::move(value)};
}

template <typename K, typename V, typename S>
typename CacheEngine<K, V, S>::LookupAnswer CacheEngine<K, V, S>::lookup_locked(
    const K& key, std::optional<Reservation>& reservation, Data& data) const {
  if (reservation) {
    if (reservation->engine_ != shared_.get()) {
      kelvane_common::error::broken_invariant(
          "Reservation for key {:?} is not an active reservation of this cache engine", key);
    }
    if (!(reservation->key() == key)) {
      kelvane_common::error::broken_invariant("Reservation key does not match key being retrieved: {:?} != {:?}",
                                              reservation->key(), key);
    }
  }
  Node* node = data.storage.find(key);
  if (node == nullptr) {
    if (reservation) {
      kelvane_common::error::broken_invariant("Caller provided a reservation for key {:?} but the key is not in the cache",
                                              key);
    }
    return {};
  }
  // An entry present without a value, reserved or emptied by a removal, is a miss.
  if (!node->second.value) return {};
  Ref ref = new_ref_locked(*node, data);
  if (reservation) {
    consume(*reservation, node->second);
    reservation.reset();  // inactive: dropping it gives nothing back
  }
  return {std::move(ref), std::nullopt};
}

template <typename K, typename V, typename S>
std::optional<CacheRef<K, V, S>> CacheEngine<K, V, S>::get(const K& key) const {
  // Absent and valueless entries both miss. A hit comes back as a new pinned reference.
  Locked locked(*shared_);
  Data& data = *locked;
  Node* node = data.storage.find(key);
  if (node == nullptr || !node->second.value) return std::nullopt;
  return new_ref_locked(*node, data);
}

template <typename K, typename V, typename S>
std::vector<typename CacheEngine<K, V, S>::LookupAnswer> CacheEngine<K, V, S>::get_many(
    const std::vector<K>& keys, std::optional<std::vector<Reservation>> reservations) const {
  // Reservations move into `held` before the lock is taken. Any left there are therefore given
  // back only after the lock is released.
  std::vector<std::optional<Reservation>> held;
  if (reservations) {
    held.reserve(reservations->size());
    for (auto& r : *reservations) held.emplace_back(std::move(r));
  }
  std::vector<LookupAnswer> answers;
  answers.reserve(keys.size());
  {
    Locked locked(*shared_);
    if (reservations && held.size() != keys.size()) {
      kelvane_common::error::broken_invariant("Number of reservations does not match number of keys");
    }
    std::optional<Reservation> none;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      answers.push_back(lookup_locked(keys[i], reservations ? held[i] : none, *locked));
      // Each reservation goes back into its answer: it is empty after a hit, and it is kept after
      // a miss for a later insert.
      if (reservations) answers.back().reservation = std::move(held[i]);
    }
  }
  return answers;
}

template <typename K, typename V, typename S>
template <typename Produce>
TryInsertResult<K, V, S> CacheEngine<K, V, S>::get_if_valid_or_insert(
    const K& key, std::optional<Reservation> reservation, Produce&& produce,
    const std::function<bool(const V&)>& is_valid) const {
  std::optional<Reservation> held = std::move(reservation);
  std::optional<Ref> found;
  Retired retired;  // let go of after the lock, whatever happens
  Locked locked(*shared_);
  {
    auto answer = lookup_locked(key, held, *locked);
    // `produce` runs while the engine lock is held.
    if (!answer.ref) return try_insert_internal(key, produce(), held, locked);
    found = std::move(answer.ref);
  }
  locked.unlock();
  // An empty `is_valid` treats every hit as valid.
  if (!is_valid) return typename InsertResult::Found{std::move(*found)};
  bool valid;
  {
    auto value = found->read();
    valid = is_valid(*value);
  }
  if (valid) return typename InsertResult::Found{std::move(*found)};
  // Given back here, under the lock, so that the insert below sees the
  // entry as this reference leaves it.
  locked.relock();
  Node& node = *found->node_;
  // The reference is marked released so that its destructor gives nothing back. Its count and
  // engine user are returned here by hand instead.
  found->mark_released();
  return_reference_locked(node, false, *locked, &retired);
  --shared_->users;
  std::optional<Reservation> none;
  // No reservation is passed, because the lookup's hit already consumed it.
  auto result = try_insert_internal(key, produce(), none, locked);
  locked.unlock();
  return result;
}

template <typename K, typename V, typename S>
SharedValue<V> CacheEngine<K, V, S>::remove(const K& key) const {
  Locked locked(*shared_);
  return remove_locked(key, *locked);
}

template <typename K, typename V, typename S>
SharedValue<V> CacheEngine<K, V, S>::remove_locked(const K& key, Data& data) {
  Node* node = data.storage.find(key);
  if (node == nullptr) return nullptr;
  Entry* entry = &node->second;
  if (!entry->is_idle()) {
    SharedValue<V> taken = std::exchange(entry->value, nullptr);
    // With two references, the value moves to `retired` and is also returned. When the references
    // fall to zero, return_reference_locked hands `retired` out to be freed after the lock.
    if (taken && entry->references > 0) {
      // Its references still read it.
      if (!entry->retired) entry->retired = std::make_unique<std::vector<SharedValue<V>>>();
      entry->retired->push_back(taken);
    }
    return taken;
  }
  if (!detail::value_is_evictable(entry->value)) {
    // The emptied entry keeps its slot. Nothing holds it, so it is listed
    // now: no later give-back would list it, and its slot would be lost to
    // the engine for good.
    SharedValue<V> taken = std::exchange(entry->value, nullptr);
    entry->list_handle = data.eviction_list.push_back(*node);
    // The emptied entry is now evictable, so reservers waiting for a slot are woken.
    data.slot_freed.notify_waiters();
    return taken;
  }
  KELVANE_LOG_TRACE(LOG_TARGET, "Removing entry {:?} from cache", key);
  auto removed = data.storage.remove(key);
  if (removed->list_handle) data.eviction_list.remove(*removed->list_handle);
  return std::move(removed->value);
}

template <typename K, typename V, typename S>
template <typename Predicate>
RemoveIfOutcome<V> CacheEngine<K, V, S>::remove_if(const K& key, Predicate&& should_remove) const {
  using Kind = typename RemoveIfOutcome<V>::Kind;
  Locked locked(*shared_);
  auto* entry = locked->storage.get_mut(key);
  if (entry == nullptr) return {Kind::Absent, nullptr};
  if (entry->value && !should_remove(*entry->value->read())) return {Kind::Kept, nullptr};
  return {Kind::Removed, remove_locked(key, *locked)};
}

template <typename K, typename V, typename S>
void CacheEngine<K, V, S>::remove_keys_locked(const std::vector<K>& keys, Data& data,
                                              std::vector<SharedValue<V>>& removed) {
  if constexpr (storage::IS_PARTITIONED<S>) {
    // The generation rises whether or not the partition is marked now: a
    // listing that took its token before, and left a removed entry's name
    // out of what it cached (an unsent removal's), would otherwise mark the
    // partition complete without it once the entry is gone.
    for (const K& key : keys) {
      if (auto* partition = data.storage.partition(key.inode_id); partition != nullptr) {
        partition->fully_cached.reset();
        ++partition->generation;
      }
    }
  }
  removed.reserve(removed.size() + keys.size());
  for (const K& key : keys) removed.push_back(remove_locked(key, data));
}

template <typename K, typename V, typename S>
template <typename Predicate>
std::vector<K> CacheEngine<K, V, S>::remove_all_if(Predicate&& should_remove, const InodeSet& spared) const {
  // Keys are gathered first and removed afterwards, so storage is never changed while for_each
  // walks it. Spared keys are skipped.
  std::vector<K> keys;
  std::vector<SharedValue<V>> removed;  // freed after the lock
  Locked locked(*shared_);
  locked->storage.for_each([&](const K& key, const Entry& entry) {
    if (entry.value && !is_spared(key, spared) && should_remove(*entry.value->read())) keys.push_back(key);
  });
  remove_keys_locked(keys, *locked, removed);
  locked.unlock();
  return keys;
}

template <typename K, typename V, typename S>
template <typename Predicate>
std::vector<K> CacheEngine<K, V, S>::remove_partition_if(kelvane_common::types::InodeIdV1 inode_id,
                                                         Predicate&& should_remove) const
  requires storage::IS_PARTITIONED<S>
{
  std::vector<K> keys;
  std::vector<SharedValue<V>> removed;  // freed after the lock
  Locked locked(*shared_);
  auto* partition = locked->storage.partition(inode_id);
  if (partition == nullptr) return keys;
  for (const auto& node : partition->entries) {
    if (node.second.value && should_remove(*node.second.value->read())) keys.push_back(node.first);
  }
  remove_keys_locked(keys, *locked, removed);
  locked.unlock();
  return keys;
}

template <typename K, typename V, typename S>
template <typename Predicate>
std::vector<K> CacheEngine<K, V, S>::keys_where(Predicate&& matches) const {
  // Runs under the lock of for_each_value, with each value read-locked while `matches` sees it.
  std::vector<K> keys;
  for_each_value([&](const K& key, const V& value) {
    if (matches(value)) keys.push_back(key);
  });
  return keys;
}

template <typename K, typename V, typename S>
template <typename Visit>
void CacheEngine<K, V, S>::for_each_value(Visit&& visit) const {
  Locked locked(*shared_);
  locked->storage.for_each([&](const K& key, const Entry& entry) {
    if (entry.value) visit(key, *entry.value->read());
  });
}

template <typename K, typename V, typename S>
template <typename Predicate>
std::vector<typename CacheEngine<K, V, S>::Ref> CacheEngine<K, V, S>::remove_idle_or_refer_where(
    Predicate&& matches, const InodeSet& spared) const {
  return remove_idle_or_refer_among(
      [&spared](Data& data, const auto& visit) {
        data.storage.for_each([&](const K& key, const Entry& entry) {
          if (!is_spared(key, spared)) visit(key, entry);
        });
      },
      std::forward<Predicate>(matches));
}

template <typename K, typename V, typename S>
template <typename Predicate>
std::vector<typename CacheEngine<K, V, S>::Ref> CacheEngine<K, V, S>::remove_idle_or_refer_of(
    kelvane_common::types::InodeIdV1 inode_id, Predicate&& matches) const {
  return remove_idle_or_refer_among(
      [inode_id](Data& data, const auto& visit) {
        if constexpr (storage::IS_PARTITIONED<S>) {
          auto* partition = data.storage.partition(inode_id);
          if (partition == nullptr) return;
          for (const auto& node : partition->entries) visit(node.first, node.second);
        } else {
          static_assert(std::is_same_v<K, kelvane_common::types::InodeIdV1>,
                        "a plain storage is scoped to one inode only when it is keyed by inode");
          if (const Node* node = data.storage.find(inode_id)) visit(node->first, node->second);
        }
      },
      std::forward<Predicate>(matches));
}

template <typename K, typename V, typename S>
template <typename Candidates, typename Predicate>
std::vector<typename CacheEngine<K, V, S>::Ref> CacheEngine<K, V, S>::remove_idle_or_refer_among(
    Candidates&& candidates, Predicate&& matches) const {
  std::vector<K> idle;
  std::vector<K> in_use;
  std::vector<Ref> refs;
  std::vector<SharedValue<V>> removed;  // freed after the lock
  Locked locked(*shared_);
  candidates(*locked, [&](const K& key, const Entry& entry) {
    if (!entry.value || !matches(*entry.value->read())) return;
    (entry.is_idle() ? idle : in_use).push_back(key);
  });
  refs.reserve(in_use.size());
  // The references are made before any removal. `idle` and `in_use` are disjoint, so each find
  // succeeds.
  for (const K& key : in_use) refs.push_back(new_ref_locked(*locked->storage.find(key), *locked));
  remove_keys_locked(idle, *locked, removed);
  locked.unlock();
  return refs;
}

template <typename K, typename V, typename S>
std::vector<K> CacheEngine<K, V, S>::invalidate_evictable() const {
  std::vector<K> keys;
  Locked locked(*shared_);
  keys.reserve(locked->eviction_list.size());
  while (auto node = locked->evict_one()) keys.push_back(std::move(node.key()));
  return keys;
}

template <typename K, typename V, typename S>
std::optional<EntryState> CacheEngine<K, V, S>::entry_state(const K& key) const {
  Locked locked(*shared_);
  auto* entry = locked->storage.get_mut(key);
  if (entry == nullptr) return std::nullopt;
  // A snapshot of counts and flags under the lock; `listed` tells whether the entry holds an
  // eviction-list handle.
  return EntryState{entry->references, entry->reservations, entry->value != nullptr, entry->list_handle.has_value()};
}

// Partition operations.

template <typename K, typename V, typename S>
typename CacheEngine<K, V, S>::Partition CacheEngine<K, V, S>::get_partition(
    kelvane_common::types::InodeIdV1 inode_id) const
  requires storage::IS_PARTITIONED<S>
{
  Partition answer;
  Locked locked(*shared_);
  auto* partition = locked->storage.partition(inode_id);
  answer.token = locked->storage.token_of(partition);
  if (partition == nullptr) return answer;
  answer.entries.reserve(partition->entries.size());
  for (auto& node : partition->entries) {
    // Valueless entries are skipped. Each returned entry is pinned by its reference.
    if (!node.second.value) continue;
    answer.entries.push_back(new_ref_locked(node, *locked));
  }
  answer.fully_cached = partition->fully_cached;
  answer.last_prefetch_attempt = partition->last_prefetch_attempt;
  return answer;
}

template <typename K, typename V, typename S>
std::size_t CacheEngine<K, V, S>::remove_partition(kelvane_common::types::InodeIdV1 inode_id) const
  requires storage::IS_PARTITIONED<S>
{
  KELVANE_LOG_TRACE(storage::LOG_TARGET, "Removing partition {:?}", inode_id);
  Locked locked(*shared_);
  Data& data = *locked;
  auto* partition = data.storage.partition(inode_id);
  if (partition == nullptr) return 0;
  partition->fully_cached.reset();
  std::size_t removed = 0;
  for (auto it = partition->entries.begin(); it != partition->entries.end();) {
    auto& entry = it->second;
    // Only idle entries with evictable values go; held or dirty entries keep the partition alive.
    if (entry.is_idle() && detail::value_is_evictable(entry.value)) {
      if (entry.list_handle) data.eviction_list.remove(*entry.list_handle);
      // With 5 entries of which 3 can go, `removed` ends at 3; the generation and the storage's
      // entry count then move by 3 as well.
      it = partition->entries.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  partition->generation += removed;
  data.storage.forget_entries(removed);
  if (partition->entries.empty()) data.storage.drop_partition(inode_id);
  return removed;
}

template <typename K, typename V, typename S>
void CacheEngine<K, V, S>::mark_partition_incomplete(kelvane_common::types::InodeIdV1 inode_id) const
  requires storage::IS_PARTITIONED<S>
{
  Locked locked(*shared_);
  if (auto* partition = locked->storage.partition(inode_id)) partition->fully_cached.reset();
}

template <typename K, typename V, typename S>
std::optional<kelvane_common::time::Instant> CacheEngine<K, V, S>::try_mark_partition_complete(
    kelvane_common::types::InodeIdV1 inode_id, kelvane_common::time::Instant until,
    const storage::PartitionToken& token) const
  requires storage::IS_PARTITIONED<S>
{
  Locked locked(*shared_);
  auto* partition = locked->storage.partition(inode_id);
  if (partition == nullptr) return std::nullopt;
  if (!locked->storage.matches(*partition, token)) return std::nullopt;
  partition->fully_cached = partition->fully_cached ? std::max(*partition->fully_cached, until) : until;
  return partition->fully_cached;
}

template <typename K, typename V, typename S>
template <typename Produce>
std::optional<TryInsertResult<K, V, S>> CacheEngine<K, V, S>::get_or_insert_while_fully_cached(
    const K& key, std::optional<Reservation>& reservation, Produce&& produce) const
  requires storage::IS_PARTITIONED<S>
{
  const auto now = kelvane_common::time::now();
  Locked locked(*shared_);
  Data& data = *locked;
  auto* partition = data.storage.partition(key.inode_id);
  if (partition == nullptr || !partition->fully_cached || !(now < *partition->fully_cached)) return std::nullopt;
  if (Node* node = data.storage.find(key); node != nullptr && node->second.value) {
    return typename InsertResult::Found{new_ref_locked(*node, data)};
  }
  return try_insert_internal(key, produce(), reservation, locked);
}

template <typename K, typename V, typename S>
bool CacheEngine<K, V, S>::is_partition_fully_cached(kelvane_common::types::InodeIdV1 inode_id) const
  requires storage::IS_PARTITIONED<S>
{
  auto now = kelvane_common::time::now();
  Locked locked(*shared_);
  auto* partition = locked->storage.partition(inode_id);
  return partition != nullptr && partition->fully_cached && now < *partition->fully_cached;
}

template <typename K, typename V, typename S>
std::optional<kelvane_common::time::Instant> CacheEngine<K, V, S>::get_last_prefetch_attempt(
    kelvane_common::types::InodeIdV1 inode_id) const
  requires storage::IS_PARTITIONED<S>
{
  Locked locked(*shared_);
  auto* partition = locked->storage.partition(inode_id);
  if (partition == nullptr) return std::nullopt;
  return partition->last_prefetch_attempt;
}

template <typename K, typename V, typename S>
void CacheEngine<K, V, S>::forget_partition_marks(const InodeSet& spared) const
  requires storage::IS_PARTITIONED<S>
{
  Locked locked(*shared_);
  locked->storage.forget_marks(spared);
}

template <typename K, typename V, typename S>
void CacheEngine<K, V, S>::set_last_prefetch_attempt(kelvane_common::types::InodeIdV1 inode_id,
                                                     kelvane_common::time::Instant at) const
  requires storage::IS_PARTITIONED<S>
{
  Locked locked(*shared_);
  if (auto* partition = locked->storage.partition(inode_id)) partition->last_prefetch_attempt = at;
}

}  // namespace tamsel_client::cache::engine
