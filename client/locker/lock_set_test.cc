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
  std::map<std::string, std::optional<InodeMetadataRef>, std::less<>> refs;
  std::vector<std::string> chosen;

  InodeMetadataRef insert(std::uint64_t id) const {
    InodeMetadata metadata;
    metadata.attributes.inode_id = InodeIdV1(id);
    return *std::move(engine.try_insert(InodeIdV1(id), metadata)).take_ref();
  }

  LockSet::Chooser chooser() {
    return [this](std::string_view name, const LockId&) {
      chosen.emplace_back(name);
      auto ref = refs.find(name);
      if (ref == refs.end()) unknown_lock_name();
      return LockValue::from_optional_metadata(ref->second);
    };
  }
};

bool is_locked(const InodeMetadataRef& ref) { return ref.debug_text().find("<locked>") != std::string::npos; }

LockId inode(std::uint64_t id) { return LockId::inode(InodeIdV1(id)); }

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
    auto set = LockSet::acquire({{"source_attributes", inode(0x10)},
                                 {"maybe_destination_inode_metadata", LockId::nothing()},
                                 {"parent_attributes", inode(7)},
                                 {"maybe_new_parent_attributes", LockId::nothing()},
                                 {"child_attributes", inode(3)}},
                                f.chooser());
    EXPECT_EQ(f.chosen, (std::vector<std::string>{"child_attributes", "parent_attributes", "source_attributes"}));
    EXPECT_EQ(set.held_count(), 3u);
    EXPECT_TRUE(is_locked(parent));
    EXPECT_TRUE(is_locked(child));
    set.inode_metadata("parent_attributes")->attributes.nlink = 3;
    // Nothing keys take no lock and reach nothing.
    EXPECT_EQ(set.optional_inode_metadata("maybe_new_parent_attributes"), nullptr);
    EXPECT_EQ(set.optional_inode_metadata("maybe_destination_inode_metadata"), nullptr);
    EXPECT_NE(set.optional_inode_metadata("child_attributes"), nullptr);
    EXPECT_EQ(set.debug_text().find("LockSet { child_attributes: InodeMetadata("), 0u) << set.debug_text();
  }
  EXPECT_FALSE(is_locked(parent));
  EXPECT_FALSE(is_locked(child));
  EXPECT_EQ(parent.read()->attributes.nlink, 3u);
}

// Two names for one key (a rename over another link of the same inode) must
// not take its write lock twice: that would wait for itself.
TEST(LockSet, RepeatedKeyIsLockedOnceAndSharedByItsNames) {
  Fixture f;
  auto moved = f.insert(5);
  f.refs.emplace("source_attributes", moved.clone());
  f.refs.emplace("maybe_destination_inode_metadata", moved.clone());
  f.refs.emplace("parent_attributes", f.insert(2));
  auto set = LockSet::acquire({{"source_attributes", inode(5)},
                               {"parent_attributes", inode(2)},
                               {"maybe_destination_inode_metadata", inode(5)}},
                              f.chooser());
  EXPECT_EQ(f.chosen, (std::vector<std::string>{"parent_attributes", "source_attributes"}));
  EXPECT_EQ(set.held_count(), 2u);
  EXPECT_EQ(&set.inode_metadata("source_attributes"), set.optional_inode_metadata("maybe_destination_inode_metadata"));
  set.inode_metadata("maybe_destination_inode_metadata")->attributes.nlink = 0;
  EXPECT_EQ(set.inode_metadata("source_attributes")->attributes.nlink, 0u);
  set.release();
  EXPECT_FALSE(is_locked(moved));
  EXPECT_EQ(set.held_count(), 0u);
}

TEST(LockSet, BrokenInvariants) {
  Fixture f;
  auto held = f.insert(1);
  f.refs.emplace("parent_attributes", held.clone());
  f.refs.emplace("child_attributes", std::nullopt);

  auto set = LockSet::acquire({{"parent_attributes", inode(1)}, {"maybe", LockId::nothing()}}, f.chooser());
  EXPECT_EQ(broken_invariant_text([&] { (void)set.inode_metadata("lookup_entry"); }), "Guard not found");
  EXPECT_EQ(broken_invariant_text([&] { (void)set.value("lookup_entry"); }), "Guard not found");
  EXPECT_EQ(broken_invariant_text([&] { (void)set.inode_metadata("maybe"); }), "Invalid lock value");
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
  };
  for (auto& c : cases) {
    EXPECT_EQ(broken_invariant_text([&] { (void)LockSet::acquire(std::move(c.requests), f.chooser()); }), c.text)
        << c.name;
    // The lock taken before the failure is released, and not poisoned.
    EXPECT_FALSE(is_locked(held)) << c.name;
    EXPECT_EQ(held.debug_text().find("<poisoned>"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tamsel_client::locker
