// FileSystemId: the 64-bit identifier of a disk.
//
// Compared, ordered and hashed by its number. Display form "dsk-" followed by
// exactly 16 lower-case hexadecimal digits ("dsk-00000000000000ff"); the
// debug form is the same text. `parse` accepts "dsk-" or "fs-" (prefixes
// matched case-sensitively) followed by an optional "+" and any number of
// hexadecimal digits of either case whose value fits in 64 bits.
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value_text.h"

namespace kelvane_common::types {

class FileSystemId {
 public:
  constexpr FileSystemId() = default;
  constexpr explicit FileSystemId(std::uint64_t value) : value_(value) {}

  // Absent for a text that is not a disk id; the reason is logged at trace
  // level (target "kelvane_common::types").
  [[nodiscard]] static std::optional<FileSystemId> parse(std::string_view text);

  [[nodiscard]] constexpr std::uint64_t value() const { return value_; }

  // "dsk-00000000000000ff"
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_text() const { return to_string(); }

  friend constexpr auto operator<=>(FileSystemId, FileSystemId) = default;

 private:
  std::uint64_t value_ = 0;
};

}  // namespace kelvane_common::types

template <>
struct std::hash<kelvane_common::types::FileSystemId> {
  std::size_t operator()(kelvane_common::types::FileSystemId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value());
  }
};
