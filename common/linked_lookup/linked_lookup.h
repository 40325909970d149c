// LinkedLookup: a map from keys to values whose entries also form a list in
// order of recency, oldest first.
//
// Inserting appends the key as the most recent entry (an earlier entry of the
// same key is replaced and its value returned); `move_to_back` makes an entry
// the most recent; `remove` deletes one; `pop_front` removes the oldest. Each
// of these is constant time on average.
//
// Handles. `find` gives a Handle to an entry, so that a caller can read the
// value, move the entry or remove it without hashing the key again. A handle
// stays valid until its entry is removed (by `remove`, `pop_front`, `clear`,
// or an insert of the same key, which keeps the handle valid but moves it):
// entries live in a slab whose slots are reused only after they are freed, so
// growth never moves a handle.
//
// Invariant: every index held by the map names a slot that holds an entry of
// the list. A slot found empty through the map is a broken invariant ("Index
// present in map, but not in list.").
//
// Thread safety: none; the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error/broken_invariant.h"

namespace kelvane_common::linked_lookup {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class LinkedLookup {
 public:
  // Names one entry; valid while the entry lives.
  class Handle {
   public:
    friend bool operator==(Handle, Handle) = default;

   private:
    friend class LinkedLookup;
    explicit Handle(std::size_t index) : index_(index) {}
    std::size_t index_;
  };

  LinkedLookup() = default;

  [[nodiscard]] std::size_t size() const { return index_.size(); }
  [[nodiscard]] bool empty() const { return index_.empty(); }

  [[nodiscard]] std::optional<Handle> find(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    check_linked(it->second);
    return Handle(it->second);
  }

  // The key's value, or nullptr.
  [[nodiscard]] const V* get(const K& key) const {
    auto handle = find(key);
    return handle ? &value(*handle) : nullptr;
  }
  [[nodiscard]] V* get(const K& key) {
    auto handle = find(key);
    return handle ? &value(*handle) : nullptr;
  }

  [[nodiscard]] const K& key(Handle handle) const { return slots_[handle.index_].entry->first; }
  [[nodiscard]] const V& value(Handle handle) const { return slots_[handle.index_].entry->second; }
  [[nodiscard]] V& value(Handle handle) { return slots_[handle.index_].entry->second; }

  // Appends `key` as the most recent entry; returns the value it replaced.
  std::optional<V> insert(K key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      check_linked(it->second);
      std::optional<V> previous = std::exchange(slots_[it->second].entry->second, std::move(value));
      move_to_back(Handle(it->second));
      return previous;
    }
    const std::size_t slot = allocate(key, std::move(value));
    try {
      index_.emplace(std::move(key), slot);
    } catch (...) {
      unlink(slot);
      release(slot);
      throw;
    }
    return std::nullopt;
  }

  // Makes the entry the most recent; false when the key is absent.
  bool move_to_back(const K& key) {
    auto handle = find(key);
    if (!handle) return false;
    move_to_back(*handle);
    return true;
  }
  void move_to_back(Handle handle) {
    if (tail_ == handle.index_) return;
    unlink(handle.index_);
    link_back(handle.index_);
  }

  // Deletes the key's entry and returns its value.
  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const std::size_t slot = it->second;
    check_linked(slot);
    index_.erase(it);
    return take(slot).second;
  }
  V remove(Handle handle) {
    index_.erase(slots_[handle.index_].entry->first);
    return take(handle.index_).second;
  }

  // Removes the oldest entry; nothing when empty.
  std::optional<std::pair<K, V>> pop_front() {
    if (head_ == NIL) return std::nullopt;
    const std::size_t slot = head_;
    index_.erase(slots_[slot].entry->first);
    return take(slot);
  }

  // The oldest entry's key, or nullptr when empty.
  [[nodiscard]] const K* front_key() const { return head_ == NIL ? nullptr : &slots_[head_].entry->first; }

  // Drops every entry at once.
  void clear() {
    index_.clear();
    slots_.clear();
    head_ = tail_ = free_ = NIL;
  }

  // Calls fn(key, value) for every entry, oldest first.
  template <typename F>
  void for_each(F&& fn) const {
    for (std::size_t slot = head_; slot != NIL; slot = slots_[slot].next) {
      fn(slots_[slot].entry->first, slots_[slot].entry->second);
    }
  }

 private:
  static constexpr std::size_t NIL = std::numeric_limits<std::size_t>::max();

  struct Slot {
    std::optional<std::pair<K, V>> entry;  // empty while on the free list
    std::size_t prev = NIL;
    std::size_t next = NIL;  // the next free slot while on the free list
  };

  void check_linked(std::size_t slot) const {
    KELVANE_ENSURE(slot < slots_.size() && slots_[slot].entry.has_value(), "Index present in map, but not in list.");
  }

  std::size_t allocate(const K& key, V value) {
    std::size_t slot;
    if (free_ != NIL) {
      slot = free_;
      free_ = slots_[slot].next;
    } else {
      slot = slots_.size();
      slots_.emplace_back();
    }
    slots_[slot].entry.emplace(key, std::move(value));
    link_back(slot);
    return slot;
  }

  // Unlinks and frees a slot, giving back its entry.
  std::pair<K, V> take(std::size_t slot) {
    unlink(slot);
    std::pair<K, V> entry = std::move(*slots_[slot].entry);
    release(slot);
    return entry;
  }

  void release(std::size_t slot) {
    slots_[slot].entry.reset();
    slots_[slot].prev = NIL;
    slots_[slot].next = free_;
    free_ = slot;
  }

  void link_back(std::size_t slot) {
    slots_[slot].prev = tail_;
    slots_[slot].next = NIL;
    if (tail_ != NIL) {
      slots_[tail_].next = slot;
    } else {
      head_ = slot;
    }
    tail_ = slot;
  }

  void unlink(std::size_t slot) {
    Slot& node = slots_[slot];
    if (node.prev != NIL) {
      slots_[node.prev].next = node.next;
    } else {
      head_ = node.next;
    }
    if (node.next != NIL) {
      slots_[node.next].prev = node.prev;
    } else {
      tail_ = node.prev;
    }
    node.prev = node.next = NIL;
  }

  friend struct LinkedLookupTestAccess;

  std::unordered_map<K, std::size_t, Hash, KeyEqual> index_;
  std::vector<Slot> slots_;
  std::size_t head_ = NIL;  // oldest
  std::size_t tail_ = NIL;  // most recent
  std::size_t free_ = NIL;  // first free slot
};

}  // namespace kelvane_common::linked_lookup
