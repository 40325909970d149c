/*
 * Implements page alignment and the two text forms of file offsets, plus the debug form of
 * directory cursors.
 */
#include "common/types/offsets.h"

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace kelvane_common::types {

std::pair<FileOffset, std::uint64_t> FileOffset::align_to_page(std::uint64_t page_size) const {
  KELVANE_ENSURE(page_size != 0, "attempt to align {} to a page size of 0", debug_text());
  // Rounds down by subtracting the remainder: 40000 with page 32768 leaves remainder 7232 and
  // aligns to 32768; it cannot overflow.
  const std::uint64_t remainder = value_ % page_size;
  return {FileOffset(value_ - remainder), remainder};
}

std::string FileOffset::debug_text() const {
  return debug::Tuple("FileOffset").item(fmt::format("{}", value_)).finish();
}

std::string FileOffset::to_string() const { return fmt::format("FileOffset({:#x})", value_); }

std::string DirentOffset::debug_text() const {
  return debug::Tuple("DirentOffset").item(fmt::format("{}", value_)).finish();
}

}  // namespace kelvane_common::types
