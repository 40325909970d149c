/*
 * Checks whether a name may be a directory entry and builds its quoted debug form.
 */
#include "common/types/directory_entry_name.h"

#include "common/debug/debug_text.h"

namespace kelvane_common::types {

bool DirectoryEntryName::is_valid_entry_name() const {
  if (bytes_.empty() || bytes_.size() > MAX_DIRECTORY_ENTRY_NAME_LENGTH) return false;
  if (bytes_ == "." || bytes_ == "..") return false;
  // The explicit length 2 puts the NUL among the searched bytes; a plain literal would end the set
  // at it.
  return bytes_.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

std::string DirectoryEntryName::debug_text() const {
  return debug::Tuple("DirectoryEntryName").item(debug::quoted(bytes_)).finish();
}

}  // namespace kelvane_common::types
