/*
 * Checks is_valid_entry_name against a table of names at and around each rule: length, dot names,
 * slash and NUL.
 */
#include "common/types/directory_entry_name.h"

#include <gtest/gtest.h>

namespace kelvane_common::types {
namespace {

TEST(DirectoryEntryName, ValidEntryNameTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"a", true},
      {"...", true},
      {".hidden", true},
      {"a\\b", true},
      {"\xff\xfe", true},
      {std::string(255, 'n'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
      {std::string(256, 'n'), false},
  };
  for (const auto& c : cases) {
    // The debug form names the failing case, with a NUL escaped and a byte such as 0xFF replaced,
    // so the message stays readable.
    EXPECT_EQ(DirectoryEntryName(c.bytes).is_valid_entry_name(), c.valid) << DirectoryEntryName(c.bytes).debug_text();
  }
}

}  // namespace
}  // namespace kelvane_common::types
