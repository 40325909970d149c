// EvictionList: the storage nodes (key and entry) of a cache engine's idle,
// evictable entries in the order their last handle was given back (least
// recently released first).
//
// The list holds pointers to the nodes: an entry stays in storage for as
// long as it is listed, and leaves the list before its node is freed or
// reused. Eviction takes the node itself out of storage, with no key lookup.
// Pointers sit in slots of one vector linked into a doubly-linked list; a
// removed slot goes to a free list and is reused. `push_back` answers a
// handle (slot index and the slot's generation) by which the node is removed
// in constant time; a handle whose slot has since been reused (its
// generation moved on) removes nothing.
// After warm-up no operation allocates.
//
// Thread safety: none; the engine's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel_client::cache::engine {

struct EvictionListHandle {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const EvictionListHandle&, const EvictionListHandle&) = default;
};

template <typename Node>
class EvictionList {
 public:
  using Key = std::remove_cvref_t<decltype(std::declval<Node&>().first)>;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  // `node` must stay where it is while listed.
  EvictionListHandle push_back(Node& node) {
    std::uint32_t index;
    if (free_ != NONE) {
      index = free_;
      free_ = slots_[index].next;
    } else {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    slot.node = &node;
    slot.prev = tail_;
    slot.next = NONE;
    if (tail_ != NONE) {
      slots_[tail_].next = index;
    } else {
      head_ = index;
    }
    tail_ = index;
    ++size_;
    return {index, slot.generation};
  }

  // Removes the node the handle names; false when the handle is stale.
  bool remove(EvictionListHandle handle) {
    // Slots are never given back to the vector, so every handle's slot exists.
    Slot& slot = slots_[handle.slot];
    if (slot.node == nullptr || slot.generation != handle.generation) return false;
    unlink(handle.slot);
    return true;
  }

  // The least recently released node, taken off the list; null when empty.
  Node* pop_front() {
    if (head_ == NONE) return nullptr;
    std::uint32_t index = head_;
    Node* node = slots_[index].node;
    unlink(index);
    return node;
  }

  // Keys from head to tail (for tests).
  [[nodiscard]] std::vector<Key> keys() const {
    std::vector<Key> out;
    for (std::uint32_t i = head_; i != NONE; i = slots_[i].next) out.push_back(slots_[i].node->first);
    return out;
  }

 private:
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

  struct Slot {
    Node* node = nullptr;  // set while listed
    std::uint32_t prev = NONE;
    std::uint32_t next = NONE;  // the next free slot while free
    std::uint32_t generation = 0;
  };

  void unlink(std::uint32_t index) {
    Slot& slot = slots_[index];
    if (slot.prev != NONE) {
      slots_[slot.prev].next = slot.next;
    } else {
      head_ = slot.next;
    }
    if (slot.next != NONE) {
      slots_[slot.next].prev = slot.prev;
    } else {
      tail_ = slot.prev;
    }
    slot.node = nullptr;
    ++slot.generation;
    slot.prev = NONE;
    slot.next = free_;
    free_ = index;
    --size_;
  }

  std::vector<Slot> slots_;
  std::uint32_t head_ = NONE;
  std::uint32_t tail_ = NONE;
  std::uint32_t free_ = NONE;
  std::size_t size_ = 0;
};

}  // namespace tamsel_client::cache::engine
