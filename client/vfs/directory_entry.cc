/*
 * Converts one directory-listing entry between the protocol message and DirectoryEntry, and
 * renders it as debug text. Both readers funnel into the moving form, which takes the name and
 * attribute strings out of the message. to_wire always writes an inode location and a position, so
 * from_wire accepts its output again.
 */
#include "client/vfs/directory_entry.h"

#include "common/debug/debug_text.h"

namespace tamsel_client::vfs {

namespace wire = kelvane_common::proto::file_protocol;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::DirentOffset;
using kelvane_common::types::InodeIdV1;

kelvane_common::Result<DirectoryEntry, err::FileError> DirectoryEntry::from_wire(wire::DirectoryEntry&& entry) {
  if (!entry.has_inode_location()) {
    return kelvane_common::fail(err::FileError::server_error(
        fmt::format("directory entry {} has no inode location", kelvane_common::debug::quoted(entry.name()))));
  }
  // Only the inode id of the location is read; the location number is not kept.
  DirectoryEntry out{
      .inode_id = InodeIdV1(entry.inode_location().inode_id()),
      .name = DirectoryEntryName(std::move(*entry.mutable_name())),
      .offset = DirentOffset(entry.has_offset() ? entry.offset() : 0),
      .attributes = std::nullopt,
  };
  if (entry.has_attributes()) out.attributes = InodeAttributes::from_wire(std::move(*entry.mutable_attributes()));
  return out;
}

// Copies the message so the moving form can take its strings without touching the caller's.
kelvane_common::Result<DirectoryEntry, err::FileError> DirectoryEntry::from_wire(const wire::DirectoryEntry& entry) {
  return from_wire(wire::DirectoryEntry(entry));
}

wire::DirectoryEntry DirectoryEntry::to_wire() const {
  wire::DirectoryEntry entry;
  entry.set_name(std::string(name.bytes()));
  entry.mutable_inode_location()->set_inode_id(inode_id.value());
  entry.mutable_inode_location()->set_inode_location(0);
  // The position is written even when it is 0, so a read-back never depends on the
  // missing-position default.
  entry.set_offset(offset.value());
  if (attributes) *entry.mutable_attributes() = attributes->to_wire();
  return entry;
}

std::string DirectoryEntry::debug_text() const {
  return kelvane_common::debug::Record("DirectoryEntry")
      .field("inode_id", inode_id.debug_text())
      .field("name", name.debug_text())
      .field("offset", offset.debug_text())
      .field("attributes",
             kelvane_common::debug::optional(attributes, [](const InodeAttributes& a) { return a.debug_text(); }))
      .finish();
}

}  // namespace tamsel_client::vfs
