/*
 * Tests MountName parsing, its text forms and its use as a hash key. A table pairs each text with
 * its expected debug form or, when refused, the trace line it must log. A second test shows a disk
 * id beats the length limit, and equal disk ids reached by different prefixes collapse to one key.
 */
#include "common/types/mount_name.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "common/log/log.h"

namespace kelvane_common::types {
namespace {

TEST(MountName, ParseTable) {
  // The longest accepted qualified name; one more byte in too_long is refused.
  const std::string at_limit = "acct/" + std::string(995, 'd');  // 1000 bytes
  const std::string too_long = "acct/" + std::string(996, 'd');  // 1001 bytes
  struct Case {
    std::string text;
    std::string debug;  // empty: refused
    std::string logged;
  } cases[] = {
      {"dsk-1", "FileSystemId(dsk-0000000000000001)", ""},
      {"fs-ff", "FileSystemId(dsk-00000000000000ff)", ""},
      {"acct/disk", R"(Qualified("acct/disk"))", ""},
      {"123456789012/my-disk", R"(Qualified("123456789012/my-disk"))", ""},
      {at_limit, "Qualified(\"" + at_limit + "\")", ""},
      {"acct/", "", "Invalid qualified mount name format: acct/. Expected format: <account_id>/<disk_name>"},
      {"/disk", "", "Invalid qualified mount name format: /disk. Expected format: <account_id>/<disk_name>"},
      {"a/b/c", "", "Invalid qualified mount name format: a/b/c. Expected format: <account_id>/<disk_name>"},
      {"disk", "", "Invalid qualified mount name format: disk. Expected format: <account_id>/<disk_name>"},
      {"/", "", "Invalid qualified mount name format: /. Expected format: <account_id>/<disk_name>"},
      {"", "", "Invalid qualified mount name format: . Expected format: <account_id>/<disk_name>"},
      {"dsk-zz", "", "Invalid qualified mount name format: dsk-zz. Expected format: <account_id>/<disk_name>"},
      {too_long, "", "Disk name is too long, length 1001 exceeds 1000 characters"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto name = MountName::parse(c.text);
    ASSERT_EQ(name.has_value(), !c.debug.empty()) << c.text;
    if (name) {
      EXPECT_EQ(name->debug_text(), c.debug);
    } else {
      // contains rather than an exact count: a text such as dsk-zz also logs FileSystemId's own
      // refusal before this one.
      EXPECT_TRUE(capture.contains(c.logged)) << c.text;
    }
  }
}

TEST(MountName, DiskIdWinsOverLengthAndFormsAreDistinctKeys) {
  // A text that reads as a disk id is never refused for its length.
  auto long_id = MountName::parse("dsk-" + std::string(1200, '0') + "7");
  ASSERT_TRUE(long_id);
  // 1200 zeros then 7 parse as 7, since leading zeros never overflow.
  EXPECT_EQ(long_id->file_system_id(), FileSystemId(7));
  EXPECT_EQ(long_id->to_string(), "dsk-0000000000000007");

  auto qualified = MountName::parse("acct/disk");
  ASSERT_TRUE(qualified);
  EXPECT_EQ(qualified->qualified(), "acct/disk");
  EXPECT_FALSE(qualified->file_system_id());
  // Display is the qualified text as given; debug wraps it quoted in Qualified.
  EXPECT_EQ(fmt::format("{} {:?}", *qualified, *qualified), R"(acct/disk Qualified("acct/disk"))");

  // dsk-...7 and fs-7 both hold FileSystemId(7), so they hash and compare equal and the set keeps
  // two entries.
  std::unordered_set<MountName> set{*long_id, *qualified, *MountName::parse("fs-7")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace kelvane_common::types
