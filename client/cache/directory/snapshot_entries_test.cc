/*
 * Checks that entries read back equal to what was pushed through every reader and after copying
 * into another directory's list, and that set_attributes, set_offset and erase change only the
 * entries they name.
 */
#include "client/cache/directory/snapshot_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tamsel_client::cache::directory {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::DirentOffset;
using kelvane_common::types::InodeIdV1;

// DIR is the list's own directory; OTHER_DIR is one that no implicit back-pointer may name.
constexpr InodeIdV1 DIR{0x20};
constexpr InodeIdV1 OTHER_DIR{0x21};

// The timestamps cover both int64 extremes and negative seconds, so the split into seconds and
// nanos must round-trip at the edges.
vfs::InodeAttributes plain(std::uint64_t inode) {
  vfs::InodeAttributes attributes;
  attributes.inode_id = InodeIdV1(inode);
  attributes.size = inode * 7;
  attributes.uid = 1000;
  attributes.gid = 100;
  attributes.mode = 0100644;
  attributes.nlink = 1;
  attributes.ctime = vfs::Timestamp::from_parts(1700000000, 1);
  attributes.atime = vfs::Timestamp::from_parts(-5, 999'999'999);
  attributes.mtime = vfs::Timestamp::from_parts(std::numeric_limits<std::int64_t>::max(), 0);
  attributes.btime = vfs::Timestamp::from_parts(std::numeric_limits<std::int64_t>::min(), 42);
  return attributes;
}

vfs::DirectoryEntry entry(const std::string& name, std::uint64_t inode, std::optional<vfs::InodeAttributes> attributes) {
  // The offset is the inode plus 100, so a field read into the wrong place would show.
  return vfs::DirectoryEntry{InodeIdV1(inode), DirectoryEntryName::from_text(name), DirentOffset(inode + 100),
                             std::move(attributes)};
}

// Every shape of entry reads back exactly as it went in, whether its
// back-pointers are implicit, kept aside, or a mix.
TEST(SnapshotEntriesTest, EntriesReadBackAsTheyWentIn) {
  std::vector<vfs::DirectoryEntry> shapes;
  shapes.push_back(entry("no-attributes", 2, std::nullopt));
  auto own = plain(3);
  // Exactly one back-pointer, to DIR under the entry's own name: stored only as the flag.
  own.backpointers.push_back({DIR, "own"});
  shapes.push_back(entry("own", 3, own));
  auto elsewhere = plain(4);
  elsewhere.backpointers.push_back({OTHER_DIR, "elsewhere"});
  shapes.push_back(entry("elsewhere", 4, elsewhere));
  auto other_name = plain(5);
  // DIR under another name is not implicit and goes to the side entry.
  other_name.backpointers.push_back({DIR, "not-this-name"});
  shapes.push_back(entry("renamed", 5, other_name));
  auto linked_twice = plain(6);
  // Two back-pointers, the first of which alone would be implicit, so both go to the side entry in
  // this order.
  linked_twice.backpointers.push_back({DIR, "twice"});
  linked_twice.backpointers.push_back({OTHER_DIR, "twice"});
  shapes.push_back(entry("twice", 6, linked_twice));
  auto rich = plain(7);
  rich.inode_type = vfs::InodeType::Symlink;
  rich.symlink_target = "target";
  // An rdev of 0 is set explicitly, to check that it reads back as present rather than absent.
  rich.rdev = 0;
  rich.inlined_xattrs.push_back({"user.a", std::nullopt});
  rich.inlined_xattrs.push_back({"user.b", std::string("\0v", 2)});
  rich.owner_mode = vfs::OwnerMode::Server;
  rich.subdirectory_delegations = vfs::SubdirectoryDelegations::Prohibited;
  rich.backpointers.push_back({DIR, "rich"});
  shapes.push_back(entry("rich", 7, rich));
  auto foreign = plain(99);  // attributes of another inode than the entry names
  foreign.rdev = std::numeric_limits<std::uint64_t>::max();
  // A 255-byte name and the largest rdev test the widths of the stored fields.
  shapes.push_back(entry(std::string(255, 'x'), 8, foreign));
  // An empty name and default attributes: a zero-length name at the buffer's end still reads back
  // as an empty view.
  shapes.push_back(entry("", 9, vfs::InodeAttributes{}));

  SnapshotEntries entries(DIR);
  for (const auto& shape : shapes) entries.push_back(shape);
  ASSERT_EQ(entries.size(), shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_EQ(entries[i], shapes[i]) << i;
    EXPECT_EQ(entries.name(i), shapes[i].name.bytes());
    EXPECT_EQ(entries.inode_id(i), shapes[i].inode_id);
    EXPECT_EQ(entries.has_attributes(i), shapes[i].attributes.has_value());
  }
  EXPECT_EQ(entries.slice(0, shapes.size()), shapes);
  // The input iterator builds each entry when dereferenced, and the range constructor walks it to
  // end.
  std::vector<vfs::DirectoryEntry> iterated(entries.begin(), entries.end());
  EXPECT_EQ(iterated, shapes);

  // Copied into a list of another directory, the implicit back-pointer
  // stays the first directory's.
  SnapshotEntries copied(OTHER_DIR);
  // Every record, the implicit ones included, must read back equal after the copy turns its flag
  // into an explicit back-pointer to DIR.
  for (std::size_t i = 0; i < entries.size(); ++i) copied.push_back_from(entries, i);
  for (std::size_t i = 0; i < shapes.size(); ++i) EXPECT_EQ(copied[i], shapes[i]) << i;
}

TEST(SnapshotEntriesTest, AttributesOffsetsAndRemovalsChangeOnlyTheirEntries) {
  SnapshotEntries entries(DIR);
  auto rich = plain(2);
  rich.symlink_target = "old target";
  rich.backpointers.push_back({OTHER_DIR, "a"});
  for (const auto& e : {entry("a", 2, rich), entry("b", 3, std::nullopt), entry("c", 4, std::nullopt),
                        entry("d", 5, std::nullopt)}) {
    entries.push_back(e);
  }
  auto replaced = plain(2);
  replaced.backpointers.push_back({DIR, "a"});
  // The old attributes had a symlink target and a side back-pointer, and the new ones have only
  // the implicit one, so the read-back must show neither.
  entries.set_attributes(0, replaced);
  entries.set_attributes(2, plain(4));
  entries.set_offset(3, DirentOffset(9));
  EXPECT_EQ(entries[0], entry("a", 2, replaced)) << "nothing of the old attributes stays";
  EXPECT_EQ(entries[2], entry("c", 4, plain(4)));

  // Sorted and deduplicated to {1, 3}: b and d go, and a and c move to indices 0 and 1.
  entries.erase({3, 1, 3});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], entry("a", 2, replaced));
  EXPECT_EQ(entries[1], entry("c", 4, plain(4)));
  // With two entries left, end 5 is clamped to 2 and start 2 is no longer below it; start 1 past
  // end 0 also gives nothing.
  EXPECT_TRUE(entries.slice(2, 5).empty());
  EXPECT_TRUE(entries.slice(1, 0).empty());
}

}  // namespace
}  // namespace tamsel_client::cache::directory
