// Positions: FileOffset (a byte offset in a file) and DirentOffset (a cursor
// in a directory listing).
//
// Both are plain 64-bit values, compared, ordered and hashed by their number.
//   FileOffset:   display "FileOffset(0x1f)" (hexadecimal), debug
//                 "FileOffset(31)" (decimal).
//   DirentOffset: debug "DirentOffset(31)"; no display form. The server hands
//                 it out with one page of a listing and takes it back to
//                 continue with the next.
//
// Thread safety: value types.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/types/value_text.h"

namespace kelvane_common::types {

class FileOffset {
 public:
  constexpr FileOffset() = default;
  constexpr explicit FileOffset(std::uint64_t value) : value_(value) {}

  [[nodiscard]] constexpr std::uint64_t value() const { return value_; }

  // The largest multiple of `page_size` not above this offset, and the
  // remainder. `page_size` 0 is a broken invariant.
  [[nodiscard]] std::pair<FileOffset, std::uint64_t> align_to_page(std::uint64_t page_size) const;

  // "FileOffset(31)"
  [[nodiscard]] std::string debug_text() const;
  // "FileOffset(0x1f)"
  [[nodiscard]] std::string to_string() const;

  friend constexpr auto operator<=>(FileOffset, FileOffset) = default;

 private:
  std::uint64_t value_ = 0;
};

class DirentOffset {
 public:
  constexpr DirentOffset() = default;
  constexpr explicit DirentOffset(std::uint64_t value) : value_(value) {}

  [[nodiscard]] constexpr std::uint64_t value() const { return value_; }

  // "DirentOffset(31)"
  [[nodiscard]] std::string debug_text() const;

  friend constexpr auto operator<=>(DirentOffset, DirentOffset) = default;

 private:
  std::uint64_t value_ = 0;
};

}  // namespace kelvane_common::types

template <>
struct std::hash<kelvane_common::types::FileOffset> {
  std::size_t operator()(kelvane_common::types::FileOffset offset) const noexcept {
    return std::hash<std::uint64_t>{}(offset.value());
  }
};

template <>
struct std::hash<kelvane_common::types::DirentOffset> {
  std::size_t operator()(kelvane_common::types::DirentOffset offset) const noexcept {
    return std::hash<std::uint64_t>{}(offset.value());
  }
};
