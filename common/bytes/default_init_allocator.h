// DefaultInitAllocator: a std::allocator whose value-less construction
// default-initializes, so `std::vector<std::uint8_t, DefaultInitAllocator<...>>(n)`
// leaves its bytes unwritten instead of zero-filling them.
//
// For large buffers that are always written before they are read (decode
// buffers, page buffers): the memory is not touched, so the pages of a
// buffer cost nothing until they are used.
//
// Thread safety: stateless, as std::allocator.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kelvane_common::bytes {

template <typename T, typename Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
  using Traits = std::allocator_traits<Base>;

 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
  };

  using Base::Base;
  DefaultInitAllocator() = default;
  template <typename U, typename B>
  DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) noexcept : Base(other) {}

  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    Traits::construct(static_cast<Base&>(*this), place, std::forward<Args>(args)...);
  }
};

}  // namespace kelvane_common::bytes
