/*
 * Tests LockSet against real attribute and directory-entry caches. A fixture inserts cache
 * entries, maps operation lock names to the references it holds, and hands LockSet a chooser that
 * records each name it is asked for. The tests check that locks are taken in key order whatever
 * the request order, that attribute locks come before entry locks, and that a repeated key is
 * locked once and shared. They also check that leaving scope or calling release unlocks while
 * keeping the writes, and that each broken invariant reports its text and leaves an earlier lock
 * released and not poisoned.
 */
#include "client/locker/lock_set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/error/broken_invariant.h"

namespace tamsel_client::locker {
namespace {

using cache::InodeMetadata;
using kelvane_common::error::BrokenInvariant;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;

using AttributeEngine = cache::engine::CacheEngine<InodeIdV1, InodeMetadata>;

// Attribute-cache entries an operation holds references to, and a chooser
// that takes the lock of a name by the reference the name stands for,
// recording the names it is called with.
struct Fixture {
  AttributeEngine engine = *cache::engine::CacheEngineBuilder::build_hash_map<InodeIdV1, InodeMetadata>(16);
  cache::directory::DirectoryEntryCache entries =
      *cache::directory::DirectoryEntryCache::create(16, std::chrono::seconds(30));
  // std::less<> lets the chooser look names up by string_view. An entry holding nullopt stands for
  // an absent cache entry, which the chooser turns into an Empty value.
  std::map<std::string, std::optional<InodeMetadataRef>, std::less<>> refs;
  std::map<std::string, DirectoryEntryRef, std::less<>> entry_refs;
  // Holds the names in the order the chooser was called, which is the acquisition order.
  std::vector<std::string> chosen;

  InodeMetadataRef insert(std::uint64_t id) const {
    InodeMetadata metadata;
    metadata.attributes.inode_id = InodeIdV1(id);
    // take_ref gives the reference an operation would hold; tests keep clones of it to inspect
    // lock state from outside the set.
    return *std::move(engine.try_insert(InodeIdV1(id), metadata)).take_ref();
  }
  DirectoryEntryRef insert_entry(std::uint64_t parent, const char* name, std::uint64_t id) const {
    return *entries
                .insert(InodeIdV1(parent), DirectoryEntryName::from_text(name), InodeIdV1(id),
                        cache::CacheStatus::clean())
                .take_ref();
  }

  LockSet::Chooser chooser() {
    // The key is ignored and the name alone picks the reference; entry names are looked up before
    // attribute names.
    return [this](std::string_view name, const LockId&) {
      chosen.emplace_back(name);
      if (auto entry = entry_refs.find(name); entry != entry_refs.end()) {
        return LockValue::from_directory_entry(entry->second);
      }
      auto ref = refs.find(name);
      // Raises the broken invariant that the unknown-name case expects, so ref is dereferenced
      // only for a name that is present.
      if (ref == refs.end()) unknown_lock_name();
      return LockValue::from_optional_metadata(ref->second);
    };
  }
};

// Reads lock state from a reference's debug text, which the tests expect to contain <locked> while
// a write guard is held.
template <typename Ref>
bool is_locked(const Ref& ref) { return ref.debug_text().find("<locked>") != std::string::npos; }

LockId inode(std::uint64_t id) { return LockId::inode(InodeIdV1(id)); }
LockId entry(std::uint64_t parent, const char* name) {
  return LockId::directory_entry(InodeIdV1(parent), DirectoryEntryName::from_text(name));
}

// Returns the message of a BrokenInvariant thrown by action, or a fixed text when nothing is
// thrown, so a failure that never happens shows up as a mismatch.
template <typename F>
std::string broken_invariant_text(F&& action) {
  try {
    action();
  } catch (const BrokenInvariant& e) {
    return e.what();
  }
  return "no broken invariant";
}

TEST(LockSet, LocksInKeyOrderWhateverTheRequestOrder) {
  Fixture f;
  auto parent = f.insert(7);
  auto child = f.insert(3);
  f.refs.emplace("parent_attributes", parent.clone());
  f.refs.emplace("child_attributes", child.clone());
  f.refs.emplace("source_attributes", f.insert(0x10));
  {
    // Sorted, the requests become inode 3, inode 7, inode 0x10 and then the two Nothing names, so
    // the chooser is asked for child, parent and source in that order.
    auto set = LockSet::acquire({{"source_attributes", inode(0x10)},
                                 {"maybe_destination_inode_metadata", LockId::nothing()},
                                 {"parent_attributes", inode(7)},
                                 {"maybe_new_parent_attributes", LockId::nothing()},
                                 {"child_attributes", inode(3)}},
                                f.chooser());
    EXPECT_EQ(f.chosen, (std::vector<std::string>{"child_attributes", "parent_attributes", "source_attributes"}));
    // The count is three because the two Nothing keys hold nothing.
    EXPECT_EQ(set.held_count(), 3u);
    EXPECT_TRUE(is_locked(parent));
    EXPECT_TRUE(is_locked(child));
    // This write goes into the cache entry through the guard and is read back after the set has
    // been dropped.
    set.inode_metadata("parent_attributes")->attributes.nlink = 3;
    // Nothing keys take no lock and reach nothing.
    EXPECT_EQ(set.optional_inode_metadata("maybe_new_parent_attributes"), nullptr);
    EXPECT_EQ(set.optional_inode_metadata("maybe_destination_inode_metadata"), nullptr);
    EXPECT_NE(set.optional_inode_metadata("child_attributes"), nullptr);
    // The debug text starts with child_attributes, whose inode id 3 is the lowest and so is taken
    // first.
    EXPECT_EQ(set.debug_text().find("LockSet { child_attributes: InodeMetadata("), 0u) << set.debug_text();
  }
  // Leaving the scope destroyed the set, which released both guards.
  EXPECT_FALSE(is_locked(parent));
  EXPECT_FALSE(is_locked(child));
  EXPECT_EQ(parent.read()->attributes.nlink, 3u);
}

// A rename across directories: attribute locks by inode id first, then the
// directory entries by parent and name.
TEST(LockSet, MixedKeysAttributesBeforeEntries) {
  Fixture f;
  f.refs.emplace("parent_attributes", f.insert(9));
  f.refs.emplace("maybe_new_parent_attributes", f.insert(4));
  f.refs.emplace("source_attributes", f.insert(12));
  f.entry_refs.emplace("source_inode_entry", f.insert_entry(9, "b", 12));
  f.entry_refs.emplace("destination_inode_entry", f.insert_entry(4, "zz", 0));
  auto source_entry = f.entry_refs.at("source_inode_entry").clone();
  {
    // Sorted, the keys become inode 4, 9 and 12, then entry (4,"zz") before (9,"b"), since the
    // parent decides before the name; the Nothing key comes last and is never passed to the
    // chooser.
    auto set = LockSet::acquire({{"source_inode_entry", entry(9, "b")},
                                 {"destination_inode_entry", entry(4, "zz")},
                                 {"parent_attributes", inode(9)},
                                 {"maybe_new_parent_attributes", inode(4)},
                                 {"source_attributes", inode(12)},
                                 {"maybe_destination_inode_metadata", LockId::nothing()}},
                                f.chooser());
    EXPECT_EQ(f.chosen, (std::vector<std::string>{"maybe_new_parent_attributes", "parent_attributes",
                                                  "source_attributes", "destination_inode_entry",
                                                  "source_inode_entry"}));
    // The count is five: three attribute locks and two entry locks, with the Nothing key adding
    // none.
    EXPECT_EQ(set.held_count(), 5u);
    EXPECT_TRUE(is_locked(source_entry));
    *set.directory_entry("source_inode_entry") =
        cache::directory::DirectoryEntryValue::negative(cache::CacheValidity::dirty(vfs::RequestNonce{8}));
    // Each typed accessor checks the kind of the value it reaches, so asking for the wrong kind
    // raises instead of returning a guard.
    EXPECT_EQ(broken_invariant_text([&] { (void)set.directory_entry("source_attributes"); }), "Invalid lock value");
    EXPECT_EQ(broken_invariant_text([&] { (void)set.inode_metadata("destination_inode_entry"); }),
              "Invalid lock value");
  }
  EXPECT_FALSE(is_locked(source_entry));
  // The negative value written under the guard is what the entry holds after release.
  EXPECT_FALSE(source_entry.read()->is_positive());
}

// Two names for one key (a rename over another link of the same inode) must
// not take its write lock twice: that would wait for itself.
TEST(LockSet, RepeatedKeyIsLockedOnceAndSharedByItsNames) {
  Fixture f;
  auto moved = f.insert(5);
  f.refs.emplace("source_attributes", moved.clone());
  f.refs.emplace("maybe_destination_inode_metadata", moved.clone());
  f.refs.emplace("parent_attributes", f.insert(2));
  f.entry_refs.emplace("source_inode_entry", f.insert_entry(2, "a", 5));
  f.entry_refs.emplace("destination_inode_entry", f.entry_refs.at("source_inode_entry").clone());
  // Sorted stably, the keys become inode 2, inode 5 twice, then entry (2,"a") twice; for each
  // repeated key the chooser sees only the name that came first in the request, source_attributes
  // and destination_inode_entry.
  auto set = LockSet::acquire({{"source_attributes", inode(5)},
                               {"destination_inode_entry", entry(2, "a")},
                               {"parent_attributes", inode(2)},
                               {"maybe_destination_inode_metadata", inode(5)},
                               {"source_inode_entry", entry(2, "a")}},
                              f.chooser());
  EXPECT_EQ(f.chosen, (std::vector<std::string>{"parent_attributes", "source_attributes", "destination_inode_entry"}));
  EXPECT_EQ(set.held_count(), 3u);
  // Both names reach the same guard object, not two guards on one entry.
  EXPECT_EQ(&set.directory_entry("source_inode_entry"), &set.directory_entry("destination_inode_entry"));
  EXPECT_EQ(&set.inode_metadata("source_attributes"), set.optional_inode_metadata("maybe_destination_inode_metadata"));
  // A write through one name is seen through the other, because both reach one value.
  set.inode_metadata("maybe_destination_inode_metadata")->attributes.nlink = 0;
  EXPECT_EQ(set.inode_metadata("source_attributes")->attributes.nlink, 0u);
  // After release the names remain but reach Empty values, so held_count falls to zero.
  set.release();
  EXPECT_FALSE(is_locked(moved));
  EXPECT_FALSE(is_locked(f.entry_refs.at("source_inode_entry")));
  EXPECT_EQ(set.held_count(), 0u);
}

TEST(LockSet, BrokenInvariants) {
  Fixture f;
  auto held = f.insert(1);
  f.refs.emplace("parent_attributes", held.clone());
  f.refs.emplace("child_attributes", std::nullopt);

  // The Nothing key under the name maybe gives an Empty value, which the typed accessor below
  // rejects.
  auto set = LockSet::acquire({{"parent_attributes", inode(1)}, {"maybe", LockId::nothing()}}, f.chooser());
  EXPECT_EQ(broken_invariant_text([&] { (void)set.inode_metadata("lookup_entry"); }), "Guard not found");
  EXPECT_EQ(broken_invariant_text([&] { (void)set.value("lookup_entry"); }), "Guard not found");
  EXPECT_EQ(broken_invariant_text([&] { (void)set.inode_metadata("maybe"); }), "Invalid lock value");
  // Released here so that held starts each failing case unlocked, and each case checks that it
  // ends unlocked too.
  set.release();

  struct Case {
    const char* name;
    std::vector<LockSet::Request> requests;
    std::string text;
  } cases[] = {
      {"unknown name", {{"parent_attributes", inode(1)}, {"renamed_attributes", inode(9)}},
       "internal error: entered unreachable code: Unknown lock name"},
      {"a name twice", {{"parent_attributes", inode(1)}, {"parent_attributes", inode(9)}},
       "Duplicate lock name parent_attributes"},
      {"no lock for a key that needs one", {{"parent_attributes", inode(1)}, {"child_attributes", inode(9)}},
       "Lock value Empty does not match lock key Inode(InodeId(0x9))"},
      {"attributes for an entry key", {{"parent_attributes", inode(1)}, {"child_attributes", entry(1, "c")}},
       "Lock value Empty does not match lock key DirectoryEntry(InodeId(0x1), DirectoryEntryName(\"c\"))"},
  };
  // In every case inode 1 sorts first and locks held; the second request then fails:
  // renamed_attributes is unknown, parent_attributes repeats, and child_attributes maps to
  // nullopt, which gives Empty for a key that needs a lock.
  for (auto& c : cases) {
    // std::move empties c.requests, so each case can run only once.
    EXPECT_EQ(broken_invariant_text([&] { (void)LockSet::acquire(std::move(c.requests), f.chooser()); }), c.text)
        << c.name;
    // The lock taken before the failure is released, and not poisoned.
    EXPECT_FALSE(is_locked(held)) << c.name;
    // A guard dropped during unwinding would be poisoned; acquire_with releases inside its catch,
    // so held is expected to show no poison.
    EXPECT_EQ(held.debug_text().find("<poisoned>"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tamsel_client::locker
