// SerializableWriteFileData: one write command in the form it travels in a
// commit batch.
//
// The command writes `prepend_zeroes` zero bytes at `offset`, then the
// `data_len` bytes of its attachment, and sets the file's size to
// `new_file_size`. A whiteout travels as zeroes without data; a data command
// as data without zeroes. The attachment itself travels beside the command
// (a chain buffer of page snapshots), never inside it.
//
// Filed with the client's values, below the file-data cache that builds
// whiteouts of it; it keeps the operations namespace of the write command.
//
// Thread safety: a plain value.
#pragma once

#include "common/types/inode_id.h"
#include "common/types/offsets.h"

#include <cstdint>
#include <string>

namespace tamsel_client::operations::write {

struct SerializableWriteFileData {
  kelvane_common::types::InodeIdV1 inode_id;
  kelvane_common::types::FileOffset offset;
  std::uint64_t new_file_size = 0;
  std::uint64_t prepend_zeroes = 0;
  std::uint64_t data_len = 0;

  // `SerializableWriteFileData { inode_id: InodeId(0x2), offset: FileOffset(0),
  // new_file_size: 4096, prepend_zeroes: 0, data_len: 4096 }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const SerializableWriteFileData&, const SerializableWriteFileData&) = default;
};

}  // namespace tamsel_client::operations::write
