/*
 * Tests the mode-bit access rule of evaluate_permissions_without_delegations and
 * check_access_mode_bits against a table of users, octal file modes and request masks, then checks
 * the single warn record written on a refusal. Masks use 4 for read, 2 for write and 1 for execute
 * or search, as the case names show.
 */
#include "client/operations/permissions.h"

#include <gtest/gtest.h>

#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;

// Owner and group of every file built by owned unless overridden; the users in the tests are
// placed relative to these ids.
constexpr std::uint32_t FILE_UID = 1000;
constexpr std::uint32_t FILE_GID = 100;

// Sets only inode id, mode, uid and gid; inode 0x2a is the id the refusal log text below expects.
vfs::InodeAttributes owned(std::uint32_t mode, std::uint32_t uid = FILE_UID, std::uint32_t gid = FILE_GID) {
  vfs::InodeAttributes attributes;
  attributes.inode_id = InodeIdV1(0x2a);
  attributes.mode = mode;
  attributes.uid = uid;
  attributes.gid = gid;
  return attributes;
}

TEST(Permissions, ModeBitRule) {
  const UnixUserV1 root{0, 0};
  const UnixUserV1 owner{FILE_UID, 7};
  const UnixUserV1 member{2000, FILE_GID};
  const UnixUserV1 stranger{2000, 200};
  // An empty user means no caller identity, which is granted whatever the mode; granted is whether
  // the result holds a value.
  struct Case {
    const char* name;
    std::optional<UnixUserV1> user;
    vfs::InodeAttributes attributes;
    std::uint16_t mask;
    bool granted;
  } cases[] = {
      {"mask 0 asks for nothing", stranger, owned(0), 0, true},
      {"no user skips the check", std::nullopt, owned(0), 7, true},
      {"root may not execute without an execute bit", root, owned(0644), 1, false},
      {"root reads and writes anything", root, owned(0), 6, true},
      {"root searches a directory of 0o700", root, owned(0700), 1, true},
      {"root may not search a directory of 0o600", root, owned(0600), 1, false},
      {"root executes with only a group execute bit", root, owned(0010), 5, true},
      {"owner gets the owner bits only", owner, owned(0066), 4, false},
      {"owner with read and write", owner, owned(0600), 6, true},
      {"read-only owner asking read and write", owner, owned(0400), 6, false},
      {"owner asking everything of 0o700", owner, owned(0700), 7, true},
      {"owner missing one of three", owner, owned(0500), 7, false},
      {"group member reads", member, owned(0040), 4, true},
      {"group member may not write", member, owned(0047), 2, false},
      {"group bits rule a member even if others may more", member, owned(0007), 4, false},
      {"other reads", stranger, owned(0004), 4, true},
      {"read-only other asking read and write", stranger, owned(0004), 6, false},
      {"bits above execute are ignored", stranger, owned(0), 8, true},
      {"bits above execute beside a granted read", stranger, owned(0004), 0x14, true},
      // Ids from the server or another client may exceed 16 bits: compared whole.
      {"low 16 bits of a uid do not make an owner", UnixUserV1{4464, 7}, owned(0700, 70000), 4, false},
      {"uid 65536 is not root", UnixUserV1{65536, 7}, owned(0), 4, false},
      {"uid 65536 + 5 is not uid 5", UnixUserV1{65541, 7}, owned(0700, 5), 4, false},
      {"a wide uid owns its file", UnixUserV1{70000, 7}, owned(0400, 70000), 4, true},
      {"low 16 bits of a gid do not make a member", UnixUserV1{2000, 65636}, owned(0040), 4, false},
      {"a wide gid is a member", UnixUserV1{2000, 70100}, owned(0040, FILE_UID, 70100), 4, true},
  };
  for (const auto& c : cases) {
    // A refusal must come back as InsufficientPermissions, never as another error kind.
    auto result = evaluate_permissions_without_delegations(c.mask, c.attributes, c.user);
    EXPECT_EQ(result.has_value(), c.granted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind(), err::FileError::Kind::InsufficientPermissions) << c.name;
    }
  }
}

TEST(Permissions, RefusalIsLoggedWithTheWholeIds) {
  kelvane_common::log::Capture capture;
  // uid 4464 and gid 65636 match the file's 70000 and 100 only in their low 16 bits, so the caller
  // is judged by the other bits (4 of 0644), and a write (2) is refused; the record must show both
  // ids whole.
  ASSERT_FALSE(evaluate_permissions_without_delegations(2, owned(0644, 70000), UnixUserV1{4464, 65636}).has_value());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kelvane_common::log::Level::Warn);
  EXPECT_EQ(records[0].target, "tamsel_client::operations::access");
  EXPECT_EQ(records[0].message,
            "Permission denied: inode=InodeId(0x2a), uid=4464, gid=65636, file_mode=644, file_uid=70000, "
            "file_gid=100, mask=2");

  // A granted check must log nothing: here the owner reads a file of mode 0644.
  capture.clear();
  EXPECT_TRUE(evaluate_permissions_without_delegations(4, owned(0644), UnixUserV1{FILE_UID, 1}).has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST(Permissions, CheckAccessCutsItsMaskTo16Bits) {
  const UnixUserV1 stranger{2000, 200};
  // 0x10000 cut to 16 bits is mask 0, which asks for nothing; 0x10004 becomes 4, a read that mode
  // 0 refuses to a stranger.
  EXPECT_TRUE(check_access_mode_bits(0x10000, owned(0), stranger).has_value());
  EXPECT_FALSE(check_access_mode_bits(0x10004, owned(0), stranger).has_value());
  // Write is judged by the mode bits alone here: no delegation is needed.
  EXPECT_TRUE(check_access_mode_bits(2, owned(0600), UnixUserV1{FILE_UID, 1}).has_value());
}

}  // namespace
}  // namespace tamsel_client::operations
