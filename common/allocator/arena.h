// ArenaAllocator: a fixed pool of large reusable items (the 2 MiB buffers
// that received attachments are decoded into), leased out as ItemGuards.
//
// The arena creates `capacity` items at construction. `allocate(count)`
// waits, in first-come order, for `count` permits of its semaphore, then
// takes `count` items from the front of the free list, applies the reset
// callback to each and returns them as guards, each with its own permit.
// Dropping a guard appends its item to the back of the free list and then
// returns its permit, so items are reused oldest-returned first (a reused
// item keeps its old contents unless the reset callback clears it).
//
// Invariants:
//   - free items == available permits whenever the state lock is free;
//     a shortfall after acquiring permits is a broken invariant;
//   - asking for more than `capacity` items is a broken invariant: such a
//     request could never be served;
//   - an ItemGuard releases once; a second explicit release is a broken
//     invariant.
//
// Threading: the arena is shared (std::shared_ptr) and safe from any thread;
// allocate never blocks a thread; guards may be dropped on any thread. The
// state lock (a blocking Mutex) is held only to move items between the free
// list and guards, and to apply the reset callback.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async/semaphore.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/sync/blocking.h"
#include "common/result.h"

namespace kelvane_common::allocator::arena {

template <typename T>
class ArenaAllocator;

// A leased item; returns it to its arena when dropped. Move-only.
template <typename T>
class ItemGuard {
 public:
  ItemGuard(ItemGuard&&) noexcept = default;
  ItemGuard& operator=(ItemGuard&& other) noexcept {
    if (this != &other) {
      if (arena_) release_now();
      item_ = std::move(other.item_);
      permit_ = std::move(other.permit_);
      arena_ = std::move(other.arena_);
    }
    return *this;
  }
  ItemGuard(const ItemGuard&) = delete;
  ItemGuard& operator=(const ItemGuard&) = delete;
  ~ItemGuard() {
    if (arena_) release_now();
  }

  [[nodiscard]] T& item() { return checked(); }
  [[nodiscard]] const T& item() const { return const_cast<ItemGuard*>(this)->checked(); }
  T& operator*() { return item(); }
  T* operator->() { return &item(); }

  // Returns the item now; a second release is a broken invariant.
  void release() {
    KELVANE_ENSURE(item_.has_value(), "ItemGuard::drop called on an ItemGuard multiple times");
    release_now();
  }

  // "ItemGuard { item: Some(...) }", or "ItemGuard { item: None }" once released.
  [[nodiscard]] std::string debug_text() const {
    std::string inner;
    if (!item_) {
      inner = "None";
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      inner = "Some(" + debug::byte_list(std::span<const std::uint8_t>(*item_)) + ")";
    } else {
      inner = fmt::format("Some({})", *item_);
    }
    return "ItemGuard { item: " + inner + " }";
  }

 private:
  friend class ArenaAllocator<T>;
  ItemGuard(T item, async::SemaphorePermit permit, std::shared_ptr<ArenaAllocator<T>> arena)
      : item_(std::move(item)), permit_(std::move(permit)), arena_(std::move(arena)) {}

  T& checked() {
    KELVANE_ENSURE(item_.has_value(), "ItemGuard used after its item was returned");
    return *item_;
  }

  void release_now() noexcept {
    auto arena = std::move(arena_);
    if (item_) {
      try {
        arena->give_back(std::move(*item_));
      } catch (const std::exception& e) {
        // Only a poisoned arena lock gets here. The item is lost, so its
        // permit must not come back either: the arena shrinks by one.
        KELVANE_LOG_ERROR("kelvane_common::allocator::arena", "could not return an item to its arena: {}", e.what());
        item_.reset();
        permit_.forget();
        return;
      }
      item_.reset();
    }
    permit_.release();
  }

  std::optional<T> item_;
  async::SemaphorePermit permit_;
  std::shared_ptr<ArenaAllocator<T>> arena_;
};

template <typename T>
class ArenaAllocator : public std::enable_shared_from_this<ArenaAllocator<T>> {
 public:
  using Reset = std::function<void(T&)>;

  // Creates `capacity` items with `make` and puts them on the free list.
  [[nodiscard]] static std::shared_ptr<ArenaAllocator> create(std::uint64_t capacity, const std::function<T()>& make,
                                                              Reset reset) {
    return std::shared_ptr<ArenaAllocator>(new ArenaAllocator(capacity, make, std::move(reset)));
  }

  // `count` guards in free-list order; an error only when cancelled while
  // waiting (operation_aborted). `count` above capacity is a broken invariant.
  // The capacity check happens at the call, before anything is awaited.
  // With a connected `cancel` slot, a signal on it ends a wait with
  // operation_aborted (the wait leaves the queue and takes nothing).
  [[nodiscard]] asio::awaitable<Result<std::vector<ItemGuard<T>>, std::error_code>> allocate(
      std::uint64_t count, asio::cancellation_slot cancel = {}) {
    KELVANE_ENSURE(count <= capacity_,
                   "Attempted to allocate {} items from an arena with capacity {}, which will never succeed", count,
                   capacity_);
    return allocate_in(this->shared_from_this(), count, cancel);
  }

  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t available() const { return semaphore_.available_permits(); }
  [[nodiscard]] std::size_t free_items() const { return state_.lock()->free_list.size(); }

 private:
  friend class ItemGuard<T>;

  static asio::awaitable<Result<std::vector<ItemGuard<T>>, std::error_code>> allocate_in(
      std::shared_ptr<ArenaAllocator> self, std::uint64_t count, asio::cancellation_slot cancel) {
    Result<async::SemaphorePermit, std::error_code> permits = self->semaphore_.try_acquire(static_cast<std::size_t>(count));
    if (!permits && permits.error() == make_error_code(async::Errc::no_permits)) {
      constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
      auto [error, taken] =
          cancel.is_connected()
              ? co_await self->semaphore_.async_acquire(static_cast<std::size_t>(count),
                                                        asio::bind_cancellation_slot(cancel, token))
              : co_await self->semaphore_.async_acquire(static_cast<std::size_t>(count), token);
      if (error) {
        permits = fail(error);
      } else {
        permits = std::move(taken);
      }
    }
    if (!permits) co_return fail(permits.error());
    std::vector<T> items;
    items.reserve(static_cast<std::size_t>(count));
    {
      auto state = self->state_.lock();
      KELVANE_ENSURE(state->free_list.size() >= count,
                     "Free list which told us that it was large enough, suddenly does not have enough items");
      for (std::uint64_t i = 0; i < count; ++i) {
        items.push_back(std::move(state->free_list.front()));
        state->free_list.pop_front();
        if (state->reset) state->reset(items.back());
      }
    }
    std::vector<ItemGuard<T>> guards;
    guards.reserve(items.size());
    for (auto& item : items) guards.push_back(ItemGuard<T>(std::move(item), permits->split(1), self));
    co_return guards;
  }

  struct ArenaAllocatorState {
    std::deque<T> free_list;  // taken from the front, returned to the back
    Reset reset;              // applied to each item handed out
  };

  ArenaAllocator(std::uint64_t capacity, const std::function<T()>& make, Reset reset)
      : capacity_(capacity), semaphore_(static_cast<std::size_t>(capacity)), state_(ArenaAllocatorState{{}, std::move(reset)}) {
    auto state = state_.lock();
    for (std::uint64_t i = 0; i < capacity; ++i) state->free_list.push_back(make());
  }

  void give_back(T item) {
    state_.lock()->free_list.push_back(std::move(item));
  }

  const std::uint64_t capacity_;
  async::Semaphore semaphore_;
  sync::blocking::Mutex<ArenaAllocatorState> state_;
};

}  // namespace kelvane_common::allocator::arena
