/*
 * Builds the debug text of a write command, listing its fields in declaration order; the inode id
 * and offset use their own debug_text, while the sizes print as plain numbers.
 */
#include "client/vfs/serializable_write.h"

#include "common/debug/debug_text.h"

namespace tamsel_client::operations::write {

std::string SerializableWriteFileData::debug_text() const {
  return kelvane_common::debug::Record("SerializableWriteFileData")
      .field("inode_id", inode_id.debug_text())
      .field("offset", offset.debug_text())
      .field("new_file_size", new_file_size)
      .field("prepend_zeroes", prepend_zeroes)
      .field("data_len", data_len)
      .finish();
}

}  // namespace tamsel_client::operations::write
