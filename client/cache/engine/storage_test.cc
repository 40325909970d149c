/*
 * Exercises the partition bookkeeping of a partitioned cache engine, and of
 * PartitionedCacheStorage directly. It covers the tokens that guard marking a partition fully
 * cached, how evictions, removals and dropped partitions spoil those tokens, how mark instants
 * behave against a fake clock, and how partition ids and generations advance.
 */
#include "client/cache/engine/storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "client/cache/engine/engine.h"
#include "client/cache/inode_partition.h"
#include "common/log/log.h"
#include "common/time/clock.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"

namespace tamsel_client::cache::engine::storage {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using namespace std::chrono_literals;

// A dirty page is never evictable; a clean one is, so only clean pages go in the evictions and
// partition removals below.
struct Page {
  bool dirty = false;
  [[nodiscard]] bool can_overwrite(const Page&) const { return true; }
  [[nodiscard]] bool is_evictable() const { return !dirty; }
  [[nodiscard]] std::string debug_text() const { return dirty ? "Dirty" : "Clean"; }
};

using Key = InodePartition<DirectoryEntryName>;
using Engine = CacheEngine<Key, Page>;

const InodeIdV1 DIR{7};
Key key(const char* name, InodeIdV1 inode = DIR) { return {inode, DirectoryEntryName::from_text(name)}; }

class PartitionTest : public ::testing::Test {
 protected:
  void put(const char* name, Page page = {}, InodeIdV1 inode = DIR) {
    ASSERT_FALSE(engine_.try_insert(key(name, inode), page).is_no_space());
  }

  kelvane_common::time::ScopedFakeClock clock_;
  // Built with 3: in these tests the fourth insert evicts the least recently released clean entry.
  Engine engine_ = CacheEngineBuilder::build_partitioned<DirectoryEntryName, Page>(3).value();
};

TEST_F(PartitionTest, TokenOfAMissingPartitionMarksOneCreatedMeanwhileUntilAnEviction) {
  auto snapshot = engine_.get_partition(DIR);
  // No partition has been made and no forget_marks ran, so the absent token's defaulted
  // partitions_made and epoch are both 0.
  EXPECT_EQ(snapshot.token, (PartitionToken{std::nullopt, 0}));
  EXPECT_TRUE(snapshot.entries.empty());

  put("a");
  put("b");
  auto until = clock_->now() + 300s;
  // The token still matches: generation 0, the same epoch, and no dropped partition id above its
  // partitions_made of 0.
  EXPECT_EQ(engine_.try_mark_partition_complete(DIR, until, snapshot.token), until);
  EXPECT_TRUE(engine_.is_partition_fully_cached(DIR));

  // Filling the engine evicts "a", the least recently released entry: the
  // mark ends and the token no longer matches.
  kelvane_common::log::Capture logs;
  put("x", {}, InodeIdV1(8));
  // This fourth entry evicts "a", which clears DIR's mark and raises its generation to 1, so the
  // token's generation 0 no longer matches.
  put("y", {}, InodeIdV1(8));
  EXPECT_FALSE(engine_.entry_state(key("a")));
  EXPECT_TRUE(logs.contains("[cache] expire: partition InodeId(0x7) is fully cached, unsetting fully cached"));
  EXPECT_FALSE(engine_.is_partition_fully_cached(DIR));
  EXPECT_EQ(engine_.try_mark_partition_complete(DIR, until, snapshot.token), std::nullopt);
  EXPECT_EQ(engine_.get_partition(DIR).token.generation, 1u);
}

TEST_F(PartitionTest, TokenOfAMissingPartitionFailsOncePartitionsMadeSinceWereDropped) {
  // Every key of the partition made after the token goes, the partition with
  // them; the next insert makes a new one at generation 0, which must not
  // pass for the partition the token saw coming.
  struct Case {
    const char* label;
    std::function<void(Engine&)> drop;
  };
  const std::vector<Case> cases = {
      {"evicted", [](Engine& engine) { (void)engine.invalidate_evictable(); }},
      {"removed", [](Engine& engine) { (void)engine.remove(key("a")); }},
      {"partition removed", [](Engine& engine) { (void)engine.remove_partition(DIR); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Engine engine = CacheEngineBuilder::build_partitioned<DirectoryEntryName, Page>(3).value();
    // Taken before any partition exists, so partitions_made is 0.
    auto token = engine.get_partition(DIR).token;
    ASSERT_TRUE(engine.try_insert(key("a"), {}).ref());
    c.drop(engine);
    ASSERT_FALSE(engine.entry_state(key("a")));
    ASSERT_TRUE(engine.try_insert(key("b"), {}).ref());
    EXPECT_EQ(engine.get_partition(DIR).token.generation, 0u);
    // The newest dropped id, 1, exceeds the token's partitions_made of 0, so partition 2 at
    // generation 0 is refused.
    EXPECT_EQ(engine.try_mark_partition_complete(DIR, clock_->now() + 1s, token), std::nullopt);
    EXPECT_FALSE(engine.is_partition_fully_cached(DIR));

    // A token taken after the drop marks.
    token = engine.get_partition(DIR).token;
    // This token names partition 2 by id, so it matches.
    EXPECT_TRUE(engine.try_mark_partition_complete(DIR, clock_->now() + 1s, token));
  }

  // Dropping a partition made before the token spoils nothing.
  put("x", {}, InodeIdV1(8));
  // DIR has no partition and partition 1 (inode 8) already exists, so partitions_made is 1;
  // dropping partition 1 later is not newer than the token.
  auto token = engine_.get_partition(DIR).token;
  (void)engine_.remove(key("x", InodeIdV1(8)));
  put("a");
  EXPECT_TRUE(engine_.try_mark_partition_complete(DIR, clock_->now() + 1s, token));
}

TEST_F(PartitionTest, EvictionOfAnyKeyInvalidatesEarlierTokens) {
  put("a");
  put("b");
  auto snapshot = engine_.get_partition(DIR);
  ASSERT_EQ(snapshot.entries.size(), 2u);
  ASSERT_TRUE(snapshot.token.partition_id);
  snapshot.entries.clear();
  put("z", {}, InodeIdV1(8));
  put("y", {}, InodeIdV1(8));  // evicts "a"
  EXPECT_EQ(engine_.try_mark_partition_complete(DIR, clock_->now() + 1s, snapshot.token), std::nullopt);
  EXPECT_EQ(engine_.get_partition(DIR).token.generation, 1u);
}

TEST_F(PartitionTest, MarksKeepTheLaterInstantAndExpireWithTheClock) {
  put("a");
  auto token = engine_.get_partition(DIR).token;
  auto later = clock_->now() + 10s;
  EXPECT_EQ(engine_.try_mark_partition_complete(DIR, later, token), later);
  // An earlier instant leaves the later mark in place and returns it.
  EXPECT_EQ(engine_.try_mark_partition_complete(DIR, clock_->now() + 5s, token), later);
  // Now equals `later`: the mark counts as over at its instant, yet get_partition still reports
  // it.
  clock_->advance(10s);
  EXPECT_FALSE(engine_.is_partition_fully_cached(DIR));
  EXPECT_EQ(engine_.get_partition(DIR).fully_cached, later);
  // Inode 99 has no partition, so nothing is marked.
  EXPECT_EQ(engine_.try_mark_partition_complete(InodeIdV1(99), later, {}), std::nullopt);

  engine_.mark_partition_incomplete(DIR);
  EXPECT_EQ(engine_.get_partition(DIR).fully_cached, std::nullopt);
}

TEST_F(PartitionTest, RemovingTheLastEntryKeepsAMarkedPartitionButEvictionDropsIt) {
  put("a");
  auto until = clock_->now() + 60s;
  ASSERT_TRUE(engine_.try_mark_partition_complete(DIR, until, engine_.get_partition(DIR).token));
  // remove keeps the emptied partition because it carries a mark.
  EXPECT_TRUE(engine_.remove(key("a")));
  auto after_remove = engine_.get_partition(DIR);
  EXPECT_TRUE(after_remove.token.partition_id);
  EXPECT_TRUE(engine_.is_partition_fully_cached(DIR));

  put("b");
  EXPECT_EQ(engine_.invalidate_evictable(), (std::vector{key("b")}));
  // Evicting "b" ends the mark and leaves DIR with no partition, so its token has no id.
  EXPECT_FALSE(engine_.get_partition(DIR).token.partition_id);
}

TEST_F(PartitionTest, RemovePartitionRemovesOnlyIdleEvictableEntries) {
  put("dirty", Page{true});
  put("clean");
  ASSERT_TRUE(engine_.try_mark_partition_complete(DIR, clock_->now() + 60s, engine_.get_partition(DIR).token));
  // Only the clean entry goes; expiring that one key raises the generation from 0 to 1 and ends
  // the mark.
  EXPECT_EQ(engine_.remove_partition(DIR), 1u);
  EXPECT_FALSE(engine_.is_partition_fully_cached(DIR));
  EXPECT_TRUE(engine_.entry_state(key("dirty")));
  EXPECT_FALSE(engine_.entry_state(key("clean")));
  EXPECT_EQ(engine_.get_partition(DIR).token.generation, 1u);
  EXPECT_EQ(engine_.len(), 1u);
  EXPECT_TRUE(engine_.eviction_order().empty());
  EXPECT_EQ(engine_.remove_partition(InodeIdV1(99)), 0u);
}

TEST_F(PartitionTest, PrefetchAttemptIsRecordedOnlyOnAnExistingPartition) {
  engine_.set_last_prefetch_attempt(DIR, clock_->now());
  // DIR has no partition yet, so the attempt is not recorded.
  EXPECT_EQ(engine_.get_last_prefetch_attempt(DIR), std::nullopt);
  put("a");
  auto at = clock_->now() + 1s;
  engine_.set_last_prefetch_attempt(DIR, at);
  EXPECT_EQ(engine_.get_last_prefetch_attempt(DIR), at);
  EXPECT_EQ(engine_.get_partition(DIR).last_prefetch_attempt, at);
}

TEST(PartitionedCacheStorage, ExpireOfAnAbsentKeyStillRaisesTheGeneration) {
  PartitionedCacheStorage<DirectoryEntryName, Page> storage;
  storage.insert(key("a"), {});
  // "zz" is absent, yet the generation still goes from 0 to 1, and the partition stays because it
  // holds "a".
  EXPECT_FALSE(storage.expire(key("zz")));
  EXPECT_EQ(storage.partition(DIR)->generation, 1u);
  EXPECT_EQ(storage.partition(DIR)->partition_id, 1u);
  EXPECT_TRUE(storage.expire(key("a")));
  // Expiring the last key drops the partition.
  EXPECT_EQ(storage.partition(DIR), nullptr);
  storage.insert(key("a"), {});
  // Ids keep counting after a drop, so the new partition is 2, not 1 again.
  EXPECT_EQ(storage.partition(DIR)->partition_id, 2u);
  EXPECT_EQ(storage.len(), 1u);
}

}  // namespace
}  // namespace tamsel_client::cache::engine::storage
