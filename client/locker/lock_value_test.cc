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

  InodeMetadataRef insert(std::uint64_t id) const {
    InodeMetadata metadata;
    metadata.attributes.inode_id = InodeIdV1(id);
    return *std::move(engine.try_insert(InodeIdV1(id), metadata)).take_ref();
  }
};

bool is_locked(const InodeMetadataRef& ref) { return ref.debug_text().find("<locked>") != std::string::npos; }

template <typename F>
void expect_invalid(F&& access) {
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
  EXPECT_EQ(empty.optional_inode_metadata(), nullptr);
  EXPECT_FALSE(std::move(empty).optional_inode_metadata().has_value());

  LockValue held = LockValue::from_optional_metadata(ref.clone());
  EXPECT_EQ(held.kind(), LockValue::Kind::InodeMetadata);
  EXPECT_NE(held.debug_text().find("InodeMetadata(InodeMetadata { inode_type: File, attributes: InodeAttributes { "
                                   "inode_id: InodeId(0x2)"),
            std::string::npos)
      << held.debug_text();
  EXPECT_EQ(&held.inode_metadata(), held.optional_inode_metadata());
}

TEST(LockValue, ConsumingHandsTheGuardOverAndLeavesEmpty) {
  Attributes cache;
  auto ref = cache.insert(2);
  {
    auto value = LockValue::from_metadata(ref);
    EXPECT_TRUE(is_locked(ref));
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
