/*
 * Tests the wire round trip of DirectoryEntry, the defaults for a missing position and missing
 * attributes, and the refusal of an entry without an inode location.
 */
#include "client/vfs/directory_entry.h"

#include <gtest/gtest.h>

namespace tamsel_client::vfs {
namespace {

namespace wire = kelvane_common::proto::file_protocol;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::DirentOffset;
using kelvane_common::types::InodeIdV1;

TEST(DirectoryEntry, FromWireAndBack) {
  wire::DirectoryEntry w;
  w.set_name("a\xff");
  w.mutable_inode_location()->set_inode_id(0x2f);
  w.set_offset(12);
  w.mutable_attributes()->set_inode_id(0x2f);
  w.mutable_attributes()->set_uid(70000);
  auto entry = DirectoryEntry::from_wire(w);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->inode_id, InodeIdV1(0x2f));
  EXPECT_EQ(entry->name, DirectoryEntryName(std::string_view("a\xff")));
  EXPECT_EQ(entry->offset, DirentOffset(12));
  ASSERT_TRUE(entry->attributes.has_value());
  EXPECT_EQ(entry->attributes->uid, 70000u);
  // to_wire always writes the location and the position, so reading its output back gives an equal
  // entry.
  EXPECT_EQ(DirectoryEntry::from_wire(entry->to_wire()), entry);

  // No position reads as 0; no attributes stay absent.
  w.clear_offset();
  w.clear_attributes();
  // The moving reader accepts the same message after its optional fields are cleared.
  entry = DirectoryEntry::from_wire(std::move(w));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->offset, DirentOffset(0));
  EXPECT_EQ(entry->attributes, std::nullopt);
  // The stored name keeps its raw bytes; only the debug text replaces the invalid byte.
  EXPECT_EQ(entry->debug_text(),
            "DirectoryEntry { inode_id: InodeId(0x2f), name: DirectoryEntryName(\"a\xEF\xBF\xBD\"), offset: "
            "DirentOffset(0), attributes: None }");
}

TEST(DirectoryEntry, EntryWithoutInodeIsRefused) {
  wire::DirectoryEntry w;
  w.set_name("ghost\n");
  auto entry = DirectoryEntry::from_wire(w);
  ASSERT_FALSE(entry.has_value());
  // The error quotes the name with its newline escaped.
  EXPECT_EQ(entry.error().debug_text(), R"(ServerError("directory entry \"ghost\\n\" has no inode location"))");
}

}  // namespace
}  // namespace tamsel_client::vfs
