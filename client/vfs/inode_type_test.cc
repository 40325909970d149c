/*
 * Checks that every inode type survives a trip from its wire number and back, and prints as its
 * variant name. Also checks that unknown type numbers read as File, and that the owner mode and
 * delegation policy readers map only 1 to their second value.
 */
#include "client/vfs/inode_type.h"

#include <gtest/gtest.h>

namespace tamsel_client::vfs {
namespace {

TEST(InodeType, WireNumbersAndNames) {
  // The names are in wire-number order, so names[i] is the expected text for wire number i.
  const std::string_view names[] = {"File", "Directory", "Symlink", "BlockDevice", "CharacterDevice", "Fifo", "Socket"};
  for (int i = 0; i < 7; ++i) {
    InodeType type = inode_type_from_wire(i);
    EXPECT_EQ(to_wire(type), i);
    EXPECT_EQ(debug_text(type), names[i]);
    // Formatting through fmt must give the same text as debug_text.
    EXPECT_EQ(fmt::format("{}", type), names[i]);
  }
  // These cover numbers above Socket, a negative number and a large one (1 << 20); each must fall
  // back to File.
  for (std::int64_t unknown : {7, 9, -1, 1 << 20}) EXPECT_EQ(inode_type_from_wire(unknown), InodeType::File);
}

TEST(InodeType, OwnerModeAndDelegationPolicyReadOnlyOneAsTheirSecondValue) {
  struct Case {
    std::int64_t wire;
    OwnerMode owner;
    SubdirectoryDelegations policy;
  } cases[] = {
      {0, OwnerMode::Normal, SubdirectoryDelegations::Allowed},
      {1, OwnerMode::Server, SubdirectoryDelegations::Prohibited},
      {2, OwnerMode::Normal, SubdirectoryDelegations::Allowed},
      {7, OwnerMode::Normal, SubdirectoryDelegations::Allowed},
      {-1, OwnerMode::Normal, SubdirectoryDelegations::Allowed},
  };
  // Each wire number goes to both readers; only the case for 1 expects Server and Prohibited.
  for (const auto& c : cases) {
    EXPECT_EQ(owner_mode_from_wire(c.wire), c.owner) << c.wire;
    EXPECT_EQ(subdirectory_delegations_from_wire(c.wire), c.policy) << c.wire;
  }
  EXPECT_EQ(debug_text(OwnerMode::Server), "Server");
  EXPECT_EQ(debug_text(OwnerMode::Normal), "Normal");
  EXPECT_EQ(debug_text(SubdirectoryDelegations::Prohibited), "Prohibited");
  EXPECT_EQ(to_wire(SubdirectoryDelegations::Prohibited), 1);
}

}  // namespace
}  // namespace tamsel_client::vfs
