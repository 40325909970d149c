// UnixUserV1: the uid and gid on whose behalf an operation runs.
//
// Compared, ordered and hashed by (uid, gid). Debug form
// "UnixUserV1 { uid: 1000, gid: 1000 }"; it has no display form.
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "common/types/value_text.h"

namespace kelvane_common::types {

struct UnixUserV1 {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  [[nodiscard]] std::string debug_text() const;

  friend constexpr auto operator<=>(const UnixUserV1&, const UnixUserV1&) = default;
};

}  // namespace kelvane_common::types

template <>
struct std::hash<kelvane_common::types::UnixUserV1> {
  std::size_t operator()(const kelvane_common::types::UnixUserV1& user) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{user.uid} << 32) | user.gid);
  }
};
