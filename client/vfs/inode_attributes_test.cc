/*
 * Tests InodeAttributes in four groups: the wire round trip, including out-of-range values a
 * server might send; the link bookkeeping of add_link and remove_link; building the attributes of
 * a new inode; and the debug text. The link and creation tests run tables of cases. Each case
 * starts from a fresh value and checks either the new state or, for a refusal, the exact error
 * text and that nothing changed. Tests that depend on the current time install a fake clock so
 * Timestamp::now() is fixed.
 */
#include "client/vfs/inode_attributes.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/log/log.h"

namespace tamsel_client::vfs {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;

// A wire message with every field set to something other than its default.
wire::InodeAttributes full_wire() {
  // Every field differs from its default, so a dropped or misread field shows up in the round
  // trip.
  wire::InodeAttributes w;
  w.set_inode_id(0x2a);
  w.set_inode_type(wire::Symlink);
  w.set_size(3);
  w.set_ctime(100);
  w.set_ctime_nanos(1);
  // Negative seconds and both int64 extremes check that times keep any seconds count.
  w.set_mtime(-1);
  w.set_mtime_nanos(500'000'000);
  w.set_atime(std::numeric_limits<std::int64_t>::max());
  w.set_atime_nanos(999'999'999);
  w.set_btime(std::numeric_limits<std::int64_t>::min());
  w.set_btime_nanos(0);
  w.set_uid(70000);
  // The largest uint32, to show the group id is not cut to a smaller width.
  w.set_gid(4294967295u);
  w.set_mode(0100755);
  w.set_nlink(2);
  w.set_link_target("abc");
  // rdev 0 is set explicitly, so the round trip must keep presence rather than just a value.
  w.set_rdev(0);
  auto* b = w.add_backpointers();
  b->set_parent_id(1);
  b->set_name("one");
  b = w.add_backpointers();
  b->set_parent_id(7);
  // A name with an invalid UTF-8 byte must survive as raw bytes.
  b->set_name(std::string("t\xffo", 3));
  auto* x = w.add_inlined_xattrs();
  x->set_name("user.a");
  // A value that starts with NUL, so it must be kept with its explicit length.
  x->set_value(std::string("\0v", 2));
  x = w.add_inlined_xattrs();
  // An xattr with no value, to tell an unset value from an empty one.
  x->set_name("user.none");
  // Set to the one value to_wire writes, so the serialized round trip can match byte for byte.
  w.set_semantics(wire::ExclusivelyOwned);
  // Non-default values for both enums, expected to read back as Server and Prohibited.
  w.set_owner_mode(wire::Server);
  w.set_subdirectory_delegations(wire::Prohibited);
  return w;
}

TEST(InodeAttributesWire, ReadsEveryFieldAndWritesItBackUnchanged) {
  const wire::InodeAttributes w = full_wire();
  InodeAttributes a = InodeAttributes::from_wire(w);
  EXPECT_EQ(a.inode_id, InodeIdV1(0x2a));
  EXPECT_EQ(a.inode_type, InodeType::Symlink);
  EXPECT_EQ(a.size, 3u);
  // All 32 bits of the owner, group and mode survive.
  EXPECT_EQ(a.uid, 70000u);
  EXPECT_EQ(a.gid, 4294967295u);
  EXPECT_EQ(a.mode, 0100755u);
  EXPECT_EQ(a.rdev, std::optional<std::uint64_t>(0));
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_EQ(time_to_int(a.ctime), std::make_pair(std::int64_t{100}, 1u));
  EXPECT_EQ(time_to_int(a.mtime), std::make_pair(std::int64_t{-1}, 500'000'000u));
  EXPECT_EQ(a.symlink_target, std::optional<std::string>("abc"));
  ASSERT_EQ(a.backpointers.size(), 2u);
  EXPECT_EQ(a.backpointers[1], (InodeBackpointer{InodeIdV1(7), std::string("t\xffo", 3)}));
  ASSERT_EQ(a.inlined_xattrs.size(), 2u);
  EXPECT_EQ(a.inlined_xattrs[0], (InlinedXattr{"user.a", std::string("\0v", 2)}));
  EXPECT_EQ(a.inlined_xattrs[1], (InlinedXattr{"user.none", std::nullopt}));
  EXPECT_EQ(a.owner_mode, OwnerMode::Server);
  EXPECT_EQ(a.subdirectory_delegations, SubdirectoryDelegations::Prohibited);

  wire::InodeAttributes back = a.to_wire();
  // Comparing serialized bytes catches any field lost or changed on the way through the client
  // form.
  EXPECT_EQ(back.SerializeAsString(), w.SerializeAsString());
  // The moving forms give the same result.
  EXPECT_EQ(InodeAttributes::from_wire(wire::InodeAttributes(w)), a);
  EXPECT_EQ(InodeAttributes(a).to_wire().SerializeAsString(), w.SerializeAsString());
}

TEST(InodeAttributesWire, OutOfRangeServerValuesReadSafely) {
  struct Case {
    const char* what;
    void (*set)(wire::InodeAttributes&);
    void (*check)(const InodeAttributes&, const wire::InodeAttributes&);
  } cases[] = {
      {"unknown inode type", [](wire::InodeAttributes& w) { w.set_inode_type(static_cast<wire::InodeType>(9)); },
       [](const InodeAttributes& a, const wire::InodeAttributes& back) {
         EXPECT_EQ(a.inode_type, InodeType::File);
         EXPECT_EQ(back.inode_type(), wire::File);
       }},
      {"owner mode 2", [](wire::InodeAttributes& w) { w.set_owner_mode(static_cast<wire::OwnerMode>(2)); },
       [](const InodeAttributes& a, const wire::InodeAttributes& back) {
         EXPECT_EQ(a.owner_mode, OwnerMode::Normal);
         EXPECT_EQ(back.owner_mode(), wire::Normal);
       }},
      {"delegation policy 7",
       [](wire::InodeAttributes& w) {
         w.set_subdirectory_delegations(static_cast<wire::SubdirectoryDelegations>(7));
       },
       [](const InodeAttributes& a, const wire::InodeAttributes&) {
         EXPECT_EQ(a.subdirectory_delegations, SubdirectoryDelegations::Allowed);
       }},
      {"nanoseconds above a second",
       [](wire::InodeAttributes& w) {
         // Nanoseconds of one and a half seconds and of UINT32_MAX both clamp to 999,999,999, and
         // the clamped value is what gets written back.
         w.set_mtime_nanos(1'500'000'000);
         w.set_ctime_nanos(std::numeric_limits<std::uint32_t>::max());
       },
       [](const InodeAttributes& a, const wire::InodeAttributes& back) {
         EXPECT_EQ(a.mtime.nanos(), 999'999'999u);
         EXPECT_EQ(a.ctime.nanos(), 999'999'999u);
         EXPECT_EQ(back.mtime_nanos(), 999'999'999u);
       }},
      {"shared semantics", [](wire::InodeAttributes& w) { w.set_semantics(wire::FullyShared); },
       [](const InodeAttributes&, const wire::InodeAttributes& back) {
         EXPECT_EQ(back.semantics(), wire::ExclusivelyOwned);
       }},
      {"no rdev, no target", [](wire::InodeAttributes& w) { w.clear_rdev(); w.clear_link_target(); },
       [](const InodeAttributes& a, const wire::InodeAttributes& back) {
         EXPECT_EQ(a.rdev, std::nullopt);
         EXPECT_EQ(a.symlink_target, std::nullopt);
         EXPECT_FALSE(back.has_rdev());
         EXPECT_FALSE(back.has_link_target());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh full message, so changes do not leak from one case into the
    // next.
    wire::InodeAttributes w = full_wire();
    c.set(w);
    InodeAttributes a = InodeAttributes::from_wire(w);
    // The const form of to_wire is used, so `a` is still intact when the check reads it.
    c.check(a, a.to_wire());
  }
}

// Values on both sides of 65535 and up to UINT32_MAX, so a cut to 16 bits would show: 65541 would
// come out as 5.
TEST(InodeAttributesWire, ClientIdsGoOutWhole) {
  for (std::uint32_t id : {0u, 5u, 65535u, 65541u, 70000u, 4294967295u}) {
    InodeAttributes a;
    a.uid = id;
    a.gid = id;
    a.mode = id;
    wire::InodeAttributes w = a.to_wire();
    EXPECT_EQ(w.uid(), id);
    EXPECT_EQ(w.gid(), id);
    EXPECT_EQ(w.mode(), id);
  }
}

// The fixed inode id 0x10 lets the expected error texts name InodeId(0x10).
InodeAttributes inode(InodeType type, std::uint32_t nlink) {
  InodeAttributes a;
  a.inode_id = InodeIdV1(0x10);
  a.inode_type = type;
  a.nlink = nlink;
  return a;
}

TEST(InodeAttributesLinks, AddLink) {
  const auto when = Timestamp::from_parts(1234, 5);
  // One row per starting state; an empty `after` means the call must be refused with `error`.
  struct Case {
    InodeType type;
    std::uint32_t before;
    std::optional<std::uint32_t> after;  // none: refused
    std::string_view error;
  } cases[] = {
      {InodeType::File, 0, 1, ""},
      {InodeType::File, 1, 2, ""},
      {InodeType::Symlink, 7, 8, ""},
      {InodeType::Directory, 0, 2, ""},
      {InodeType::Directory, 2, std::nullopt,
       R"(ServerError("directory InodeId(0x10) has nlink=2, cannot add link further"))"},
      {InodeType::Directory, 1, std::nullopt,
       R"(ServerError("directory InodeId(0x10) has nlink=1, cannot add link further"))"},
      {InodeType::File, 4294967295u, std::nullopt,
       R"(ServerError("inode InodeId(0x10) has nlink=4294967295, cannot add link further"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} nlink={}", debug_text(c.type), c.before));
    InodeAttributes a = inode(c.type, c.before);
    // A prior back-pointer shows that the new one is appended after it.
    a.backpointers.push_back({InodeIdV1(1), "old"});
    // A snapshot used to prove that a refused call changes nothing at all.
    const InodeAttributes original = a;
    // An explicit time, so ctime can be compared exactly.
    auto result = a.add_link(InodeIdV1(3), DirectoryEntryName::from_text("new"), when);
    if (c.after) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(a.nlink, *c.after);
      EXPECT_EQ(a.ctime, when);
      EXPECT_EQ(a.backpointers,
                (std::vector<InodeBackpointer>{{InodeIdV1(1), "old"}, {InodeIdV1(3), "new"}}));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().debug_text(), c.error);
      EXPECT_EQ(a, original);
    }
  }
}

TEST(InodeAttributesLinks, AddLinkWithoutTimeTakesNow) {
  // The fake clock is advanced so now() differs from a default Timestamp, and it stays put so the
  // comparison after the call is exact.
  kelvane_common::time::ScopedFakeClock clock;
  clock->advance(std::chrono::seconds(3));
  InodeAttributes a = inode(InodeType::File, 1);
  ASSERT_TRUE(a.add_link(InodeIdV1(1), DirectoryEntryName::from_text("x")).has_value());
  EXPECT_EQ(a.ctime, Timestamp::now());
}

TEST(InodeAttributesLinks, RemoveLink) {
  // Negative seconds, to show the given time is stored as it is.
  const auto when = Timestamp::from_parts(-5, 1);
  // Rows as in AddLink, plus the expected start of the error log line. A directory at nlink 0 hits
  // the zero-count check first and gets the inode message.
  struct Case {
    InodeType type;
    std::uint32_t before;
    std::optional<std::uint32_t> after;  // none: refused
    std::string_view error;
    std::string_view logged;
  } cases[] = {
      {InodeType::File, 1, 0, "", ""},
      {InodeType::File, 3, 2, "", ""},
      {InodeType::Directory, 2, 0, "", ""},
      {InodeType::Directory, 1, 0, "", ""},
      {InodeType::Directory, 3, std::nullopt,
       R"(ServerError("directory InodeId(0x10) has nlink=3, cannot unlink further"))",
       "Attempted to remove link with nlink=3 for directory InodeId(0x10) from parent InodeId(0x1) with name "
       "[110, 255], file system inconsistency detected (attributes: InodeAttributes { inode_id: InodeId(0x10), "
       "inode_type: Directory,"},
      {InodeType::File, 0, std::nullopt, R"(ServerError("inode InodeId(0x10) has nlink=0, cannot unlink further"))",
       "Attempted to remove link with nlink=0 for inode InodeId(0x10) from parent InodeId(0x1) with name "
       "[110, 255], file system inconsistency detected (attributes: InodeAttributes { inode_id: InodeId(0x10), "
       "inode_type: File,"},
      {InodeType::Directory, 0, std::nullopt,
       R"(ServerError("inode InodeId(0x10) has nlink=0, cannot unlink further"))",
       "Attempted to remove link with nlink=0 for inode InodeId(0x10)"},
  };
  // A name with an invalid byte; the log prints it as a byte list.
  const std::string name("n\xff", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} nlink={}", debug_text(c.type), c.before));
    // A fresh capture for each case, so each case sees only its own log records.
    kelvane_common::log::Capture capture;
    InodeAttributes a = inode(c.type, c.before);
    // (1, name) appears twice, plus near misses that differ only in parent or only in name, to
    // check exact matching and the order of what remains.
    a.backpointers = {{InodeIdV1(1), name}, {InodeIdV1(2), name}, {InodeIdV1(1), "other"}, {InodeIdV1(1), name}};
    const InodeAttributes original = a;
    auto result = a.remove_link(InodeIdV1(1), DirectoryEntryName(name), when);
    if (c.after) {
      ASSERT_TRUE(result.has_value());
      // The result is true exactly when the count reached 0.
      EXPECT_EQ(*result, *c.after == 0);
      EXPECT_EQ(a.nlink, *c.after);
      EXPECT_EQ(a.ctime, when);
      // Both copies of (1, name) go; the rest keep their order.
      EXPECT_EQ(a.backpointers, (std::vector<InodeBackpointer>{{InodeIdV1(2), name}, {InodeIdV1(1), "other"}}));
      EXPECT_TRUE(capture.records().empty());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().debug_text(), c.error);
      EXPECT_EQ(a, original);
      auto records = capture.records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, kelvane_common::log::Level::Error);
      EXPECT_EQ(records[0].target, "tamsel_client::vfs");
      // rfind at position 0 checks that the message starts with the expected prefix, because the
      // full attribute dump is long.
      EXPECT_EQ(records[0].message.rfind(c.logged, 0), 0u) << records[0].message;
    }
  }
}

// The count drops even when no back-pointer matches, and the unmatched back-pointer stays.
TEST(InodeAttributesLinks, RemovingAnUnknownLinkStillLowersTheCount) {
  InodeAttributes a = inode(InodeType::File, 2);
  a.backpointers = {{InodeIdV1(1), "a"}};
  // A default Timestamp is passed as the time, so no clock is involved.
  auto result = a.remove_link(InodeIdV1(1), DirectoryEntryName::from_text("b"), Timestamp());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(a.nlink, 1u);
  EXPECT_EQ(a.backpointers.size(), 1u);
}

TEST(InodeAttributesCreate, ToAttributes) {
  kelvane_common::time::ScopedFakeClock clock;
  // 1.5 s gives a nonzero now() with a fractional second, and the fake clock does not move during
  // the loop.
  clock->advance(std::chrono::milliseconds(1500));
  const Timestamp now = Timestamp::now();
  // Builds params with gid one above uid, so a swap of uid and gid would be caught.
  auto params = [](InodeType type, std::uint32_t uid, std::uint32_t mode, std::optional<std::uint64_t> rdev,
                   std::optional<std::string> target) {
    CreateInodeParams p;
    p.inode_type = type;
    p.uid = uid;
    p.gid = uid + 1;
    p.mode = mode;
    p.rdev = rdev;
    p.symlink_target = std::move(target);
    return p;
  };
  // Expected size and nlink for each case: a symlink with and without a target, a directory, a
  // file with mode 04755, and a device with rdev.
  struct Case {
    CreateInodeParams params;
    std::uint64_t size;
    std::uint32_t nlink;
  } cases[] = {
      {params(InodeType::Symlink, 0, 0777, std::nullopt, "abc"), 3, 1},
      {params(InodeType::Symlink, 0, 0777, std::nullopt, std::nullopt), 0, 1},
      {params(InodeType::Directory, 5, 0755, std::nullopt, std::nullopt), 4096, 2},
      {params(InodeType::File, 70000, 04755, std::nullopt, std::nullopt), 0, 1},
      {params(InodeType::CharacterDevice, 0, 0600, 0x0501, std::nullopt), 0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(debug_text(c.params.inode_type));
    // to_attributes consumes its params, so a copy is moved in and c.params stays intact for the
    // comparisons.
    CreateInodeParams copy = c.params;
    InodeAttributes a = std::move(copy).to_attributes(InodeIdV1(9), DirectoryEntryName::from_text("n"));
    EXPECT_EQ(a.inode_id, InodeIdV1(0));
    EXPECT_EQ(a.inode_type, c.params.inode_type);
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.nlink, c.nlink);
    EXPECT_EQ(a.uid, c.params.uid);
    EXPECT_EQ(a.gid, c.params.gid);
    EXPECT_EQ(a.mode, c.params.mode);
    EXPECT_EQ(a.rdev, c.params.rdev);
    EXPECT_EQ(a.symlink_target, c.params.symlink_target);
    // All four times equal the single now() reading, because the fake clock is frozen.
    for (const Timestamp& t : {a.ctime, a.atime, a.mtime, a.btime}) EXPECT_EQ(t, now);
    EXPECT_EQ(a.backpointers, (std::vector<InodeBackpointer>{{InodeIdV1(9), "n"}}));
    EXPECT_TRUE(a.inlined_xattrs.empty());
    EXPECT_EQ(a.owner_mode, OwnerMode::Normal);
    EXPECT_EQ(a.subdirectory_delegations, SubdirectoryDelegations::Allowed);
  }
}

// Pins the exact debug text of the full message and of a default value.
TEST(InodeAttributesDebug, FullAndEmptyForms) {
  InodeAttributes a = InodeAttributes::from_wire(full_wire());
  // mode prints in decimal, so 0100755 shows as 33261. The invalid name byte appears as the
  // replacement character, while xattr names and values show as byte lists.
  EXPECT_EQ(a.debug_text(),
            "InodeAttributes { inode_id: InodeId(0x2a), inode_type: Symlink, size: 3, uid: 70000, gid: 4294967295, "
            "mode: 33261, rdev: Some(0), nlink: 2, ctime: SystemTime { tv_sec: 100, tv_nsec: 1 }, atime: SystemTime "
            "{ tv_sec: 9223372036854775807, tv_nsec: 999999999 }, mtime: SystemTime { tv_sec: -1, tv_nsec: "
            "500000000 }, btime: SystemTime { tv_sec: -9223372036854775808, tv_nsec: 0 }, symlink_target: "
            "Some(\"abc\"), backpointers: [InodeBackpointer { parent_inode_id: InodeId(0x1), entry_name: \"one\" }, "
            "InodeBackpointer { parent_inode_id: InodeId(0x7), entry_name: \"t\xEF\xBF\xBDo\" }], inlined_xattrs: "
            "[([117, 115, 101, 114, 46, 97], Some([0, 118])), ([117, 115, 101, 114, 46, 110, 111, 110, 101], None)], "
            "owner_mode: Server, subdirectory_delegations: Prohibited }");
  // The fmt formatter for InodeAttributes produces the same text as debug_text.
  EXPECT_EQ(fmt::format("{}", a), a.debug_text());

  InodeAttributes empty;
  // A quote and a newline in the target show that quoted() escapes both of them.
  empty.symlink_target = "q\"\n";
  EXPECT_EQ(empty.debug_text(),
            "InodeAttributes { inode_id: InodeId(0x0), inode_type: File, size: 0, uid: 0, gid: 0, mode: 0, rdev: "
            "None, nlink: 0, ctime: SystemTime { tv_sec: 0, tv_nsec: 0 }, atime: SystemTime { tv_sec: 0, tv_nsec: 0 "
            "}, mtime: SystemTime { tv_sec: 0, tv_nsec: 0 }, btime: SystemTime { tv_sec: 0, tv_nsec: 0 }, "
            "symlink_target: Some(\"q\\\"\\n\"), backpointers: [], inlined_xattrs: [], owner_mode: Normal, "
            "subdirectory_delegations: Allowed }");
}

}  // namespace
}  // namespace tamsel_client::vfs
