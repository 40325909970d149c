// User and group ids handed in by JavaScript.
//
// The disk stores 16-bit ids, so every uid and gid that JavaScript hands in
// (a caller's `UnixUser`, the owner of a new inode, a new owner in
// `setattr`) must be an integer from 0 to 65535. Ids are read as numbers and
// checked, never converted modulo 2^32 or cut to 16 bits: either would turn
// 65536 or 4294967296 into 0, which is root.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "tamsel-node/binding/error.h"

namespace tamsel_node::types {

inline constexpr std::uint32_t MAXIMUM_ID = 65535;

// The id, or InvalidArg: "uid 65536 exceeds maximum value 65535" above the
// range, "uid -1 is not a valid id: expected an integer from 0 to 65535" for
// a negative, fractional or non-finite number. `name` is "uid" or "gid".
[[nodiscard]] binding::BindingResult<std::uint32_t> check_id(std::string_view name, double value);

}  // namespace tamsel_node::types
