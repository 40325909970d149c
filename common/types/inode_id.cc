/*
 * Builds the inode's one text form, hexadecimal with a 0x prefix.
 */
#include "common/types/inode_id.h"

namespace kelvane_common::types {

std::string InodeIdV1::debug_text() const { return fmt::format("InodeId({:#x})", value_); }

}  // namespace kelvane_common::types
