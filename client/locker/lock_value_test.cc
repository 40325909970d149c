/*
 * Tests LockValue against real caches: a small attribute cache engine and a directory-entry cache,
 * both filled through the Attributes helper. One test checks that every accessor refuses the wrong
 * kind without disturbing the held guard, and another that the consuming accessors hand the lock
 * over and that dropping or releasing it frees the entry. A third checks the unknown-lock-name
 * message. Lock state is observed through a reference's debug text, never by taking the lock.
 */
#include "client/locker/lock_value.h"

#include <gtest/gtest.h>

#include "common/error/broken_invariant.h"

namespace tamsel_client::locker {
namespace {

using cache::InodeMetadata;
using kelvane_common::error::BrokenInvariant;
using kelvane_common::types::InodeIdV1;

using AttributeEngine = cache::engine::CacheEngine<InodeIdV1, InodeMetadata>;

struct Attributes {
  AttributeEngine engine = *cache::engine::CacheEngineBuilder::build_hash_map<InodeIdV1, InodeMetadata>(8);
  cache::directory::DirectoryEntryCache entries =
      *cache::directory::DirectoryEntryCache::create(8, std::chrono::seconds(30));

  // Inserts a clean positive entry that names `id` under `parent`, and returns the reference taken
  // from the insert result.
  DirectoryEntryRef insert_entry(std::uint64_t parent, const char* name, std::uint64_t id) const {
    return *entries
                .insert(InodeIdV1(parent), kelvane_common::types::DirectoryEntryName::from_text(name), InodeIdV1(id),
                        cache::CacheStatus::clean())
                .take_ref();
  }

  // Only the inode id is set, so for insert(2) the debug text the first test matches reports
  // InodeId(0x2) with default values elsewhere.
  InodeMetadataRef insert(std::uint64_t id) const {
    InodeMetadata metadata;
    metadata.attributes.inode_id = InodeIdV1(id);
    return *std::move(engine.try_insert(InodeIdV1(id), metadata)).take_ref();
  }
};

// Relies on a reference's debug text containing <locked> while a write guard is held.
template <typename Ref>
bool is_locked(const Ref& ref) { return ref.debug_text().find("<locked>") != std::string::npos; }

template <typename F>
void expect_invalid(F&& access) {
  // The access must throw BrokenInvariant with exactly "Invalid lock value"; a normal return is
  // recorded as a failure.
  try {
    access();
    ADD_FAILURE() << "accepted a value of the wrong kind";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Invalid lock value");
  }
}

TEST(LockValue, AccessorsRefuseTheWrongKind) {
  Attributes cache;
  auto ref = cache.insert(2);

  LockValue empty = LockValue::from_optional_metadata(std::nullopt);
  EXPECT_EQ(empty.kind(), LockValue::Kind::Empty);
  EXPECT_EQ(empty.debug_text(), "Empty");
  expect_invalid([&] { (void)empty.inode_metadata(); });
  expect_invalid([&] { (void)std::move(empty).inode_metadata(); });
  // For the optional accessors Empty is not a wrong kind: the lent form gives nullptr and the
  // consuming form gives no value.
  EXPECT_EQ(empty.optional_inode_metadata(), nullptr);
  EXPECT_FALSE(std::move(empty).optional_inode_metadata().has_value());

  LockValue held = LockValue::from_optional_metadata(ref.clone());
  EXPECT_EQ(held.kind(), LockValue::Kind::InodeMetadata);
  EXPECT_NE(held.debug_text().find("InodeMetadata(InodeMetadata { inode_type: File, attributes: InodeAttributes { "
                                   "inode_id: InodeId(0x2)"),
            std::string::npos)
      << held.debug_text();
  // The lvalue accessor and the lent optional accessor both point at the same guard inside the
  // variant.
  EXPECT_EQ(&held.inode_metadata(), held.optional_inode_metadata());
  expect_invalid([&] { (void)held.directory_entry(); });
  expect_invalid([&] { (void)std::move(held).directory_entry(); });
  EXPECT_EQ(held.kind(), LockValue::Kind::InodeMetadata);  // a refusal takes nothing

  LockValue entry = LockValue::from_directory_entry(cache.insert_entry(1, "b", 2));
  EXPECT_EQ(entry.kind(), LockValue::Kind::DirectoryEntry);
  EXPECT_EQ(entry.debug_text().find("DirectoryEntry(Positive(CachedDirectoryEntry { name: DirectoryEntryName(\"b\")"),
            0u)
      << entry.debug_text();
  expect_invalid([&] { (void)entry.inode_metadata(); });
  // Unlike Empty, a DirectoryEntry value is refused by both optional accessors.
  expect_invalid([&] { (void)entry.optional_inode_metadata(); });
  expect_invalid([&] { (void)std::move(entry).optional_inode_metadata(); });
  EXPECT_EQ(entry.kind(), LockValue::Kind::DirectoryEntry);
  (void)entry.directory_entry();
}

TEST(LockValue, ConsumingHandsTheGuardOverAndLeavesEmpty) {
  Attributes cache;
  auto ref = cache.insert(2);
  {
    auto value = LockValue::from_metadata(ref);
    EXPECT_TRUE(is_locked(ref));
    // After the consuming accessor the value is Empty, but `guard` keeps the lock until the block
    // ends. Only then does the size written through it become readable.
    auto guard = std::move(value).inode_metadata();
    EXPECT_EQ(value.kind(), LockValue::Kind::Empty);
    (*guard).attributes.size = 42;
    EXPECT_TRUE(is_locked(ref));
  }
  EXPECT_FALSE(is_locked(ref));
  EXPECT_EQ(ref.read()->attributes.size, 42u);

  {
    auto value = LockValue::from_metadata(ref);
    auto guard = std::move(value).optional_inode_metadata();
    ASSERT_TRUE(guard.has_value());
    value.release();  // an Empty value has nothing to release
    EXPECT_TRUE(is_locked(ref));
  }
  EXPECT_FALSE(is_locked(ref));

  auto value = LockValue::from_metadata(ref);
  value.release();
  EXPECT_FALSE(is_locked(ref));

  auto entry_ref = cache.insert_entry(1, "b", 2);
  {
    // The temporary LockValue hands its guard out before it is destroyed, so entry_guard alone
    // keeps the entry locked.
    auto entry_guard = LockValue::from_directory_entry(entry_ref).directory_entry();
    EXPECT_TRUE(is_locked(entry_ref));
    *entry_guard = cache::directory::DirectoryEntryValue::negative(cache::CacheValidity::dirty(vfs::RequestNonce{4}));
  }
  EXPECT_FALSE(is_locked(entry_ref));
  // The negative value written through the guard replaced the positive entry, and it can be read
  // once the guard is gone.
  EXPECT_FALSE(entry_ref.read()->is_positive());
}

TEST(LockValue, UnknownLockName) {
  try {
    unknown_lock_name();
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: Unknown lock name");
  }
}

}  // namespace
}  // namespace tamsel_client::locker
