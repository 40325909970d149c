// Encoding of a client version text ("0.8.6") into the one number the file
// protocol carries (806).
//
// major x 10000 + minor x 100 + patch, with minor and patch held below 100 so
// that fields do not run into each other: a value of 99 or more is clamped to
// 99 with a warning (target "kelvane_common::version"). Everything from the
// first "-" is ignored, a leading "v" of a field is skipped, a field that does
// not read as a number counts as 0. Never fails.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvane_common::version {

[[nodiscard]] std::uint32_t encode_client_version(std::string_view version);

}  // namespace kelvane_common::version
