// ClientIdV1: the random identity of one client of a disk.
//
// A plain 64-bit value, compared, ordered and hashed by its number. Ids drawn
// by `generate_random` are never 0 or 1. Debug form "ClientIdV1(12345)"; it
// has no display form.
//
// Thread safety: a value type; `generate_random` draws from the calling
// thread's own generator and is safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "common/types/value_text.h"

namespace kelvane_common::types {

class ClientIdV1 {
 public:
  constexpr ClientIdV1() = default;
  constexpr explicit ClientIdV1(std::uint64_t value) : value_(value) {}

  // A uniformly random id of at least 2.
  [[nodiscard]] static ClientIdV1 generate_random();

  [[nodiscard]] constexpr std::uint64_t value() const { return value_; }

  // "ClientIdV1(12345)"
  [[nodiscard]] std::string debug_text() const;

  friend constexpr auto operator<=>(ClientIdV1, ClientIdV1) = default;

 private:
  std::uint64_t value_ = 0;
};

}  // namespace kelvane_common::types

template <>
struct std::hash<kelvane_common::types::ClientIdV1> {
  std::size_t operator()(kelvane_common::types::ClientIdV1 id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value());
  }
};
