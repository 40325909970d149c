#include "client/cache/cache.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cache/directory/directory_snapshot.h"
#include "common/async/testing/run.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::cache {
namespace {

using namespace std::chrono_literals;
using kelvane_common::types::InodeIdV1;

InodeIdV1 ino(std::uint64_t n) { return InodeIdV1(n); }

Cache build(CacheBuilder builder = {}) {
  auto cache = builder.build(InodeIdV1::ROOT, filesystem_status::FileSystemStatus::create().first);
  EXPECT_TRUE(cache.has_value());
  return *std::move(cache);
}

vfs::InodeAttributes attributes(InodeIdV1 inode, std::uint64_t size) {
  vfs::InodeAttributes a;
  a.inode_id = inode;
  a.size = size;
  a.nlink = 1;
  return a;
}

TEST(CacheFacade, BuildSeedsTheRoot) {
  Cache cache = build();
  auto root = cache.get_inode_ref(InodeIdV1::ROOT);
  ASSERT_TRUE(root.has_value());
  {
    auto metadata = root->read();
    EXPECT_EQ(metadata->inode_type, vfs::InodeType::Directory);
    EXPECT_EQ(metadata->attributes.inode_type, vfs::InodeType::Directory);
    EXPECT_EQ(metadata->attributes.mode, 0755u);
    EXPECT_EQ(metadata->attributes.size, 4096u);
    EXPECT_EQ(metadata->attributes.nlink, 2u);
    EXPECT_EQ(metadata->attributes.uid, 0u);
    EXPECT_EQ(metadata->attributes.gid, 0u);
    EXPECT_TRUE(metadata->validity.is_never_expires());
    EXPECT_TRUE(metadata->known_to_server);
    EXPECT_FALSE(metadata->is_deleted);
  }
  EXPECT_TRUE(cache.is_inode_known_to_server(InodeIdV1::ROOT));
  EXPECT_TRUE(cache.is_inode_known_to_server(ino(77)));
  root.reset();
  // The build kept no reference: the root is evictable.
  EXPECT_EQ(cache.attribute_cache.eviction_order(), std::vector<InodeIdV1>{InodeIdV1::ROOT});
}

TEST(CacheFacade, ZeroCapacityIsRefused) {
  CacheBuilder builder;
  builder.file_data_capacity = 0;
  EXPECT_FALSE(builder.build(InodeIdV1::ROOT, filesystem_status::FileSystemStatus::create().first).has_value());
}

TEST(CacheFacade, PublishingFollowsTheServerRule) {
  Cache cache = build();
  const ServerReadTicket now = cache.begin_server_read();
  // Replaces the seeded root.
  ASSERT_TRUE(cache.publish_server_inode_attributes(InodeIdV1::ROOT, attributes(InodeIdV1::ROOT, 10), {1, 5}, now));
  // The same journal nonce keeps the first; a lower one too; a higher one replaces.
  struct Step {
    vfs::JournalNonce nonce;
    std::uint64_t size;
    std::uint64_t expected_size;
  };
  for (const Step& step : {Step{{1, 5}, 20, 10}, Step{{0, 9}, 30, 10}, Step{{1, 6}, 40, 40}}) {
    auto ref = cache.publish_server_inode_attributes(InodeIdV1::ROOT, attributes(InodeIdV1::ROOT, step.size),
                                                     step.nonce, now);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->read()->attributes.size, step.expected_size) << step.size;
    EXPECT_TRUE(ref->read()->validity.is_clean());
  }

  // A dirty entry is left alone, its reference still returned.
  auto dirty = cache.insert_inode(ino(2), attributes(ino(2), 1), CacheValidity::dirty({3}), false,
                                  vfs::InodeType::File, std::nullopt);
  ASSERT_TRUE(dirty.has_value());
  auto published = cache.publish_server_inode_attributes(ino(2), attributes(ino(2), 99), {9, 9}, now);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->read()->attributes.size, 1u);
  EXPECT_EQ(published->read()->validity, CacheValidity::dirty({3}));

  // An unknown inode is inserted, known to the server.
  auto fresh = cache.publish_server_inode_attributes(ino(3), attributes(ino(3), 7), {1, 1}, now);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->read()->known_to_server);
}

TEST(CacheFacade, UpsertGivesTheNewValueOrTheNewerCachedOne) {
  asio::io_context io;
  auto upsert = [&](Cache cache, std::uint64_t size, vfs::RequestNonce nonce) {
    // The handle the task was made from is gone before it runs.
    auto task = cache.upsert_inode(ino(2), attributes(ino(2), size), CacheValidity::dirty(nonce), false,
                                   vfs::InodeType::File);
    return kelvane_common::async::testing::run_to_completion(io, std::move(task));
  };
  Cache cache = build();
  EXPECT_EQ(upsert(cache, 1, {5}).read()->attributes.size, 1u);
  EXPECT_EQ(upsert(cache, 2, {4}).read()->attributes.size, 1u);
  EXPECT_EQ(upsert(cache, 3, {6}).read()->attributes.size, 3u);
}

TEST(CacheFacade, CleanEntriesExpire) {
  Cache cache = build();
  const auto at = kelvane_common::time::now();
  (void)cache.insert_inode(ino(2), attributes(ino(2), 1), CacheValidity::clean_until(at, std::nullopt), true,
                           vfs::InodeType::File, std::nullopt);
  (void)cache.insert_inode(ino(3), attributes(ino(3), 1), CacheValidity::clean(1h, std::nullopt), true,
                           vfs::InodeType::File, std::nullopt);
  EXPECT_FALSE(cache.get_inode_ref(ino(2)).has_value());
  EXPECT_TRUE(cache.get_inode_ref(ino(3)).has_value());
}

TEST(CacheFacade, RemoveInodeEmptiesEveryCacheOfIt) {
  Cache cache = build();
  (void)cache.insert_inode(ino(2), attributes(ino(2), 1), CacheValidity::clean(1h, std::nullopt), true,
                           vfs::InodeType::File, std::nullopt);
  const InodePartition<ExtendedAttributeName> key{ino(2), ExtendedAttributeName("user.a")};
  (void)cache.extended_attribute_cache.try_insert(key, ExtendedAttributeEntry{"user.a", "v", CacheStatus::clean()});
  const std::vector<std::byte> data(100, std::byte{1});
  EXPECT_FALSE(cache.try_insert_file_data(ino(2), data, 0, std::nullopt, CacheStatus::clean(),
                                          file::PopulationSource::Hint, std::nullopt));
  const auto name = kelvane_common::types::DirectoryEntryName::from_text("child");
  (void)cache.dirent_cache.insert(ino(2), name, ino(4), CacheStatus::clean());
  cache.remove_inode(ino(2));
  EXPECT_FALSE(cache.dirent_cache.lookup(ino(2), name).has_value());
  EXPECT_FALSE(cache.attribute_cache.get(ino(2)).has_value());
  EXPECT_FALSE(cache.extended_attribute_cache.get(key).has_value());
  EXPECT_EQ(cache.file_data_cache->shard_for(ino(2)).len(), 0u);
}

TEST(CacheFacade, InvalidateListsEachInodeOnceAtItsFirstPosition) {
  Cache cache = build();
  EXPECT_EQ(cache.invalidate().evicted_inodes, std::vector<InodeIdV1>{InodeIdV1::ROOT});

  auto empty = cache.invalidate();
  EXPECT_TRUE(empty.evicted_inodes.empty());
  EXPECT_EQ(empty.attribute_count + empty.extended_attribute_count + empty.file_data_count, 0u);

  (void)cache.insert_inode(ino(3), attributes(ino(3), 1), CacheValidity::clean(1h, std::nullopt), true,
                           vfs::InodeType::File, std::nullopt);
  for (std::uint64_t inode : {5, 3}) {
    for (const char* name : {"user.a", "user.b"}) {
      (void)cache.extended_attribute_cache.try_insert(
          InodePartition<ExtendedAttributeName>{ino(inode), ExtendedAttributeName(name)},
          ExtendedAttributeEntry{name, "v", CacheStatus::clean()});
    }
  }
  (void)cache.dirent_cache.insert(ino(7), kelvane_common::types::DirectoryEntryName::from_text("x"), ino(8),
                                  CacheStatus::clean());
  (void)cache.dirent_cache.insert(ino(5), kelvane_common::types::DirectoryEntryName::from_text("y"), ino(8),
                                  CacheStatus::clean());
  // A dirty attribute is not drained.
  auto dirty = cache.insert_inode(ino(9), attributes(ino(9), 1), CacheValidity::dirty({1}), true,
                                  vfs::InodeType::File, std::nullopt);
  dirty.reset();
  auto report = cache.invalidate();
  EXPECT_EQ(report.evicted_inodes, (std::vector<InodeIdV1>{ino(3), ino(5), ino(7)}));
  EXPECT_EQ(report.attribute_count, 1u);
  EXPECT_EQ(report.extended_attribute_count, 4u);
  EXPECT_EQ(report.dirent_count, 2u);
  EXPECT_EQ(report.dentries.size(), 2u);
  EXPECT_TRUE(cache.attribute_cache.get(ino(9)).has_value());
}

// What a refused change left behind leaves the caches, targeted (the
// inodes a refused change touched) or everywhere (once nothing can commit):
// dirty attributes, extended attributes and entries, inodes the server does
// not know, inodes marked deleted, a file's unsent data; clean entries
// stay, and a directory that lost an entry is no longer fully cached.
TEST(CacheFacade, DiscardingUnsentChangesDropsWhatTheServerLacks) {
  const auto name = kelvane_common::types::DirectoryEntryName::from_text;
  for (const bool everywhere : {false, true}) {
    SCOPED_TRACE(everywhere ? "everywhere" : "targeted");
    Cache cache = build();
    auto insert = [&](std::uint64_t inode, CacheValidity validity, bool known, bool deleted) {
      InodeMetadata metadata;
      metadata.attributes = attributes(ino(inode), 1);
      metadata.validity = validity;
      metadata.known_to_server = known;
      metadata.is_deleted = deleted;
      (void)cache.attribute_cache.try_insert(ino(inode), std::move(metadata));
    };
    insert(2, CacheValidity::dirty({1}), true, false);
    insert(3, CacheValidity::clean(1h, std::nullopt), true, false);
    insert(4, CacheValidity::never_expires(), false, false);
    insert(5, CacheValidity::clean(1h, std::nullopt), true, true);
    const InodePartition<ExtendedAttributeName> dirty_xattr{ino(2), ExtendedAttributeName("user.d")};
    const InodePartition<ExtendedAttributeName> clean_xattr{ino(2), ExtendedAttributeName("user.c")};
    (void)cache.extended_attribute_cache.try_insert(dirty_xattr,
                                                    ExtendedAttributeEntry{"user.d", "v", CacheStatus::dirty({1})});
    (void)cache.extended_attribute_cache.try_insert(clean_xattr,
                                                    ExtendedAttributeEntry{"user.c", "v", CacheStatus::clean()});
    const InodeIdV1 directory = ino(6);
    (void)cache.dirent_cache.insert(directory, name("old"), ino(3), CacheStatus::clean());
    (void)cache.dirent_cache.insert(directory, name("new"), ino(4), CacheStatus::dirty({1}));
    (void)cache.dirent_cache.insert_no_entry(directory, name("gone"), CacheStatus::dirty({1}));
    const auto token = cache.dirent_cache.engine().get_partition(directory).token;
    ASSERT_TRUE(cache.dirent_cache.engine().try_mark_partition_complete(directory,
                                                                        kelvane_common::time::now() + 1h, token));
    ASSERT_TRUE(cache.dirent_cache.is_fully_cached(directory));
    // A listing of a directory that is not fully cached took its token
    // beside an unsent removal, whose name it left out of what it put in the
    // cache; the discard must keep that listing from marking the directory
    // complete, or the name would read as absent once the removal is gone.
    const InodeIdV1 listed = ino(8);
    (void)cache.dirent_cache.insert(listed, name("kept"), ino(3), CacheStatus::clean());
    (void)cache.dirent_cache.insert_no_entry(listed, name("removed"), CacheStatus::dirty({1}));
    const auto listing_token = cache.dirent_cache.engine().get_partition(listed).token;
    ASSERT_FALSE(cache.dirent_cache.is_fully_cached(listed));
    {
      auto file = *cache.file_data_cache->get_or_create_ref(ino(2));
      asio::io_context io;
      auto reserved = kelvane_common::async::testing::run_to_completion(
          io, cache.file_data_cache->reserve_dirty(ino(2), 0, 10));
      ASSERT_TRUE(reserved.has_value());
      const std::vector<std::byte> data(10, std::byte{1});
      cache.file_data_cache->insert(file, std::move(*reserved), 0, data, 10, CacheStatus::dirty({1}),
                                    file::PopulationSource::UserRequest);
    }

    // What a commit on its way carries (nonce 2) stays for that commit's end.
    insert(7, CacheValidity::dirty({2}), false, false);
    const InodePartition<ExtendedAttributeName> sent_xattr{ino(7), ExtendedAttributeName("user.s")};
    (void)cache.extended_attribute_cache.try_insert(sent_xattr,
                                                    ExtendedAttributeEntry{"user.s", "v", CacheStatus::dirty({2})});
    (void)cache.dirent_cache.insert(directory, name("sent"), ino(7), CacheStatus::dirty({2}));
    CommitsInFlight::Entry in_flight = cache.commits_in_flight->enter({vfs::RequestNonce{2}});
    auto discard = [&] {
      if (everywhere) return cache.discard_all_unsent_changes();
      cache.discard_unsent_changes({ino(2), ino(3), ino(4), ino(5), directory, ino(7), listed});
      return CacheInvalidationReport{};
    };

    const auto report = discard();
    if (everywhere) {
      EXPECT_EQ(report.attribute_count, 3u);
      EXPECT_EQ(report.extended_attribute_count, 1u);
      EXPECT_EQ(report.dirent_count, 3u);
      EXPECT_EQ(report.file_data_count, 1u);
    }
    EXPECT_TRUE(cache.attribute_cache.get(ino(7)).has_value());
    EXPECT_TRUE(cache.extended_attribute_cache.get(sent_xattr).has_value());
    EXPECT_TRUE(cache.dirent_cache.lookup(directory, name("sent")).has_value());
    in_flight.leave();
    (void)discard();
    EXPECT_FALSE(cache.attribute_cache.get(ino(7)).has_value());
    EXPECT_FALSE(cache.extended_attribute_cache.get(sent_xattr).has_value());
    EXPECT_FALSE(cache.dirent_cache.lookup(directory, name("sent")).has_value());
    EXPECT_FALSE(cache.attribute_cache.get(ino(2)).has_value());
    EXPECT_TRUE(cache.attribute_cache.get(ino(3)).has_value());
    EXPECT_FALSE(cache.attribute_cache.get(ino(4)).has_value());
    EXPECT_FALSE(cache.attribute_cache.get(ino(5)).has_value());
    EXPECT_FALSE(cache.extended_attribute_cache.get(dirty_xattr).has_value());
    EXPECT_TRUE(cache.extended_attribute_cache.get(clean_xattr).has_value());
    EXPECT_TRUE(cache.dirent_cache.lookup(directory, name("old")).has_value());
    EXPECT_FALSE(cache.dirent_cache.lookup(directory, name("new")).has_value());
    EXPECT_FALSE(cache.dirent_cache.lookup(directory, name("gone")).has_value());
    EXPECT_FALSE(cache.dirent_cache.is_fully_cached(directory));
    EXPECT_FALSE(cache.dirent_cache.lookup(listed, name("removed")).has_value());
    EXPECT_FALSE(cache.dirent_cache.engine().try_mark_partition_complete(
        listed, kelvane_common::time::now() + 1h, listing_token));
    EXPECT_FALSE(cache.dirent_cache.is_fully_cached(listed));
    // The file's entries may all be evicted: the page, emptied, and the block map.
    const auto& shard = cache.file_data_cache->shard_for(ino(2));
    EXPECT_EQ(shard.len(), 2u);
    EXPECT_EQ(shard.eviction_order().size(), 2u);
    // Nothing of it is pinned: everything left goes on invalidation.
    (void)cache.invalidate();
    EXPECT_EQ(cache.attribute_cache.len(), 0u);
    EXPECT_EQ(cache.dirent_cache.engine().len(), 0u);
  }
}

TEST(CacheFacade, EvictionFsyncCompletesWhenACacheIsFullOfDirtyEntries) {
  CacheBuilder builder;
  builder.extended_attribute_capacity = 1;
  Cache cache = build(builder);
  asio::io_context io;
  bool synced = false;
  asio::co_spawn(io, cache.notified_eviction_fsync(), [&](std::exception_ptr) { synced = true; });
  io.poll();
  EXPECT_FALSE(synced);

  (void)cache.extended_attribute_cache.try_insert(
      InodePartition<ExtendedAttributeName>{ino(2), ExtendedAttributeName("a")},
      ExtendedAttributeEntry{"a", "v", CacheStatus::dirty({1})});
  // A reservation on the full cache asks for a sync and waits.
  bool reserved = false;
  asio::co_spawn(
      io,
      [engine = cache.extended_attribute_cache, &reserved]() -> asio::awaitable<void> {
        (void)co_await engine.reserve_one(InodePartition<ExtendedAttributeName>{ino(3), ExtendedAttributeName("b")});
        reserved = true;
      },
      asio::detached);
  EXPECT_TRUE(kelvane_common::async::testing::run_until(io, [&] { return synced; }));

  // What the sync would do: the entry becomes clean, and the waiting reservation gets its slot.
  {
    auto ref = cache.extended_attribute_cache.get(InodePartition<ExtendedAttributeName>{ino(2), ExtendedAttributeName("a")});
    ref->write()->status = CacheStatus::clean();
  }
  EXPECT_TRUE(kelvane_common::async::testing::run_until(io, [&] { return reserved; }));
}

TEST(CacheFacade, ServerDataFillsOnlyHoles) {
  Cache cache = build();
  auto metadata = *cache.file_data_cache->get_or_create_ref(ino(2));
  const std::vector<std::byte> user(10, std::byte{'u'});
  cache.file_data_cache->insert(metadata, std::nullopt, 50, user, std::nullopt, CacheStatus::clean(),
                                file::PopulationSource::UserRequest);
  const std::vector<std::byte> server(100, std::byte{'s'});
  EXPECT_FALSE(cache.try_insert_file_data(ino(2), server, 0, std::nullopt, CacheStatus::clean(),
                                          file::PopulationSource::Hint, std::nullopt));
  auto [chain, size] = cache.read(metadata, 0, 100);
  EXPECT_FALSE(chain.has_gaps());
  const std::vector<std::byte> bytes = chain.to_vector();
  ASSERT_EQ(bytes.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(bytes[i], (i >= 50 && i < 60) ? std::byte{'u'} : std::byte{'s'}) << i;
  }
}

// A grant leaves no clean state trusted, whether an operation holds it or
// not: attributes, directory entries and pages expire or leave, with every
// fully-cached mark, prefetch instant and recorded file size, and clean
// extended attributes leave. What this client changed and has not
// committed stays, and so does what never expires.
TEST(CacheFacade, AGrantStopsTrustingCleanStateInUseOrNot) {
  const auto name = kelvane_common::types::DirectoryEntryName::from_text;
  Cache cache = build();
  auto clean_attributes = [&](std::uint64_t inode) {
    return cache.insert_inode(ino(inode), attributes(ino(inode), 1), CacheValidity::clean(1h, std::nullopt), true,
                              vfs::InodeType::File, std::nullopt);
  };
  (void)clean_attributes(3);
  auto held_attributes = clean_attributes(4);
  (void)cache.insert_inode(ino(2), attributes(ino(2), 1), CacheValidity::dirty({1}), true, vfs::InodeType::File,
                           std::nullopt);

  auto xattr = [&](const char* key, CacheStatus status) {
    const InodePartition<ExtendedAttributeName> partition_key{ino(2), ExtendedAttributeName(key)};
    (void)cache.extended_attribute_cache.try_insert(partition_key, ExtendedAttributeEntry{key, "v", status});
    return partition_key;
  };
  const auto clean_xattr = xattr("user.c", CacheStatus::clean());
  const auto held_xattr = xattr("user.h", CacheStatus::clean());
  const auto dirty_xattr = xattr("user.d", CacheStatus::dirty({1}));
  auto xattr_in_use = cache.extended_attribute_cache.get(held_xattr);

  const InodeIdV1 directory = ino(6);
  const auto now = kelvane_common::time::now();
  (void)cache.dirent_cache.insert(directory, name("a"), ino(3), CacheStatus::clean());
  auto entry_in_use = cache.dirent_cache.insert_no_entry(directory, name("b"), CacheStatus::clean()).take_ref();
  (void)cache.dirent_cache.insert(directory, name("c"), ino(4), CacheStatus::dirty({1}));
  const auto& entries = cache.dirent_cache.engine();
  const auto token = entries.get_partition(directory).token;
  ASSERT_TRUE(entries.try_mark_partition_complete(directory, now + 1h, token));
  entries.set_last_prefetch_attempt(directory, now);
  ASSERT_TRUE(cache.dirent_cache.has_recent_prefetch(directory));
  const auto token_of_absent = entries.get_partition(ino(9)).token;

  // Two clean pages (one in use) and a size the server set; and a write not
  // committed yet.
  const auto page_size = file::CACHE_PAGE_SIZE;
  auto file = *cache.file_data_cache->get_or_create_ref(ino(7));
  const std::vector<std::byte> server(2 * page_size, std::byte{'s'});
  cache.file_data_cache->insert(file, std::nullopt, 0, server, std::nullopt, CacheStatus::clean(),
                                file::PopulationSource::UserRequest);
  cache.file_data_cache->apply_conditional_setattr_size(file, 2 * page_size, 0);
  auto page_in_use = cache.file_data_cache->shard_for(ino(7)).get(
      InodePartition<file::DataKey>{ino(7), file::DataKey::page(kelvane_common::types::FileOffset(page_size))});
  ASSERT_TRUE(page_in_use.has_value());
  auto unsent = *cache.file_data_cache->get_or_create_ref(ino(8));
  {
    asio::io_context io;
    auto reserved =
        kelvane_common::async::testing::run_to_completion(io, cache.file_data_cache->reserve_dirty(ino(8), 0, 10));
    ASSERT_TRUE(reserved.has_value());
    const std::vector<std::byte> data(10, std::byte{'u'});
    cache.file_data_cache->insert(unsent, std::move(*reserved), 0, data, 10, CacheStatus::dirty({1}),
                                  file::PopulationSource::UserRequest);
  }

  cache.note_delegation_granted(InodeIdV1::ROOT);

  EXPECT_FALSE(cache.get_inode_ref(ino(3)).has_value());
  EXPECT_FALSE(cache.get_inode_ref(ino(4)).has_value()) << "in use";
  EXPECT_TRUE(cache.get_inode_ref(ino(2)).has_value()) << "dirty";
  EXPECT_TRUE(cache.get_inode_ref(InodeIdV1::ROOT).has_value()) << "never expires";

  EXPECT_FALSE(cache.extended_attribute_cache.get(clean_xattr).has_value());
  EXPECT_FALSE(cache.extended_attribute_cache.get(held_xattr).has_value()) << "in use";
  EXPECT_TRUE(cache.extended_attribute_cache.get(dirty_xattr).has_value());

  EXPECT_FALSE(cache.dirent_cache.lookup(directory, name("a")).has_value());
  EXPECT_FALSE(cache.dirent_cache.lookup(directory, name("b")).has_value()) << "in use";
  EXPECT_TRUE(cache.dirent_cache.lookup(directory, name("c")).has_value());
  EXPECT_FALSE(cache.dirent_cache.is_fully_cached(directory));
  EXPECT_FALSE(cache.dirent_cache.has_recent_prefetch(directory));
  // A listing gathered before the grant no longer marks its directory, even
  // one that had no entries then.
  EXPECT_FALSE(entries.try_mark_partition_complete(directory, now + 1h, token).has_value());
  (void)cache.dirent_cache.insert(ino(9), name("z"), ino(3), CacheStatus::clean());
  EXPECT_FALSE(entries.try_mark_partition_complete(ino(9), now + 1h, token_of_absent).has_value());

  {
    auto [bytes, size] = cache.read(file, 0, 2 * page_size);
    EXPECT_TRUE(bytes.covered().ranges().empty()) << bytes.debug_text();
    EXPECT_EQ(size, std::nullopt);
  }
  auto [bytes, size] = cache.read(unsent, 0, 10);
  EXPECT_EQ(bytes.to_vector(), std::vector<std::byte>(10, std::byte{'u'}));
  EXPECT_EQ(size, 10u);
}

// An answer asked before a grant may miss what others changed before they
// gave the delegation back; one asked before a commit of this client removed
// the inode (or directory) it is about may still show it, after the commit
// dropped what would tell. No cache takes either in, and one asked after the
// event goes in.
TEST(CacheFacade, AnAnswerAskedBeforeAGrantOrARemovalIsNotInstalled) {
  const auto name = kelvane_common::types::DirectoryEntryName::from_text;
  const InodePartition<ExtendedAttributeName> xattr_key{ino(3), ExtendedAttributeName("user.a")};
  const std::vector<std::byte> data(10, std::byte{'s'});
  kelvane_common::proto::file_protocol::ReadDirectoryResponse page;
  {
    auto* listed = page.add_entries();
    listed->set_name("listed");
    listed->mutable_inode_location()->set_inode_id(5);
  }
  struct Install {
    const char* label;
    // Whether the answer asked at the ticket went in.
    std::function<bool(const Cache&, const ServerReadTicket&)> install;
    std::function<bool(const Cache&)> cached;
  };
  const std::vector<Install> installs = {
      {"attributes",
       [](const Cache& cache, const ServerReadTicket& asked) {
         return cache.insert_server_attributes(ino(3), attributes(ino(3), 5), vfs::JournalNonce{1, 1}, asked,
                                               std::nullopt)
             .has_value();
       },
       [](const Cache& cache) { return cache.get_inode_ref(ino(3)).has_value(); }},
      {"published attributes",
       [](const Cache& cache, const ServerReadTicket& asked) {
         return cache.publish_server_inode_attributes(ino(3), attributes(ino(3), 5), vfs::JournalNonce{1, 1}, asked)
             .has_value();
       },
       [](const Cache& cache) { return cache.get_inode_ref(ino(3)).has_value(); }},
      {"extended attribute",
       [&](const Cache& cache, const ServerReadTicket& asked) {
         return cache.insert_server_extended_attribute(xattr_key, "v", asked, std::nullopt).has_value();
       },
       [&](const Cache& cache) { return cache.extended_attribute_cache.get(xattr_key).has_value(); }},
      {"file data",
       [&](const Cache& cache, const ServerReadTicket& asked) {
         return cache.insert_server_file_data(*cache.file_data_cache->get_or_create_ref(ino(3)), 0, data,
                                              file::PopulationSource::UserRequest, asked);
       },
       [](const Cache& cache) {
         return !cache.read(*cache.file_data_cache->get_or_create_ref(ino(3)), 0, 10).first.covered().ranges().empty();
       }},
      {"directory entry",
       [&](const Cache& cache, const ServerReadTicket& asked) {
         return cache.dirent_cache.insert_server_answer(ino(6), name("x"), std::nullopt, asked).has_value();
       },
       [&](const Cache& cache) { return cache.dirent_cache.lookup(ino(6), name("x")).has_value(); }},
      {"listing page",
       [&](const Cache& cache, const ServerReadTicket& asked) {
         return !cache.dirent_cache.populate_from_readdir(ino(6), page, name("skipped"), &asked)
                     .is<directory::PopulateOutcome::NotComplete>();
       },
       [&](const Cache& cache) {
         return cache.dirent_cache.lookup(ino(6), name("listed")).has_value() ||
                cache.dirent_cache.is_fully_cached(ino(6));
       }},
  };
  struct Event {
    const char* label;
    std::function<void(const Cache&)> happen;
  };
  const std::vector<Event> events = {
      {"grant", [](const Cache& cache) { cache.note_delegation_granted(InodeIdV1::ROOT); }},
      {"removal",
       [](const Cache& cache) {
         cache.remove_inode(ino(3));
         cache.remove_inode(ino(6));
       }},
  };
  for (const Event& event : events) {
    for (const Install& c : installs) {
      SCOPED_TRACE(std::string(event.label) + ": " + c.label);
      Cache cache = build();
      const ServerReadTicket before = cache.begin_server_read();
      event.happen(cache);
      EXPECT_FALSE(c.install(cache, before));
      EXPECT_FALSE(c.cached(cache));
      EXPECT_TRUE(c.install(cache, cache.begin_server_read()));
      EXPECT_TRUE(c.cached(cache));
    }
  }
  // A removal outdates answers about that inode only.
  Cache cache = build();
  const ServerReadTicket before = cache.begin_server_read();
  cache.remove_inode(ino(4));
  EXPECT_TRUE(installs.front().install(cache, before));
}

// Once a commit of this client changed an inode, an answer about its
// attributes or data asked before would bring back an older size or older
// bytes (the commit's entries may have left the cache meanwhile): it is not
// installed; nor, once a delegation of the inode (a file) was granted, one
// that may predate what another client changed before giving it back.
// Answers about other inodes, and answers asked after, are.
TEST(CacheFacade, AnAnswerAskedBeforeACommitOrAGrantOfItsInodeIsNotInstalled) {
  const std::vector<std::byte> data(10, std::byte{'s'});
  struct Install {
    const char* label;
    std::function<bool(const Cache&, InodeIdV1, const ServerReadTicket&)> install;
    std::function<bool(const Cache&, InodeIdV1)> cached;
  };
  const auto attributes_cached = [](const Cache& cache, InodeIdV1 inode) {
    return cache.get_inode_ref(inode).has_value();
  };
  const std::vector<Install> installs = {
      {"attributes",
       [](const Cache& cache, InodeIdV1 inode, const ServerReadTicket& asked) {
         return cache.insert_server_attributes(inode, attributes(inode, 5), vfs::JournalNonce{1, 1}, asked,
                                               std::nullopt)
             .has_value();
       },
       attributes_cached},
      {"published attributes",
       [](const Cache& cache, InodeIdV1 inode, const ServerReadTicket& asked) {
         return cache.publish_server_inode_attributes(inode, attributes(inode, 5), vfs::JournalNonce{1, 1}, asked)
             .has_value();
       },
       attributes_cached},
      {"file data",
       [&](const Cache& cache, InodeIdV1 inode, const ServerReadTicket& asked) {
         return cache.insert_server_file_data(*cache.file_data_cache->get_or_create_ref(inode), 0, data,
                                              file::PopulationSource::UserRequest, asked);
       },
       [](const Cache& cache, InodeIdV1 inode) {
         return !cache.read(*cache.file_data_cache->get_or_create_ref(inode), 0, 10).first.covered().ranges().empty();
       }},
  };
  // Each event is about ino(3): a commit that changed it, or a grant of a
  // delegation of it, a file, which covers nothing else.
  struct Event {
    const char* label;
    std::function<void(const Cache&)> happen;
  };
  const std::vector<Event> events = {
      {"commit",
       [](const Cache& cache) {
         const std::vector<InodeIdV1> committed{ino(3), ino(7)};
         cache.note_inodes_committed(committed);
       }},
      {"grant of the file",
       [](const Cache& cache) {
         (void)cache.insert_inode(ino(3), attributes(ino(3), 1), CacheValidity::clean(1h, std::nullopt), true,
                                  vfs::InodeType::File, std::nullopt);
         cache.note_delegation_granted(ino(3));
       }},
  };
  for (const Event& event : events) {
    for (const Install& c : installs) {
      SCOPED_TRACE(std::string(event.label) + ": " + c.label);
      Cache cache = build();
      const ServerReadTicket before = cache.begin_server_read();
      event.happen(cache);
      EXPECT_FALSE(c.install(cache, ino(3), before));
      EXPECT_FALSE(c.cached(cache, ino(3)));
      EXPECT_TRUE(c.install(cache, ino(4), before)) << "another inode";
      EXPECT_TRUE(c.cached(cache, ino(4)));
      EXPECT_TRUE(c.install(cache, ino(3), cache.begin_server_read()));
      EXPECT_TRUE(c.cached(cache, ino(3)));
    }
  }
}

// A delegation of a file covers that file alone: its clean attributes (in
// use or not), extended attributes, pages and recorded size stop answering,
// and a change that loaded it before the grant loads it again. What the
// caches hold of every other inode keeps answering as it did: another
// file's state, a directory's entries and its fully-cached mark, a listing
// gathered before the grant. A delegation of an inode whose type the cache
// does not know may cover a directory's subtree: nothing clean is trusted
// after it; nor after one of a directory, but what the cached attributes
// place under another delegation this client holds.
TEST(CacheFacade, AGrantOfAFileStopsTrustingThatFileAlone) {
  const auto name = kelvane_common::types::DirectoryEntryName::from_text;
  const InodeIdV1 granted = ino(3);
  const InodeIdV1 other = ino(4);
  const InodeIdV1 directory = ino(6);
  const auto page_size = file::CACHE_PAGE_SIZE;
  const std::vector<std::byte> server(page_size, std::byte{'s'});
  struct Seeded {
    std::optional<InodeMetadataRef> held_attributes;
    std::optional<file::DataRef> held_page;
    ExtendedAttributeKey xattr;
  };
  auto seed = [&](const Cache& cache, InodeIdV1 file, std::optional<InodeIdV1> parent = std::nullopt) {
    Seeded seeded{.xattr = {file, ExtendedAttributeName("user.a")}};
    vfs::InodeAttributes seeded_attributes = attributes(file, page_size);
    if (parent) seeded_attributes.backpointers.push_back({*parent, "f" + std::to_string(file.value())});
    seeded.held_attributes = cache.insert_inode(file, std::move(seeded_attributes),
                                                CacheValidity::clean(1h, std::nullopt), true, vfs::InodeType::File,
                                                std::nullopt);
    (void)cache.extended_attribute_cache.try_insert(seeded.xattr,
                                                    ExtendedAttributeEntry{"user.a", "v", CacheStatus::clean()});
    auto data = *cache.file_data_cache->get_or_create_ref(file);
    cache.file_data_cache->insert(data, std::nullopt, 0, server, std::nullopt, CacheStatus::clean(),
                                  file::PopulationSource::UserRequest);
    cache.file_data_cache->apply_conditional_setattr_size(data, page_size, 0);
    seeded.held_page = cache.file_data_cache->shard_for(file).get(
        InodePartition<file::DataKey>{file, file::DataKey::page(kelvane_common::types::FileOffset(0))});
    return seeded;
  };
  auto trusted = [&](const Cache& cache, InodeIdV1 file, const Seeded& seeded) {
    auto [bytes, size] = cache.read(*cache.file_data_cache->get_or_create_ref(file), 0, page_size);
    const bool pages = !bytes.covered().ranges().empty();
    const bool attributes_valid = cache.get_inode_ref(file).has_value();
    const bool xattr = cache.extended_attribute_cache.get(seeded.xattr).has_value();
    EXPECT_EQ(pages, attributes_valid);
    EXPECT_EQ(size.has_value(), attributes_valid);
    EXPECT_EQ(xattr, attributes_valid);
    return attributes_valid;
  };
  auto seed_directory = [&](const Cache& cache) {
    (void)cache.dirent_cache.insert(directory, name("a"), granted, CacheStatus::clean());
    (void)cache.dirent_cache.insert_no_entry(directory, name("b"), CacheStatus::clean());
    const auto& entries = cache.dirent_cache.engine();
    const auto token = entries.get_partition(directory).token;
    EXPECT_TRUE(entries.try_mark_partition_complete(directory, kelvane_common::time::now() + 1h, token));
    return token;
  };

  Cache cache = build();
  const Seeded of_granted = seed(cache, granted);
  const Seeded of_other = seed(cache, other);
  (void)seed_directory(cache);
  const InodeIdV1 listed = ino(7);
  (void)cache.dirent_cache.insert(listed, name("a"), other, CacheStatus::clean());
  const auto listing = cache.dirent_cache.engine().get_partition(listed).token;
  const ServerReadTicket before = cache.begin_server_read();

  cache.note_delegation_granted(granted);

  EXPECT_FALSE(trusted(cache, granted, of_granted));
  EXPECT_TRUE(cache.outdated_since(before, granted));
  EXPECT_TRUE(trusted(cache, other, of_other));
  EXPECT_FALSE(cache.outdated_since(before, other));
  EXPECT_FALSE(cache.outdated_since(before));
  EXPECT_TRUE(cache.dirent_cache.lookup(directory, name("a")).has_value());
  EXPECT_TRUE(cache.dirent_cache.lookup(directory, name("b")).has_value());
  EXPECT_TRUE(cache.dirent_cache.is_fully_cached(directory));
  EXPECT_TRUE(cache.dirent_cache.engine()
                  .try_mark_partition_complete(listed, kelvane_common::time::now() + 1h, listing)
                  .has_value())
      << "a listing gathered before the grant";
  EXPECT_TRUE(cache.dirent_cache.insert_server_answer(directory, name("c"), std::nullopt, before).has_value());

  Cache unknown = build();
  const Seeded seeded = seed(unknown, other);
  (void)seed_directory(unknown);
  unknown.note_delegation_granted(ino(9));
  EXPECT_FALSE(trusted(unknown, other, seeded));
  EXPECT_FALSE(unknown.dirent_cache.lookup(directory, name("a")).has_value());
  EXPECT_FALSE(unknown.dirent_cache.is_fully_cached(directory));

  // The directory holds a delegation; one file lies in it, the other in a
  // directory the caches do not place.
  Cache held = build();
  const Seeded under = seed(held, granted, directory);
  const Seeded loose = seed(held, other, ino(8));
  (void)seed_directory(held);
  const std::vector<InodeIdV1> delegations{directory};
  held.note_delegation_granted(ino(9), delegations);
  EXPECT_TRUE(trusted(held, granted, under));
  EXPECT_FALSE(trusted(held, other, loose));
  EXPECT_TRUE(held.dirent_cache.lookup(directory, name("a")).has_value());
  EXPECT_TRUE(held.dirent_cache.is_fully_cached(directory));
}

// A place proves only what the cache still answers with. The steps: the
// client has directory P cached in H, and another client moves P into D
// unseen; H is checked out while a call holds P's attributes, which expire
// in place still saying "in H"; a file X of P is cached after that grant
// (its attributes, a page, an extended attribute), true at that moment; the
// other client changes X under D; then D is checked out while H is held.
// X's place runs through P's expired entry, so nothing proves X under H:
// X's clean state goes. A file cached in H after H's grant stays.
TEST(CacheFacade, ADirectoryGrantTrustsNoPlaceThroughAnExpiredEntry) {
  const InodeIdV1 h = ino(10);
  const InodeIdV1 d = ino(20);
  const InodeIdV1 p = ino(30);
  const InodeIdV1 x = ino(40);
  const InodeIdV1 in_h = ino(50);
  const std::vector<std::byte> bytes(10, std::byte{'o'});
  Cache cache = build();
  vfs::InodeAttributes of_p = attributes(p, 4096);
  of_p.inode_type = vfs::InodeType::Directory;
  of_p.backpointers.push_back({h, "p"});
  (void)cache.insert_inode(p, of_p, CacheValidity::clean(1h, std::nullopt), true, vfs::InodeType::Directory,
                           std::nullopt);

  {
    auto held_by_a_call = cache.get_inode_ref(p);
    ASSERT_TRUE(held_by_a_call.has_value());
    cache.note_delegation_granted(h);
  }
  ASSERT_TRUE(cache.attribute_cache.get(p).has_value()) << "expired in place, still cached";
  ASSERT_FALSE(cache.get_inode_ref(p).has_value());

  const ServerReadTicket after_h = cache.begin_server_read();
  auto cache_file = [&](InodeIdV1 file, InodeIdV1 parent) {
    vfs::InodeAttributes of_file = attributes(file, bytes.size());
    of_file.inode_type = vfs::InodeType::File;
    of_file.backpointers.push_back({parent, "f"});
    ASSERT_TRUE(cache.insert_server_attributes(file, of_file, vfs::JournalNonce{1, 1}, after_h, std::nullopt));
    ASSERT_TRUE(cache.insert_server_file_data(*cache.file_data_cache->get_or_create_ref(file), 0, bytes,
                                              file::PopulationSource::UserRequest, after_h));
    ASSERT_TRUE(cache.insert_server_extended_attribute({file, ExtendedAttributeName("user.a")}, "old", after_h,
                                                       std::nullopt));
  };
  cache_file(x, p);
  cache_file(in_h, h);

  const std::vector<InodeIdV1> held{h};
  cache.note_delegation_granted(d, held);

  for (const auto& [file, kept] : {std::pair{x, false}, std::pair{in_h, true}}) {
    SCOPED_TRACE(file.debug_text());
    EXPECT_EQ(cache.get_inode_ref(file).has_value(), kept);
    EXPECT_EQ(cache.extended_attribute_cache.get({file, ExtendedAttributeName("user.a")}).has_value(), kept);
    EXPECT_EQ(!cache.read(*cache.file_data_cache->get_or_create_ref(file), 0, bytes.size())
                   .first.covered()
                   .ranges()
                   .empty(),
              kept);
  }
}

// The same for every kind of entry that places the parent: what the cache
// answers with (clean and live, dirty) proves the child under the held
// delegation; what it does not (clean and expired, marked deleted) does not.
TEST(CacheFacade, ADirectoryGrantTakesPlacesOnlyFromEntriesThatAnswer) {
  const InodeIdV1 h = ino(10);
  const InodeIdV1 p = ino(30);
  const InodeIdV1 x = ino(40);
  struct Case {
    const char* label;
    CacheValidity validity;
    bool deleted;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"clean", CacheValidity::clean(1h, std::nullopt), false, true},
      {"dirty", CacheValidity::dirty({7}), false, true},
      {"clean, expired", CacheValidity::clean_until(kelvane_common::time::now(), std::nullopt), false, false},
      {"marked deleted", CacheValidity::dirty({7}), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Cache cache = build();
    InodeMetadata of_p;
    of_p.inode_type = vfs::InodeType::Directory;
    of_p.attributes = attributes(p, 4096);
    of_p.attributes.inode_type = vfs::InodeType::Directory;
    of_p.attributes.backpointers.push_back({h, "p"});
    of_p.validity = c.validity;
    of_p.is_deleted = c.deleted;
    (void)cache.attribute_cache.try_insert(p, std::move(of_p));
    vfs::InodeAttributes of_x = attributes(x, 1);
    of_x.backpointers.push_back({p, "x"});
    (void)cache.insert_inode(x, std::move(of_x), CacheValidity::clean(1h, std::nullopt), true, vfs::InodeType::File,
                             std::nullopt);
    const std::vector<InodeIdV1> held{h};
    cache.note_delegation_granted(ino(20), held);
    EXPECT_EQ(cache.get_inode_ref(x).has_value(), c.kept);
  }
}

// Installs race grants: an answer is installed under the lock its ticket is
// checked under, and a grant is noted under it before the clean state goes.
// Right after each grant, no entry it covers that answers may come from a
// question asked before it. Each answer carries its ticket: as the size of
// the attributes, the inode of the directory entry. The grants are of the
// root, of one of the files, and of a directory while another delegation is
// held, under which the attributes place every other file (those it may
// leave trusted).
TEST(CacheGrantConcurrency, NoAnswerAskedBeforeAGrantAnswersAfterIt) {
  constexpr std::uint64_t KEYS = 8;
  constexpr int GRANTS = 3000;
  constexpr int INSTALLERS = 3;
  const auto name = [](std::uint64_t key) {
    return kelvane_common::types::DirectoryEntryName::from_text("n" + std::to_string(key));
  };
  const InodeIdV1 directory = ino(1000);
  const InodeIdV1 held = ino(2000);
  const InodeIdV1 loose = ino(3000);
  const auto under_held = [](std::uint64_t key) { return key % 2 == 0; };
  Cache cache = build();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> violations{0};
  std::latch started(INSTALLERS + 1);
  std::vector<std::thread> installers;
  for (int t = 0; t < INSTALLERS; ++t) {
    installers.emplace_back([&, t] {
      started.arrive_and_wait();
      for (std::uint64_t round = 0; !done.load(); ++round) {
        const std::uint64_t key = (round + static_cast<std::uint64_t>(t)) % KEYS;
        const ServerReadTicket asked = cache.begin_server_read();
        vfs::InodeAttributes answer = attributes(ino(10 + key), asked.events_seen);
        answer.backpointers.push_back({under_held(key) ? held : loose, "n" + std::to_string(key)});
        (void)cache.insert_server_attributes(ino(10 + key), std::move(answer), std::nullopt, asked, std::nullopt);
        (void)cache.dirent_cache.insert_server_answer(directory, name(key), ino(asked.events_seen + 1), asked);
      }
    });
  }
  started.arrive_and_wait();
  const std::vector<InodeIdV1> delegations{held};
  for (int grant = 0; grant < GRANTS; ++grant) {
    enum class Kind : std::uint8_t { Root, File, Directory };
    const auto kind = static_cast<Kind>(grant % 3);
    // A grant of a file covers that file alone (all, when its attributes
    // are not cached at that moment).
    const std::uint64_t file = static_cast<std::uint64_t>(grant / 3) % KEYS;
    // Only grants move the count here: an answer asked at or after the
    // grant carries more than the count before it.
    const std::uint64_t floor = cache.begin_server_read().events_seen + 1;
    switch (kind) {
      case Kind::Root:
        cache.note_delegation_granted(InodeIdV1::ROOT);
        break;
      case Kind::File:
        cache.note_delegation_granted(ino(10 + file));
        break;
      case Kind::Directory:
        cache.note_delegation_granted(ino(9), delegations);
        break;
    }
    for (std::uint64_t key = 0; key < KEYS; ++key) {
      if (kind == Kind::File && key != file) continue;
      // What the attributes place under the held delegation may stay.
      if (kind != Kind::Directory || !under_held(key)) {
        if (auto ref = cache.get_inode_ref(ino(10 + key))) {
          if (ref->read()->attributes.size < floor) violations.fetch_add(1);
        }
      }
      if (kind == Kind::File) continue;
      if (auto ref = cache.dirent_cache.lookup(directory, name(key))) {
        auto value = ref->read();
        const auto* positive = value->as_positive();
        if (positive == nullptr || positive->inode_id.value() < floor + 1) violations.fetch_add(1);
      }
    }
  }
  done.store(true);
  for (auto& installer : installers) installer.join();
  EXPECT_EQ(violations.load(), 0u);
}

}  // namespace
}  // namespace tamsel_client::cache
