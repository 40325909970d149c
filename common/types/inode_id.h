// InodeIdV1: the number of one inode of a disk.
//
// A plain 64-bit value, compared, ordered and hashed by its number. The root
// directory of every disk is inode 1 (`InodeIdV1::ROOT`). Its one text form,
// for debug and display alike, is "InodeId(0x1f)": lower-case hexadecimal
// without leading zeros.
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "common/types/value_text.h"

namespace kelvane_common::types {

class InodeIdV1 {
 public:
  static const InodeIdV1 ROOT;

  constexpr InodeIdV1() = default;
  constexpr explicit InodeIdV1(std::uint64_t value) : value_(value) {}

  [[nodiscard]] constexpr std::uint64_t value() const { return value_; }
  [[nodiscard]] constexpr bool is_root() const { return value_ == 1; }

  // "InodeId(0x1f)"
  [[nodiscard]] std::string debug_text() const;
  [[nodiscard]] std::string to_string() const { return debug_text(); }

  friend constexpr auto operator<=>(InodeIdV1, InodeIdV1) = default;

 private:
  std::uint64_t value_ = 0;
};

inline constexpr InodeIdV1 InodeIdV1::ROOT{1};

}  // namespace kelvane_common::types

template <>
struct std::hash<kelvane_common::types::InodeIdV1> {
  std::size_t operator()(kelvane_common::types::InodeIdV1 id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value());
  }
};
