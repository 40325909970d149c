// DirectoryEntry: one entry of a directory listing as the service returns it.
//
// The entry's inode, its name, its position in the listing (handed back to
// continue a listing after it) and, when the server included them, the
// inode's attributes.
//
// Reading the wire form refuses an entry without an inode location: such an
// entry names no inode, and taking it as inode 0 would make later lookups
// act on an inode that does not exist. A missing position reads as 0.
//
// Thread safety: a plain value.
#pragma once

#include <optional>
#include <string>

#include "client/err/file_error.h"
#include "client/vfs/inode_attributes.h"
#include "common/proto/file_protocol.pb.h"
#include "common/result.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "common/types/offsets.h"

namespace tamsel_client::vfs {

struct DirectoryEntry {
  kelvane_common::types::InodeIdV1 inode_id;
  kelvane_common::types::DirectoryEntryName name;
  kelvane_common::types::DirentOffset offset;
  std::optional<InodeAttributes> attributes;

  // A ServerError when the entry carries no inode location.
  [[nodiscard]] static kelvane_common::Result<DirectoryEntry, err::FileError> from_wire(
      kelvane_common::proto::file_protocol::DirectoryEntry&& entry);
  [[nodiscard]] static kelvane_common::Result<DirectoryEntry, err::FileError> from_wire(
      const kelvane_common::proto::file_protocol::DirectoryEntry& entry);
  // The wire entry: name, inode location (location number 0), position and
  // attributes; no journal nonce.
  [[nodiscard]] kelvane_common::proto::file_protocol::DirectoryEntry to_wire() const;

  // `DirectoryEntry { inode_id: InodeId(0x2), name: DirectoryEntryName("a"),
  // offset: DirentOffset(3), attributes: None }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

}  // namespace tamsel_client::vfs
