// Text forms, ordering and hashing of the identifier types.
#include "common/types/value_text.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/debug/debug_text.h"
#include "common/types/client_id.h"
#include "common/types/directory_entry_name.h"
#include "common/types/file_system_id.h"
#include "common/types/inode_id.h"
#include "common/types/offsets.h"
#include "common/types/unix_user.h"

namespace kelvane_common::types {
namespace {

// Each row pairs a {:?} result with a {} result. Types without to_string, such as UnixUserV1 and
// DirectoryEntryName, show their debug form for {} too, and an invalid byte turns into the
// replacement character's bytes.
TEST(ValueText, DebugAndDisplayForms) {
  struct Case {
    std::string debug, display, want_debug, want_display;
  } cases[] = {
      {fmt::format("{:?}", InodeIdV1(0x1f)), fmt::format("{}", InodeIdV1(0x1f)), "InodeId(0x1f)", "InodeId(0x1f)"},
      {fmt::format("{:?}", InodeIdV1::ROOT), fmt::format("{}", InodeIdV1(0)), "InodeId(0x1)", "InodeId(0x0)"},
      {fmt::format("{:?}", ClientIdV1(12345)), fmt::format("{}", ClientIdV1(2)), "ClientIdV1(12345)", "ClientIdV1(2)"},
      {fmt::format("{:?}", UnixUserV1{1000, 1000}), fmt::format("{}", UnixUserV1{0, 5}),
       "UnixUserV1 { uid: 1000, gid: 1000 }", "UnixUserV1 { uid: 0, gid: 5 }"},
      {fmt::format("{:?}", DirectoryEntryName::from_text("a \"b\"\n")),
       fmt::format("{}", DirectoryEntryName::from_text("caf\xC3\xA9")), R"(DirectoryEntryName("a \"b\"\n"))",
       "DirectoryEntryName(\"caf\xC3\xA9\")"},
      {DirectoryEntryName(std::string_view("bad\xFFz")).debug_text(), DirectoryEntryName().debug_text(),
       "DirectoryEntryName(\"bad\xEF\xBF\xBDz\")", R"(DirectoryEntryName(""))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.debug, c.want_debug);
    EXPECT_EQ(c.display, c.want_display);
  }
  // Debug forms compose inside other values' debug forms.
  std::optional<InodeIdV1> target = InodeIdV1(0x2a);
  // debug::optional wraps a present value's debug form in Some(...).
  EXPECT_EQ(debug::optional(target, [](InodeIdV1 id) { return id.debug_text(); }), "Some(InodeId(0x2a))");
}

// from_bytes keeps NUL and 0xFF unchanged; only the debug form escapes NUL as \0 and replaces
// 0xFF.
TEST(ValueText, DirectoryEntryNamesAreBytes) {
  const std::uint8_t raw[] = {'a', 0x00, 0xFF, 'b'};
  auto from_bytes = DirectoryEntryName::from_bytes(raw);
  EXPECT_EQ(from_bytes.size(), 4u);
  // The literal is split after \xFF because a following b is a hex digit and would join the
  // escape.
  EXPECT_EQ(from_bytes.bytes(), std::string_view("a\0\xFF" "b", 4));
  EXPECT_EQ(from_bytes.debug_text(), "DirectoryEntryName(\"a\\0\xEF\xBF\xBD" "b\")");
  EXPECT_EQ(DirectoryEntryName::from_os_string(std::filesystem::path("x\xFEy")).bytes(), "x\xFEy");

  // Bytes order as unsigned: 0xFF sorts after 'z', and a prefix first.
  std::map<DirectoryEntryName, int> sorted{{DirectoryEntryName::from_text("\xFF"), 3},
                                          {DirectoryEntryName::from_text("z"), 2},
                                          {DirectoryEntryName::from_text(""), 0},
                                          {DirectoryEntryName::from_text("a"), 1}};
  int expected = 0;
  // std::map iterates in key order, so each value must equal its position: empty, a, z, then 0xFF,
  // which sorts last as an unsigned byte.
  for (const auto& [name, order] : sorted) EXPECT_EQ(order, expected++) << name.debug_text();

  auto copy = from_bytes;
  EXPECT_EQ(copy, from_bytes);
  // Different data pointers show the copy owns its own bytes rather than sharing them.
  EXPECT_NE(copy.bytes().data(), from_bytes.bytes().data());
}

// Checks that two values with a < b work as keys in both hashed and ordered maps, and hash equally
// when copied.
template <typename T>
void expect_usable_as_keys(T a, T b) {
  ASSERT_LT(a, b);
  std::unordered_map<T, int> hashed{{a, 1}, {b, 2}};
  // b is inserted first, so the check on begin() shows the map reorders by operator<=>.
  std::map<T, int> ordered{{b, 2}, {a, 1}};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(hashed.at(a), 1);
  EXPECT_EQ(ordered.begin()->first, a);
  EXPECT_EQ(std::hash<T>{}(a), std::hash<T>{}(T(a)));
}

TEST(ValueText, IdentifiersAreMapKeys) {
  expect_usable_as_keys(InodeIdV1(1), InodeIdV1(2));
  expect_usable_as_keys(FileSystemId(1), FileSystemId(~0ull));
  expect_usable_as_keys(ClientIdV1(2), ClientIdV1(3));
  // {1, 9} < {2, 0} because uid is compared before gid.
  expect_usable_as_keys(UnixUserV1{1, 9}, UnixUserV1{2, 0});
  expect_usable_as_keys(FileOffset(0), FileOffset(1));
  expect_usable_as_keys(DirentOffset(0), DirentOffset(1));
  // "a" is a prefix of "ab", so it orders first.
  expect_usable_as_keys(DirectoryEntryName::from_text("a"), DirectoryEntryName::from_text("ab"));
  // Swapping uid and gid changes the hash, since uid goes to the high 32 bits and gid to the low.
  EXPECT_NE(std::hash<UnixUserV1>{}(UnixUserV1{1, 2}), std::hash<UnixUserV1>{}(UnixUserV1{2, 1}));
}

TEST(ValueText, RandomClientIdsAreAtLeastTwoAndDiffer) {
  std::unordered_set<ClientIdV1> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = ClientIdV1::generate_random();
    EXPECT_GE(id.value(), 2u);
    seen.insert(id);
  }
  // A thousand distinct values from a thousand calls; any repeat would shrink the set.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kelvane_common::types
