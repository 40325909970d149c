/*
 * Tests FileSystemTransaction over real cache engines. TestCache offers the members that
 * mark_cache_clean reads (attribute and extended-attribute engines, expiry, a directory-entry
 * recorder and remove_inode). Directory-entry markings and inode removals append text to one
 * `calls` vector, so a case can compare both what the command marked and the order it marked in.
 * Most tests are tables of labelled cases; each case builds a fresh transaction and usually a
 * fresh TestCache. Together they cover the effects each command touches, per-inode attribute
 * replacement, the nonce rule for cleaning, drops after a discard, wire and log output, and format
 * text.
 */
#include "client/fs_transaction/transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "client/cache/cache.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

using namespace std::chrono_literals;
using cache::CacheStatus;
using cache::CacheValidity;
using cache::ExtendedAttributeEntry;
using cache::ExtendedAttributeName;
using cache::InodeMetadata;
using cache::InodePartition;
using kelvane_common::error::BrokenInvariant;

using AttributeEngine = cache::engine::CacheEngine<InodeIdV1, InodeMetadata>;
using XattrEngine = cache::engine::CacheEngine<InodePartition<ExtendedAttributeName>, ExtendedAttributeEntry>;

InodeIdV1 ino(std::uint64_t n) { return InodeIdV1(n); }
DirectoryEntryName name(const char* text) { return DirectoryEntryName::from_text(text); }
vfs::RequestNonce nonce(std::uint64_t n) { return {n}; }

// Records the directory-entry markings and removals made through it, in order.
struct RecordingDirents {
  // A pointer to TestCache's own vector, so the const mark_clean can append to it.
  std::vector<std::string>* calls;
  void mark_clean(vfs::RequestNonce n, InodeIdV1 directory, const DirectoryEntryName& entry) const {
    // Produces text such as "mark_clean(5, 1, n)": nonce value, directory id, entry bytes.
    calls->push_back(fmt::format("mark_clean({}, {}, {})", n.value, directory.value(), entry.bytes()));
  }
};

// The parts of the cache handle that transactions use, over real engines.
struct TestCache {
  // Appended to through const_cast in remove_inode, because mark_cache_clean only receives a const
  // cache.
  std::vector<std::string> calls;
  AttributeEngine attribute_cache = *cache::engine::CacheEngineBuilder::build_hash_map<InodeIdV1, InodeMetadata>(16);
  XattrEngine extended_attribute_cache =
      *cache::engine::CacheEngineBuilder::build_partitioned<ExtendedAttributeName, ExtendedAttributeEntry>(16);
  // The clean-entry lifetime that mark_cache_clean passes to CacheValidity::clean.
  kelvane_common::time::Duration expiry = 30s;
  RecordingDirents dirent_cache{&calls};

  // Records the call before removing, so tables see removals in call order next to the
  // directory-entry markings.
  void remove_inode(InodeIdV1 inode) const {
    const_cast<std::vector<std::string>&>(calls).push_back(fmt::format("remove_inode({})", inode.value()));
    (void)attribute_cache.remove(inode);
  }

  // Returns the entry's counted reference, which most tests hand straight to add_attributes.
  // `known` sets known_to_server, as a server answer would.
  InodeMetadataRef insert(InodeIdV1 inode, std::uint64_t size, CacheValidity validity, bool known = false) const {
    InodeMetadata metadata;
    metadata.attributes.inode_id = inode;
    metadata.attributes.size = size;
    metadata.validity = validity;
    metadata.known_to_server = known;
    // Dereferencing assumes the insert yields a reference.
    return *std::move(attribute_cache.try_insert(inode, metadata)).take_ref();
  }
};

vfs::InodeAttributes attributes(InodeIdV1 inode, std::uint64_t size, std::uint32_t nlink = 1) {
  vfs::InodeAttributes a;
  a.inode_id = inode;
  a.size = size;
  a.nlink = nlink;
  return a;
}

// Always renames inode 5 from "a" in old_parent to "b" in new_parent. A clobbered detail makes it
// a rename over an existing inode.
rename::RenameEntry rename_in(InodeIdV1 old_parent, InodeIdV1 new_parent,
                              std::optional<rename::ClobberedInodeDetails> clobbered = {}) {
  return {ino(5), vfs::InodeType::File, old_parent, name("a"), new_parent, name("b"), clobbered};
}

// A value makes a set. std::nullopt makes a removal, which WireFormsOfCommands shows converting to
// remove_extended_attribute. Both act on inode 7, name "user.k".
setxattr::SetExtendedAttribute setxattr_of(std::optional<std::string> value) {
  std::optional<kelvane_common::bytes::SharedBytes> bytes;
  if (value) {
    bytes = kelvane_common::bytes::SharedBytes::copy_from(std::as_bytes(std::span(value->data(), value->size())));
  }
  return {ino(7), vfs::InodeType::File, "user.k", bytes};
}

// For link and unlink the parent directory is weak while the child inode and the entry are strong.
// A rename within one directory lists inode 2 once; a rename across directories with a clobbered
// inode adds both parents and inode 6.
TEST(TransactionEffects, EachCommandTouchesWhatItChanges) {
  using E = TransactionEffect;
  struct Case {
    const char* label;
    FileSystemCommand command;
    TransactionEffects expected;
  };
  const std::vector<Case> cases = {
      {"link",
       link::LinkOperation{ino(1), name("n"), ino(9), true, vfs::InodeType::File},
       {E::weak_inode(ino(1)), E::strong_inode(ino(9)), E::strong_entry(ino(1), name("n"))}},
      {"unlink",
       unlink::UnlinkInode{ino(9), vfs::InodeType::File, ino(1), name("n"), true},
       {E::weak_inode(ino(1)), E::strong_inode(ino(9)), E::strong_entry(ino(1), name("n"))}},
      {"rename within one directory",
       rename_in(ino(2), ino(2)),
       {E::strong_inode(ino(2)), E::strong_inode(ino(5)), E::strong_entry(ino(2), name("a")),
        E::strong_entry(ino(2), name("b"))}},
      {"rename across with a clobbered inode",
       rename_in(ino(2), ino(3), rename::ClobberedInodeDetails{ino(6), vfs::InodeType::File, true}),
       {E::strong_inode(ino(2)), E::strong_inode(ino(3)), E::strong_inode(ino(5)), E::strong_inode(ino(6)),
        E::strong_entry(ino(2), name("a")), E::strong_entry(ino(3), name("b"))}},
      {"write", write::WriteFileData{ino(4), 10}, {E::strong_inode(ino(4))}},
      {"setxattr", setxattr_of("v"), {E::strong_inode(ino(7))}},
  };
  for (const auto& c : cases) {
    TransactionEffects effects;
    // Each case starts from an empty effects set, so only this command's effects are compared.
    c.command.add_transaction_effects(effects);
    EXPECT_EQ(effects, c.expected) << c.label;
  }
}

// Same inode twice: the authoritative add of size 10, then a plain add of size 20. The map keeps
// the second pair, and the authoritative mark from the first call remains.
TEST(FileSystemTransaction, AttributesKeepTheLastPairAndTheAuthoritativeMark) {
  TestCache cache;
  FileSystemTransaction tx = FileSystemTransaction::empty(nonce(1));
  tx.add_attributes_with_authoritative_size(cache.insert(ino(2), 0, CacheValidity::dirty(nonce(1))),
                                            attributes(ino(2), 10));
  // Adding again for inode 2 replaces the stored pair, and the replaced pair's reference is
  // released.
  tx.add_attributes(cache.insert(ino(2), 0, CacheValidity::dirty(nonce(1))), attributes(ino(2), 20));
  ASSERT_EQ(tx.set_attributes().size(), 1u);
  EXPECT_EQ(tx.set_attributes().at(ino(2)).attributes.size, 20u);
  EXPECT_TRUE(tx.authoritative_size_inodes().contains(ino(2)));
  // The replaced pair's reference was given back: one holder remains.
  EXPECT_EQ(cache.attribute_cache.entry_state(ino(2))->references, 1u);
}

// The constructor already set a command, so set_command must throw BrokenInvariant carrying the
// ENSURE message.
TEST(FileSystemTransaction, ASecondCommandIsABrokenInvariant) {
  FileSystemTransaction tx(nonce(1), write::WriteFileData{ino(2), 1});
  try {
    tx.set_command(write::WriteFileData{ino(2), 2});
    FAIL() << "second command accepted";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Command can only be set once per metadata transaction");
  }
}

// Transaction nonce 5. Dirty at 5 or at 3 is covered by the commit and becomes clean under the
// journal. Dirty at 6 is a newer local change and stays. never_expires carries no dirty nonce and
// stays. known_to_server is set in every case.
TEST(FileSystemTransaction, MarkCacheCleanHonoursNewerLocalChanges) {
  struct Case {
    const char* label;
    CacheValidity cached;
    bool expect_clean;
  };
  const std::vector<Case> cases = {
      {"dirty at the nonce", CacheValidity::dirty(nonce(5)), true},
      {"dirty before the nonce", CacheValidity::dirty(nonce(3)), true},
      {"dirty after the nonce", CacheValidity::dirty(nonce(6)), false},
      {"never expires", CacheValidity::never_expires(), false},
  };
  const vfs::JournalNonce journal{1, 42};
  for (const auto& c : cases) {
    TestCache cache;
    FileSystemTransaction tx = FileSystemTransaction::empty(nonce(5));
    tx.add_attributes(cache.insert(ino(2), 0, c.cached), attributes(ino(2), 0));
    tx.mark_cache_clean(cache, journal);
    // Looked up afresh from the engine, so the test reads the cached value rather than only the
    // transaction's reference.
    const auto ref = cache.attribute_cache.get(ino(2));
    const auto metadata = ref->read();
    EXPECT_TRUE(metadata->known_to_server) << c.label;
    if (c.expect_clean) {
      ASSERT_TRUE(metadata->validity.is_clean()) << c.label;
      EXPECT_EQ(metadata->validity.as_clean()->journal_nonce, journal) << c.label;
    } else {
      EXPECT_EQ(metadata->validity, c.cached) << c.label;
    }
  }
}

// Once marked clean, the transaction's scope ends and its reference is released. Inode 2 then
// shows up in the eviction order.
TEST(FileSystemTransaction, MarkedCleanEntryBecomesEvictableWhenDropped) {
  TestCache cache;
  {
    FileSystemTransaction tx = FileSystemTransaction::empty(nonce(5));
    tx.add_attributes(cache.insert(ino(2), 0, CacheValidity::dirty(nonce(5))), attributes(ino(2), 0));
    tx.mark_cache_clean(cache, {1, 1});
  }
  EXPECT_EQ(cache.attribute_cache.eviction_order(), std::vector<InodeIdV1>{ino(2)});
}

// A failed commit's discard can drop the value a commit on its way carries;
// a server answer cached in its place meanwhile may predate the commit.
TEST(FileSystemTransaction, MarkCacheCleanDropsWhatTookTheCarriedValuesPlace) {
  TestCache cache;
  FileSystemTransaction tx = FileSystemTransaction::empty(nonce(5));
  // The carried entry, size 7, is removed as a failed commit's discard would, and a clean,
  // server-known entry of size 0 takes its place.
  tx.add_attributes(cache.insert(ino(2), 7, CacheValidity::dirty(nonce(5))), attributes(ino(2), 7));
  (void)cache.attribute_cache.remove(ino(2));
  (void)cache.insert(ino(2), 0, CacheValidity::clean(30s, std::nullopt), true);
  // The cached value differs from the carried one and has no other holder, so it is evictable and
  // mark_cache_clean removes it.
  tx.mark_cache_clean(cache, {1, 1});
  EXPECT_FALSE(cache.attribute_cache.get(ino(2)).has_value());
}

// No attribute changes are added, so `calls` holds only the command's marking. Directory entries
// are marked before any remove_inode, and inodes are removed only for a last link, whether
// unlinked or clobbered.
TEST(FileSystemTransaction, CommandMarkingTable) {
  struct Case {
    const char* label;
    FileSystemCommand command;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"unlink of another link",
       unlink::UnlinkInode{ino(9), vfs::InodeType::File, ino(1), name("n"), false},
       {"mark_clean(5, 1, n)"}},
      {"unlink of the last link",
       unlink::UnlinkInode{ino(9), vfs::InodeType::File, ino(1), name("n"), true},
       {"mark_clean(5, 1, n)", "remove_inode(9)"}},
      {"rename", rename_in(ino(2), ino(3)), {"mark_clean(5, 2, a)", "mark_clean(5, 3, b)"}},
      {"rename over a last link",
       rename_in(ino(2), ino(3), rename::ClobberedInodeDetails{ino(6), vfs::InodeType::File, true}),
       {"mark_clean(5, 2, a)", "mark_clean(5, 3, b)", "remove_inode(6)"}},
      {"rename over another link",
       rename_in(ino(2), ino(3), rename::ClobberedInodeDetails{ino(6), vfs::InodeType::File, false}),
       {"mark_clean(5, 2, a)", "mark_clean(5, 3, b)"}},
      {"link", link::LinkOperation{ino(1), name("n"), ino(9), false, vfs::InodeType::File}, {"mark_clean(5, 1, n)"}},
  };
  for (const auto& c : cases) {
    TestCache cache;
    FileSystemTransaction tx(nonce(5), c.command);
    tx.mark_cache_clean(cache, {1, 1});
    EXPECT_EQ(cache.calls, c.expected) << c.label;
  }
}

// Attribute marking runs before the command's. The last-link unlink then removes inode 9, even
// though the transaction still holds its reference.
TEST(FileSystemTransaction, UnlinkOfTheLastLinkRemovesTheInodeAfterMarkingIt) {
  TestCache cache;
  FileSystemTransaction tx(nonce(5), unlink::UnlinkInode{ino(9), vfs::InodeType::File, ino(1), name("n"), true});
  tx.add_attributes(cache.insert(ino(9), 0, CacheValidity::dirty(nonce(5))), attributes(ino(9), 0, 0));
  tx.mark_cache_clean(cache, {1, 1});
  EXPECT_FALSE(cache.attribute_cache.get(ino(9)).has_value());
}

// Uses the full client cache. The same cache serves both cases, so remove_inode at the end of each
// pass clears inode 9 before the next insert.
TEST(FileSystemTransaction, MarkCacheCleanOnTheClientCache) {
  cache::Cache cache =
      *cache::CacheBuilder{}.build(InodeIdV1::ROOT, filesystem_status::FileSystemStatus::create().first);
  struct Case {
    const char* label;
    bool is_last_link;
  };
  for (const Case& c : {Case{"another link", false}, Case{"last link", true}}) {
    (void)cache.dirent_cache.insert(ino(1), name("n"), ino(9), CacheStatus::dirty(nonce(5)));
    auto ref = cache.insert_inode(ino(9), attributes(ino(9), 0, 0), CacheValidity::dirty(nonce(5)), false,
                                  vfs::InodeType::File, std::nullopt);
    FileSystemTransaction tx(nonce(5),
                             unlink::UnlinkInode{ino(9), vfs::InodeType::File, ino(1), name("n"), c.is_last_link});
    tx.add_attributes(std::move(*ref), attributes(ino(9), 0, 0));
    tx.mark_cache_clean(cache, {1, 1});
    auto entry = cache.dirent_cache.lookup(ino(1), name("n"));
    ASSERT_TRUE(entry.has_value()) << c.label;
    EXPECT_TRUE(entry->read()->validity().is_clean()) << c.label;
    EXPECT_EQ(cache.attribute_cache.get(ino(9)).has_value(), !c.is_last_link) << c.label;
    cache.remove_inode(ino(9));
  }
}

// Transaction nonce 5 on "user.k" of inode 7. Dirty at 5 becomes clean, dirty at 8 stays dirty,
// clean_overwrite is left alone, and an uncached attribute is not inserted by the marking.
TEST(FileSystemTransaction, SetExtendedAttributeCleansOnlyUpToItsNonce) {
  struct Case {
    const char* label;
    std::optional<CacheStatus> cached;  // none: not cached
    std::optional<CacheStatus> expected;
  };
  const std::vector<Case> cases = {
      {"dirty at the nonce", CacheStatus::dirty(nonce(5)), CacheStatus::clean()},
      {"dirty after the nonce", CacheStatus::dirty(nonce(8)), CacheStatus::dirty(nonce(8))},
      {"clean overwrite stays", CacheStatus::clean_overwrite(), CacheStatus::clean_overwrite()},
      {"not cached", std::nullopt, std::nullopt},
  };
  const InodePartition<ExtendedAttributeName> key{ino(7), ExtendedAttributeName("user.k")};
  for (const auto& c : cases) {
    TestCache cache;
    if (c.cached) {
      (void)cache.extended_attribute_cache.try_insert(key, ExtendedAttributeEntry{"user.k", "v", *c.cached});
    }
    FileSystemTransaction tx(nonce(5), setxattr_of("v"));
    tx.mark_cache_clean(cache, {1, 1});
    auto ref = cache.extended_attribute_cache.get(key);
    ASSERT_EQ(ref.has_value(), c.expected.has_value()) << c.label;
    if (ref) {
      EXPECT_EQ(ref->read()->status, *c.expected) << c.label;
    }
  }
}

// A write command makes both into_wire and mark_cache_clean throw BrokenInvariant.
TEST(FileSystemTransaction, WriteIsNeverConvertedNorMarked) {
  TestCache cache;
  FileSystemTransaction tx(nonce(1), write::WriteFileData{ino(2), 1});
  EXPECT_THROW((void)tx.into_wire(), BrokenInvariant);
  EXPECT_THROW(tx.mark_cache_clean(cache, {1, 1}), BrokenInvariant);
}

// rename_in moves inode 5, and the clobbered inode is also 5, so conversion throws with the given
// message.
TEST(FileSystemTransaction, RenameOverItselfIsABrokenInvariant) {
  FileSystemTransaction tx(nonce(1),
                           rename_in(ino(2), ino(3), rename::ClobberedInodeDetails{ino(5), vfs::InodeType::File, true}));
  try {
    (void)tx.into_wire();
    FAIL() << "converted";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Attempted to rename an inode over itself, this should not be possible");
  }
}

// Transaction nonce 3 carries size 4096 while the cache holds 8192, dirty at nonce 4. Without the
// authoritative mark the wire gets 8192 and one warning. With it the wire keeps 4096 and logs no
// warning. The debug line is checked in both cases.
TEST(FileSystemTransaction, SizeRuleSendsTheLiveSizeOfNonAuthoritativeInodes) {
  struct Case {
    const char* label;
    bool authoritative;
    std::uint64_t wire_size;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"stale size replaced", false, 8192, 1},
      {"authoritative kept", true, 4096, 0},
  };
  for (const auto& c : cases) {
    TestCache cache;
    FileSystemTransaction tx = FileSystemTransaction::empty(nonce(3));
    auto ref = cache.insert(ino(2), 8192, CacheValidity::dirty(nonce(4)));
    if (c.authoritative) {
      tx.add_attributes_with_authoritative_size(std::move(ref), attributes(ino(2), 4096, 1));
    } else {
      tx.add_attributes(std::move(ref), attributes(ino(2), 4096, 1));
    }
    // Created before into_wire so that the warning and debug lines it logs are captured.
    kelvane_common::log::Capture capture;
    auto command = tx.into_wire();
    ASSERT_TRUE(command.has_value()) << c.label;
    ASSERT_EQ(command->set_attributes_size(), 1) << c.label;
    EXPECT_EQ(command->set_attributes(0).attributes().size(), c.wire_size) << c.label;
    EXPECT_EQ(capture.count_containing("overriding stale size"), c.warnings) << c.label;
    if (c.warnings) {
      EXPECT_TRUE(capture.contains(
          "into_wire: inode=InodeId(0x2), nonce=RequestNonce(3), overriding stale size 4096 with live size 8192"));
    }
    EXPECT_TRUE(capture.contains(fmt::format(
        "into_wire: inode=InodeId(0x2), attrs_size={}, nlink=1, nonce=RequestNonce(3), has_command=false, "
        "size_authoritative={}",
        c.wire_size, c.authoritative)))
        << c.label;
  }
}

// With no command and no attributes, the wire command has no command case and no set_attributes
// entries.
TEST(FileSystemTransaction, EmptyTransactionConvertsToNothing) {
  FileSystemTransaction tx = FileSystemTransaction::empty(nonce(1));
  auto command = tx.into_wire();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->command_case(), wire::UnconditionalCommand::COMMAND_NOT_SET);
  EXPECT_EQ(command->set_attributes_size(), 0);
  EXPECT_EQ(tx.format(), "Transaction(Empty, set_attr=[])");
}

// Inode 31 is added before inode 2, yet every text lists 0x2 first, following the map's ordering.
TEST(FileSystemTransaction, FormatTexts) {
  TestCache cache;
  struct Case {
    FileSystemCommand command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {unlink::UnlinkInode{ino(9), vfs::InodeType::File, ino(1), name("n"), true},
       R"(Transaction(Unlink(InodeId(0x1)/DirectoryEntryName("n") [InodeId(0x9)]), set_attr=[InodeId(0x2), InodeId(0x1f)]))"},
      {rename_in(ino(2), ino(3)),
       R"(Transaction(Rename(InodeId(0x2)/DirectoryEntryName("a") -> InodeId(0x3)/DirectoryEntryName("b")), set_attr=[InodeId(0x2), InodeId(0x1f)]))"},
      {link::LinkOperation{ino(1), name("n"), ino(9), true, vfs::InodeType::File},
       R"(Transaction(Link(InodeId(0x9) -> InodeId(0x1)/DirectoryEntryName("n")), set_attr=[InodeId(0x2), InodeId(0x1f)]))"},
      {write::WriteFileData{ino(4), 4096},
       "Transaction(Write(InodeId(0x4), length=4096), set_attr=[InodeId(0x2), InodeId(0x1f)])"},
      {setxattr::SetExtendedAttribute{ino(7), vfs::InodeType::File, "ab", std::nullopt},
       "Transaction(SetExtendedAttribute(InodeId(0x7), name=[97, 98]), set_attr=[InodeId(0x2), InodeId(0x1f)])"},
  };
  for (const auto& c : cases) {
    FileSystemTransaction tx(nonce(1), c.command);
    tx.add_attributes(cache.insert(ino(31), 0, CacheValidity::dirty(nonce(1))), attributes(ino(31), 0));
    tx.add_attributes(cache.insert(ino(2), 0, CacheValidity::dirty(nonce(1))), attributes(ino(2), 0));
    EXPECT_EQ(tx.format(), c.expected);
  }
}

// Each case checks the protobuf short debug string and one trace line that the conversion logs.
// The "rename over" case checks only the clobbered part of its trace.
TEST(FileSystemTransaction, WireFormsOfCommands) {
  struct Case {
    const char* label;
    FileSystemCommand command;
    std::string expected;  // the command's text format
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"link", link::LinkOperation{ino(1), name("n"), ino(9), true, vfs::InodeType::Directory},
       "link_inode { inode_id: 9 parent_location { inode_id: 1 } name: \"n\" is_create: true inode_type: Directory }",
       R"(Converting LinkInode command for inode_id=InodeId(0x9), parent_id=InodeId(0x1), name=DirectoryEntryName("n"), inode_type=Directory)"},
      {"unlink", unlink::UnlinkInode{ino(9), vfs::InodeType::File, ino(1), name("n"), false},
       "unlink_inode { inode_location { inode_id: 9 } inode_type: File parent_location { inode_id: 1 } name: \"n\" "
       "is_last_link: false }",
       R"(Converting UnlinkInode command for parent_id=InodeId(0x1), inode_id=InodeId(0x9), name=DirectoryEntryName("n"))"},
      {"rename", rename_in(ino(2), ino(3)),
       "rename_inode { inode_location { inode_id: 5 } inode_type: File old_parent_location { inode_id: 2 } old_name: "
       "\"a\" new_parent_location { inode_id: 3 } new_name: \"b\" rename_flags: 0 }",
       R"(Converting Rename command for old_parent_id=InodeId(0x2), old_name=DirectoryEntryName("a"), new_parent_id=InodeId(0x3), new_name=DirectoryEntryName("b"), child_inode_id=InodeId(0x5), child_inode_type=File, clobbered=None)"},
      {"rename over", rename_in(ino(2), ino(3), rename::ClobberedInodeDetails{ino(6), vfs::InodeType::File, true}),
       "rename_inode { inode_location { inode_id: 5 } inode_type: File old_parent_location { inode_id: 2 } old_name: "
       "\"a\" new_parent_location { inode_id: 3 } new_name: \"b\" clobbered_location { inode_id: 6 } "
       "clobbered_inode_type: File clobbered_is_final_link: true rename_flags: 0 }",
       "clobbered=Some(ClobberedInodeDetails { inode_id: InodeId(0x6), inode_type: File, is_final_link: true })"},
      {"set xattr", setxattr_of("xyz"),
       "set_extended_attribute { inode_location { inode_id: 7 } attribute { name: \"user.k\" value: \"xyz\" } "
       "attribute_mode: 0 }",
       "Converting SetExtendedAttribute command for inode_id=InodeId(0x7), name=user.k, value_len=3"},
      {"remove xattr", setxattr_of(std::nullopt),
       "remove_extended_attribute { inode_location { inode_id: 7 } name: \"user.k\" attribute_mode: 0 }",
       R"(Converting RemoveExtendedAttribute command for inode_id=InodeId(0x7), name="user.k")"},
  };
  for (const auto& c : cases) {
    FileSystemTransaction tx(nonce(1), c.command);
    kelvane_common::log::Capture capture;
    auto command = tx.into_wire();
    ASSERT_TRUE(command.has_value()) << c.label;
    EXPECT_EQ(command->ShortDebugString(), c.expected) << c.label;
    EXPECT_TRUE(capture.contains(c.trace)) << c.label;
  }
}

// A write contributes no extended attributes. For the same name "user.k", a later removal replaces
// an earlier set, leaving one entry whose value is empty.
TEST(FileSystemCommand, ExtendedAttributesComeOnlyFromSetExtendedAttribute) {
  ExtendedAttributes attributes;
  FileSystemCommand(write::WriteFileData{ino(7), 1}).add_extended_attributes(attributes);
  EXPECT_TRUE(attributes.empty());
  FileSystemCommand(setxattr_of("one")).add_extended_attributes(attributes);
  FileSystemCommand(setxattr_of(std::nullopt)).add_extended_attributes(attributes);
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_FALSE(attributes.at("user.k").second.has_value());
}

}  // namespace
}  // namespace tamsel_client::operations
