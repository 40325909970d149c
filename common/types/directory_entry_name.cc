#include "common/types/directory_entry_name.h"

#include "common/debug/debug_text.h"

namespace kelvane_common::types {

std::string DirectoryEntryName::debug_text() const {
  return debug::Tuple("DirectoryEntryName").item(debug::quoted(bytes_)).finish();
}

}  // namespace kelvane_common::types
