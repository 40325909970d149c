// SlotList: a list with stable, generation-checked indices.
//
// Entries are appended at the back and may be removed from anywhere; the
// list keeps them in append order (a doubly linked list threaded through the
// slots) and reuses the slots of removed entries. An index names a slot and
// the generation the slot had when the entry was appended, so it stays valid
// while its entry is in the list and never designates a later entry that
// reuses the slot: looking up a stale or foreign index is a broken invariant,
// never a hit. A slot whose generation counter would wrap is retired instead
// of reused.
//
// Invariants: every occupied slot is on the order list exactly once, in
// append order; every free slot is on the free list; `size_` counts the
// occupied slots. References to entries stay valid until the entry is
// removed (slots live in a deque, which never moves them on growth).
//
// Threading: not synchronised; the owner guards it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error/broken_invariant.h"
#include "common/types/value_text.h"

namespace kelvane_common::tx::slot_list {

// The index of one entry of a SlotList<T, Tag>; the tag keeps the indices of
// different lists apart.
template <typename Tag>
struct SlotIndex {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;

  friend constexpr auto operator<=>(const SlotIndex&, const SlotIndex&) = default;

  // "3v1": slot 3, generation 1.
  [[nodiscard]] std::string debug_text() const { return fmt::format("{}v{}", slot, generation); }
};

template <typename T, typename Tag>
class SlotList {
 public:
  using Index = SlotIndex<Tag>;

  SlotList() = default;
  SlotList(SlotList&&) noexcept = default;
  SlotList& operator=(SlotList&&) noexcept = default;
  SlotList(const SlotList&) = delete;
  SlotList& operator=(const SlotList&) = delete;

  // Appends `value` at the back and returns its index.
  Index push_back(T value) {
    std::uint32_t slot;
    if (free_ != NONE) {
      slot = free_;
      free_ = slots_[slot].next;
    } else {
      KELVANE_ENSURE(slots_.size() < NONE, "SlotList is full");
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.value.emplace(std::move(value));
    s.prev = back_;
    s.next = NONE;
    if (back_ != NONE) {
      slots_[back_].next = slot;
    } else {
      front_ = slot;
    }
    back_ = slot;
    ++size_;
    return Index{slot, s.generation};
  }

  [[nodiscard]] bool contains(Index index) const {
    return index.slot < slots_.size() && slots_[index.slot].value && slots_[index.slot].generation == index.generation;
  }

  // The entry at `index`, or nullptr when the index is stale.
  [[nodiscard]] T* find(Index index) { return contains(index) ? &*slots_[index.slot].value : nullptr; }
  [[nodiscard]] const T* find(Index index) const {
    return contains(index) ? &*slots_[index.slot].value : nullptr;
  }

  // The entry at `index`; a stale index is a broken invariant.
  [[nodiscard]] T& get(Index index) { return *checked(index); }
  [[nodiscard]] const T& get(Index index) const { return *const_cast<SlotList*>(this)->checked(index); }

  // Removes the entry at `index` and returns it; a stale index is a broken
  // invariant.
  T remove(Index index) {
    checked(index);
    Slot& s = slots_[index.slot];
    T value = std::move(*s.value);
    s.value.reset();
    if (s.prev != NONE) {
      slots_[s.prev].next = s.next;
    } else {
      front_ = s.next;
    }
    if (s.next != NONE) {
      slots_[s.next].prev = s.prev;
    } else {
      back_ = s.prev;
    }
    --size_;
    if (s.generation == std::numeric_limits<std::uint32_t>::max()) {
      s.prev = s.next = NONE;  // retired: a wrapped generation could revive old indices
    } else {
      ++s.generation;
      s.prev = NONE;
      s.next = free_;
      free_ = index.slot;
    }
    return value;
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  // Calls `fn(index, entry)` for every entry, front to back (append order).
  template <typename F>
  void for_each(F&& fn) const {
    for (std::uint32_t slot = front_; slot != NONE; slot = slots_[slot].next) {
      fn(Index{slot, slots_[slot].generation}, *slots_[slot].value);
    }
  }

  // The index of the front entry, if any.
  [[nodiscard]] std::optional<Index> front() const {
    if (front_ == NONE) return std::nullopt;
    return Index{front_, slots_[front_].generation};
  }

 private:
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t prev = NONE;  // occupied: order list; free: unused
    std::uint32_t next = NONE;  // occupied: order list; free: free list
    std::optional<T> value;
  };

  T* checked(Index index) {
    if (!contains(index)) [[unlikely]] {
      error::broken_invariant("SlotList index {} is not in the list", index);
    }
    return &*slots_[index.slot].value;
  }

  std::deque<Slot> slots_;
  std::uint32_t front_ = NONE;
  std::uint32_t back_ = NONE;
  std::uint32_t free_ = NONE;
  std::size_t size_ = 0;
};

}  // namespace kelvane_common::tx::slot_list

template <typename Tag>
struct std::hash<kelvane_common::tx::slot_list::SlotIndex<Tag>> {
  std::size_t operator()(const kelvane_common::tx::slot_list::SlotIndex<Tag>& index) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{index.generation} << 32) | index.slot);
  }
};
