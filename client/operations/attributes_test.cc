/*
 * Tests for get_or_load_attributes, run against a scripted service that holds one file "f" under
 * the root, over a cache freshly built with only the root seeded. Each test drives loads through
 * the fixture, with no user, and counts the service's get_attributes requests to tell a cache hit
 * from a fetch. The service's gate holds answers back so that loads can be made to race each other
 * or a local change.
 */
#include "client/operations/attributes.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "client/operations/testing/scripted_service.h"
#include "common/async/testing/runtime_fixture.h"

namespace tamsel_client::operations {
namespace {

using namespace std::chrono_literals;
using kelvane_common::async::testing::eventually;
using kelvane_common::types::InodeIdV1;
using testing::ScriptedService;
using Kind = err::FileError::Kind;
using Loaded = kelvane_common::Result<cache::InodeMetadataRef, err::FileError>;

constexpr InodeIdV1 FILE_ID{0x20};

class GetOrLoadAttributesTest : public kelvane_common::async::testing::RuntimeFixture {
 protected:
  GetOrLoadAttributesTest()
      : cache_(*cache::CacheBuilder{}.build(InodeIdV1::ROOT, filesystem_status::FileSystemStatus::create().first)) {
    service_.put(testing::file_attributes(FILE_ID, {{InodeIdV1::ROOT, "f"}}, 0640, 7, 8));
  }

  asio::awaitable<Loaded> load(InodeIdV1 inode) {
    co_return co_await get_or_load_attributes(cache_, service_, inode, std::nullopt);
  }
  // Each miss that reaches the service adds one, whether the service answers or fails.
  int calls() const { return service_.state().get_attributes_calls; }

  ScriptedService service_;
  cache::Cache cache_;
};

TEST_F(GetOrLoadAttributesTest, AMissIsInstalledCleanAndServesTheNextCall) {
  {
    auto loaded = run(load(FILE_ID));
    ASSERT_TRUE(loaded) << loaded.error().debug_text();
    auto value = loaded->read();
    EXPECT_EQ(value->attributes.mode, 0640u);
    EXPECT_EQ(value->inode_type, vfs::InodeType::File);
    EXPECT_TRUE(value->known_to_server);
    EXPECT_FALSE(value->is_deleted);
    ASSERT_TRUE(value->validity.is_clean());
    // The scripted answer carries nonce {1,1}, and the cache's expiry is 30 s after the load.
    EXPECT_EQ(value->validity.as_clean()->expiration, clock().now() + 30s);
    EXPECT_EQ(value->validity.as_clean()->journal_nonce, (vfs::JournalNonce{1, 1}));
  }
  EXPECT_TRUE(run(load(FILE_ID)));
  EXPECT_TRUE(run(load(InodeIdV1::ROOT)));  // seeded, never expires
  EXPECT_EQ(calls(), 1);
}

TEST_F(GetOrLoadAttributesTest, AnExpiredEntryIsFetchedAgainADirtyOneNever) {
  ASSERT_TRUE(run(load(FILE_ID)));
  // Expiration is at load time + 30 s, so 30 s - 1 ms in, the entry still has 1 ms left and the
  // second load is a hit.
  clock().advance(30s - 1ms);  // valid 1 ms more
  ASSERT_TRUE(run(load(FILE_ID)));
  EXPECT_EQ(calls(), 1);
  // Now 30 s + 1 ms in, the Clean entry is 1 ms past its expiration, so the third load asks again
  // and calls() becomes 2.
  clock().advance(2ms);  // expired 1 ms ago
  ASSERT_TRUE(run(load(FILE_ID)));
  EXPECT_EQ(calls(), 2);

  {
    auto ref = cache_.get_inode_ref(FILE_ID);
    ASSERT_TRUE(ref);
    auto value = ref->write();
    // A Dirty entry never expires: an hour later the load still returns the local size 99 without
    // a request.
    value->mark_dirty(vfs::RequestNonce{3});
    value->attributes.size = 99;
  }
  clock().advance(1h);
  auto loaded = run(load(FILE_ID));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->read()->attributes.size, 99u);
  EXPECT_EQ(calls(), 2);
}

TEST_F(GetOrLoadAttributesTest, AnAnswerAtTheCachedNonceRenewsTheExpiredEntry) {
  {
    std::lock_guard lock(service_.state().mutex);
    // Both answers carry {4,2}, so the second answer matches the expired entry's nonce: the kept
    // entry takes the new expiration, and the third load is a hit, leaving 2 calls.
    service_.state().fixed_journal_nonce = vfs::JournalNonce{4, 2};
  }
  ASSERT_TRUE(run(load(FILE_ID)));
  clock().advance(31s);
  auto renewed = run(load(FILE_ID));
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(renewed->read()->validity.is_clean());
  EXPECT_EQ(renewed->read()->validity.as_clean()->expiration, clock().now() + 30s);
  EXPECT_TRUE(run(load(FILE_ID)));
  EXPECT_EQ(calls(), 2);
}

TEST_F(GetOrLoadAttributesTest, AServerErrorLeavesTheCacheUntouched) {
  // 0x99 was never put in the service, which answers NoSuchFile.
  auto missing = run(load(InodeIdV1(0x99)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NoSuchFile);
  EXPECT_EQ(cache_.attribute_cache.entry_state(InodeIdV1(0x99)), std::nullopt);
  // Nothing negative is remembered.
  EXPECT_FALSE(run(load(InodeIdV1(0x99))));
  EXPECT_EQ(calls(), 2);
}

// Loads racing on the runtime's worker threads.
class GetOrLoadAttributesConcurrency : public GetOrLoadAttributesTest {};

TEST_F(GetOrLoadAttributesConcurrency, ConcurrentMissesEndOnOneEntry) {
  // With the gate closed, both loads miss and block in the service, so each makes its own request;
  // they still share one entry, and both reservations are released.
  service_.state().attributes_gate.close();
  auto first = start(load(FILE_ID));
  auto second = start(load(FILE_ID));
  ASSERT_TRUE(eventually([&] { return service_.state().attributes_gate.waiting() == 2; }));
  service_.state().attributes_gate.open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value().get(), b->value().get());
  EXPECT_EQ(cache_.attribute_cache.entry_state(FILE_ID)->references, 2u);
  EXPECT_EQ(cache_.attribute_cache.entry_state(FILE_ID)->reservations, 0u);
  EXPECT_EQ(calls(), 2);
}

TEST_F(GetOrLoadAttributesConcurrency, ALoadRacingALocalChangeReturnsTheDirtyEntry) {
  service_.state().attributes_gate.close();
  auto loading = start(load(FILE_ID));
  ASSERT_TRUE(eventually([&] { return service_.state().attributes_gate.waiting() == 1; }));
  auto local = testing::file_attributes(FILE_ID, {{InodeIdV1::ROOT, "f"}}, 0600);
  // The Dirty local entry is inserted while the load waits, so the version rule keeps it and the
  // fetched 0640 answer is dropped.
  ASSERT_TRUE(cache_.insert_inode(FILE_ID, local, cache::CacheValidity::dirty(vfs::RequestNonce{1}), true,
                                  vfs::InodeType::File, std::nullopt));
  service_.state().attributes_gate.open();
  auto loaded = loading.get();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->read()->attributes.mode, 0600u);
  EXPECT_TRUE(loaded->read()->validity.is_dirty());
  EXPECT_EQ(cache_.attribute_cache.entry_state(FILE_ID)->reservations, 0u);
}

}  // namespace
}  // namespace tamsel_client::operations
