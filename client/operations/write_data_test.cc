#include "client/operations/write_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/operations/file_system.h"
#include "client/vfs/limits.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/namespace_fixture.h"
#include "client/operations/testing/read_only_fixture.h"
#include "common/bytes/chain.h"

namespace tamsel_client::operations {
namespace {

using err::FileError;
using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;
using testing::RequestCase;

constexpr std::uint64_t PAGE = cache::file::CACHE_PAGE_SIZE;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

TEST(WritePieces, CutAtPageBoundariesInOffsetOrder) {
  struct Case {
    const char* name;
    std::uint64_t offset, length, max_pages;
    std::optional<std::vector<WritePiece>> pieces;
  };
  const std::vector<Case> cases = {
      {"empty write is one empty piece", 100, 0, 4, std::vector<WritePiece>{{100, 0, 0}}},
      {"fits", 10, 2 * PAGE, 3, std::vector<WritePiece>{{10, 2 * PAGE, 0}}},
      {"one page each, unaligned start", PAGE - 1, 3, 1, std::vector<WritePiece>{{PAGE - 1, 1, 0}, {PAGE, 2, 1}}},
      {"two pages each", 0, 5 * PAGE, 2,
       std::vector<WritePiece>{{0, 2 * PAGE, 0}, {2 * PAGE, 2 * PAGE, 2 * PAGE}, {4 * PAGE, PAGE, 4 * PAGE}}},
      {"ends at the last byte", MAX - 9, 9, 1, std::vector<WritePiece>{{MAX - 9, 9, 0}}},
      {"end wraps", MAX - 1, 3, 1, std::nullopt},
      {"end wraps, huge offset and length", MAX, MAX, 8, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_write(c.offset, c.length, c.max_pages), c.pieces) << c.name;

  EXPECT_EQ(max_write_pages(800), 399u);
  EXPECT_EQ(max_write_pages(2), 1u);
  EXPECT_EQ(max_write_pages(1), 1u);
}

class WriteDataTest : public testing::FileSystemFixture {
 protected:
  explicit WriteDataTest(cache::CacheBuilder cache_sizes = {}) : FileSystemFixture({}, 1, {}, cache_sizes) {}

  // A delegation the way a checkout takes one: pending, granted by the
  // service, then active.
  void checkout(InodeIdV1 inode) {
    ASSERT_EQ(run(delegation_manager()->create_pending_delegation(inode)),
              delegation::DelegationManager::PendingCreation::Created);
    ASSERT_TRUE(run(file_system().service().checkout(inode, false, std::nullopt)));
    delegation_manager()->set_delegation_active(inode);
    delegation_manager()->notify_checkout_completed(inode);
  }

  kelvane_common::Result<void, FileError> write(InodeIdV1 inode, std::uint64_t offset, const std::string& data) {
    return run(file_system().write(inode, FileOffset(offset), bytes_of(data), std::nullopt));
  }

  void sync() { ASSERT_TRUE(run(file_system().transaction_scheduler()->sync(std::nullopt, false))); }

  std::string server_bytes(InodeIdV1 inode) { return model().inode(inode.value())->bytes; }

  cache::InodeMetadata cached(InodeIdV1 inode) {
    auto ref = cache().attribute_cache.get(inode);
    EXPECT_TRUE(ref.has_value());
    return *ref->read();
  }

  // Overwrites the cached attributes, as a change made earlier would.
  void set_cached(InodeIdV1 inode, const std::function<void(vfs::InodeAttributes&)>& change) {
    auto ref = run(file_system().get_or_load_attributes(inode, std::nullopt));
    ASSERT_TRUE(ref);
    change(ref->write()->attributes);
  }

  std::size_t data_entries(InodeIdV1 inode) { return cache().file_data_cache->shard_for(inode).len(); }
};

TEST_F(WriteDataTest, WritesUnderACheckedOutFileReachTheServerWithTheGapZeroed) {
  const InodeIdV1 file(model().make_file(1, "f", "hello"));
  checkout(file);
  ASSERT_TRUE(write(file, 2, "AB"));
  // Past the end, in the second page: [5, 40000) is a gap.
  ASSERT_TRUE(write(file, 40000, "XYZ"));
  EXPECT_EQ(cached(file).attributes.size, 40003u);
  EXPECT_TRUE(cached(file).validity.is_dirty());
  EXPECT_EQ(requests(RequestCase::REQUEST_DATA_NOT_SET), 0u) << "nothing is sent before the sync";

  sync();
  std::string expected = "heABo" + std::string(40000 - 5, '\0') + "XYZ";
  EXPECT_EQ(server_bytes(file), expected);
  EXPECT_EQ(model().inode(file.value())->attributes.size(), 40003u);

  // Committed: clean, the guards given back, and everything evictable.
  EXPECT_FALSE(cached(file).validity.is_dirty());
  EXPECT_EQ(delegation_manager()->delegation_references(file), 0u);
  (void)cache().invalidate();
  EXPECT_EQ(data_entries(file), 0u);
  EXPECT_FALSE(cache().attribute_cache.get(file).has_value());
}

TEST_F(WriteDataTest, ARootDelegationCoversAFileBelowADirectory) {
  const std::uint64_t dir = model().make_directory(1, "d");
  const InodeIdV1 file(model().make_file(dir, "f"));
  checkout(InodeIdV1::ROOT);
  ASSERT_TRUE(write(file, 0, "data"));
  sync();
  EXPECT_EQ(server_bytes(file), "data");
  EXPECT_EQ(delegation_manager()->delegation_references(InodeIdV1::ROOT), 0u);
}

TEST_F(WriteDataTest, FailuresChangeNothing) {
  const InodeIdV1 file(model().make_file(1, "f", "abc"));
  const InodeIdV1 dir(model().make_directory(1, "d"));
  const InodeIdV1 other(model().make_directory(1, "e"));
  checkout(dir);

  auto no_delegation = write(file, 0, "zz");
  ASSERT_FALSE(no_delegation);
  EXPECT_EQ(no_delegation.error().kind(), FileError::Kind::ReadOnly);

  // A directory outside any delegation is refused as read-only first.
  auto other_dir = write(other, 0, "zz");
  ASSERT_FALSE(other_dir);
  EXPECT_EQ(other_dir.error().kind(), FileError::Kind::ReadOnly);

  auto directory = write(dir, 0, "zz");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().debug_text(), "ServerError(\"Cannot write to non-file inode type (Directory)\")");
  EXPECT_FALSE(cached(dir).validity.is_dirty());
  EXPECT_EQ(delegation_manager()->delegation_references(dir), 0u);

  auto missing = write(InodeIdV1(0x999), 0, "zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FileError::Kind::NoSuchFile);

  EXPECT_FALSE(cached(file).validity.is_dirty());
  EXPECT_EQ(cached(file).attributes.size, 3u);
  EXPECT_EQ(data_entries(file), 0u);
  sync();
  EXPECT_EQ(server_bytes(file), "abc");
}

class WriteToARemovedFileTest : public testing::NamespaceFixture {};

// A file whose last name went is refused StaleFileHandle, as the walk
// refuses it without a delegation, also while a delegation far above (the
// root's, or a directory's whose path was remembered for the file) would
// still answer for it: the commit would find no file. The sync then
// succeeds.
TEST_F(WriteToARemovedFileTest, IsStaleUnderAnyDelegationAbove) {
  const InodeIdV1 root = InodeIdV1::ROOT;
  const std::uint64_t dir = model().make_directory(1, "d");
  struct Case {
    std::string label;
    bool root_delegated;  // else the directory is checked out; the root's come last
    bool replaced;        // by a rename onto its name, else unlinked
  };
  const std::vector<Case> cases = {{"unlinked under a directory", false, false},
                                   {"unlinked under the root", true, false},
                                   {"replaced under the root", true, true}};
  // Seeded before the client lists the directories, which it then holds whole.
  std::vector<InodeIdV1> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::uint64_t parent = cases[i].root_delegated ? 1 : dir;
    files.emplace_back(model().make_file(parent, "f" + std::to_string(i), "abc"));
    (void)model().make_file(parent, "g" + std::to_string(i), "new");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string f = "f" + std::to_string(i);
    const std::string g = "g" + std::to_string(i);
    const InodeIdV1 parent = c.root_delegated ? root : InodeIdV1(dir);
    const InodeIdV1 file = files[i];
    if (c.root_delegated) {
      if (i == 1) delegate_root();
    } else {
      ASSERT_TRUE(run(file_system().checkout(parent, false, std::nullopt)));
    }
    // Covered so far (the directory's path to the file is remembered).
    ASSERT_TRUE(run(file_system().write(file, FileOffset(0), bytes_of("x"), std::nullopt)));

    if (c.replaced) {
      ASSERT_TRUE(run(file_system().rename(parent, name_of(g), parent, name_of(f), std::nullopt)));
    } else {
      ASSERT_TRUE(run(file_system().unlink(parent, name_of(f), std::nullopt)));
    }
    auto refused = run(file_system().write(file, FileOffset(1), bytes_of("yz"), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), FileError::Kind::StaleFileHandle);

    sync();
    EXPECT_FALSE(model().inode(file.value()));
    if (!c.root_delegated) ASSERT_TRUE(run(file_system().checkin(parent, std::nullopt)));
  }
}

// Past the largest file the server refuses the commit; near the top of the
// 64-bit space the pages of a range wrap (a negative JavaScript offset once
// got there, and its broken invariant left the inode's locks poisoned).
TEST_F(WriteDataTest, AnEndPastTheLargestFileIsRefusedBeforeAnything) {
  const InodeIdV1 file(model().make_file(1, "f", "abc"));
  checkout(file);
  const std::size_t attribute_loads = requests(RequestCase::kGetAttributes);
  for (const auto& [offset, data] : std::vector<std::pair<std::uint64_t, std::string>>{
           {MAX - 1, "xyz"},
           {MAX - 4095, "0123456789"},
           {std::uint64_t{1} << 63, "x"},
           {vfs::MAX_FILE_SIZE - 1, "xy"},
           {vfs::MAX_FILE_SIZE + 1, ""},
       }) {
    SCOPED_TRACE(offset);
    auto refused = write(file, offset, data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), FileError::Kind::InvalidArguments);
  }
  EXPECT_EQ(requests(RequestCase::kGetAttributes), attribute_loads);
  EXPECT_EQ(data_entries(file), 0u);

  // Up to the last byte of the largest file is a write like any other, and
  // the inode's locks still serve it.
  ASSERT_TRUE(write(file, vfs::MAX_FILE_SIZE - 2, "yz"));
  ASSERT_TRUE(write(file, 0, "ABC"));
  EXPECT_EQ(cached(file).attributes.size, vfs::MAX_FILE_SIZE);
  sync();
  // Asked of the server itself: the model's full copy of the file would
  // hold every byte.
  auto server = run(service()->get_attributes(file, std::nullopt));
  ASSERT_TRUE(server) << server.error().debug_text();
  EXPECT_EQ(server->attributes.size, vfs::MAX_FILE_SIZE);
}

TEST_F(WriteDataTest, SizeTimesAndTheSetIdBits) {
  struct Case {
    std::uint32_t before, after;
  };
  // Set-user-ID always goes; set-group-ID goes only with group-execute.
  const std::vector<Case> cases = {
      {0106755, 0100755}, {0102644, 0102644}, {0104644, 0100644}, {0102754, 0100754}, {0100644, 0100644}};
  const InodeIdV1 file(model().make_file(1, "f", std::string(100, 'a')));
  checkout(file);
  for (const Case& c : cases) {
    set_cached(file, [&](vfs::InodeAttributes& a) { a.mode = c.before; });
    ASSERT_TRUE(write(file, 0, "b"));
    EXPECT_EQ(cached(file).attributes.mode, c.after) << std::oct << c.before;
  }

  // A write inside the file keeps the size; times move forward only.
  clock().advance(std::chrono::seconds(10));
  const vfs::Timestamp now = vfs::Timestamp::now();
  const vfs::Timestamp later = vfs::Timestamp::from_parts(now.seconds() + 3600, 0);
  set_cached(file, [&](vfs::InodeAttributes& a) { a.mtime = later; });
  ASSERT_TRUE(write(file, 10, "cc"));
  const cache::InodeMetadata after = cached(file);
  EXPECT_EQ(after.attributes.size, 100u);
  EXPECT_EQ(after.attributes.mtime, later);
  EXPECT_EQ(after.attributes.ctime, now);

  sync();
  const auto server = model().inode(file.value())->attributes;
  EXPECT_EQ(server.size(), 100u);
  EXPECT_EQ(server.mode(), 0100644u);
  EXPECT_EQ(server_bytes(file).substr(0, 12), "baaaaaaaaacc");
}

TEST_F(WriteDataTest, EachWriteTakesTheNextNonceAndAnEmptyWriteReservesNoPage) {
  const InodeIdV1 file(model().make_file(1, "f", "abc"));
  checkout(file);
  ASSERT_TRUE(write(file, 0, "x"));
  const auto first = cached(file).validity.dirty_nonce();
  ASSERT_TRUE(write(file, 1, "y"));
  const auto second = cached(file).validity.dirty_nonce();
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
  sync();

  const std::size_t before = data_entries(file);
  const cache::InodeMetadata clean = cached(file);
  // A write of nothing changes nothing, beyond the end too: no size, no
  // times, nothing queued.
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{2}, 3 * PAGE + 5}) {
    ASSERT_TRUE(write(file, offset, ""));
    EXPECT_EQ(cached(file), clean) << offset;
  }
  EXPECT_EQ(data_entries(file), before);
  const auto journal = model().journal_position();
  sync();
  EXPECT_EQ(model().journal_position().nonce(), journal.nonce());
  // One page-aligned full page fills exactly one page.
  ASSERT_TRUE(write(file, PAGE, std::string(PAGE, 'p')));
  EXPECT_EQ(data_entries(file), before + 1);
  sync();
  EXPECT_EQ(server_bytes(file), "xyc" + std::string(PAGE - 3, '\0') + std::string(PAGE, 'p'));
}

TEST_F(WriteDataTest, AWriteLargerThanAShardIsCarriedOutInPieces) {
  const InodeIdV1 file(model().make_file(1, "f"));
  checkout(file);
  const std::size_t shard = cache().file_data_cache->shard_for(file).capacity();
  // More pages than the whole shard holds.
  std::string data((shard + 3) * PAGE + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i / PAGE + i) % 26);
  ASSERT_TRUE(write(file, 7, data));
  sync();
  EXPECT_EQ(server_bytes(file), std::string(7, '\0') + data);
  EXPECT_EQ(delegation_manager()->delegation_references(file), 0u);
}

// Another client writes over and past the end of a file whose attributes
// this client holds, and this client's write or truncate-up loads them
// before checking out a directory above it. The grant lands while the
// change walks up to that directory (the walk's load of the parent between
// is held until then): the change then holds attributes the grant expired
// in place. It decides on the server's size, so it keeps the other client's
// bytes past the old end.
TEST_F(WriteDataTest, AChangeWhoseDelegationIsGrantedAfterItsLoadDecidesOnTheServersSize) {
  using service::testing::Fault;
  using service::testing::FaultRule;
  struct Case {
    const char* label;
    std::function<std::future<bool>(InodeIdV1 f)> change;
    std::string expected_tail;  // past the other client's bytes
  };
  const std::vector<Case> cases = {
      {"write",
       [&](InodeIdV1 f) {
         return start([](TamselFileSystem& fs, InodeIdV1 f) -> asio::awaitable<bool> {
           co_return static_cast<bool>(co_await fs.write(f, FileOffset(30), bytes_of("c"), std::nullopt));
         }(file_system(), f));
       },
       std::string(15, '\0') + "c"},
      {"truncate up",
       [&](InodeIdV1 f) {
         return start([](TamselFileSystem& fs, InodeIdV1 f) -> asio::awaitable<bool> {
           co_return static_cast<bool>(co_await fs.setattr(f, std::nullopt, std::nullopt, std::nullopt, 30,
                                                            std::nullopt, std::nullopt, std::nullopt,
                                                            kelvane_common::types::UnixUserV1{0, 0}));
         }(file_system(), f));
       },
       std::string(15, '\0')},
  };
  auto other = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const InodeIdV1 d(model().make_directory(1, std::string("d-") + c.label));
    const InodeIdV1 e(model().make_directory(d.value(), "e"));
    const InodeIdV1 f(model().make_file(e.value(), "f", std::string(10, 'a')));
    ASSERT_TRUE(run(file_system().get_or_load_attributes(f, std::nullopt)));
    const std::string theirs(10, 'b');
    const auto their_bytes = bytes_of(theirs);
    ASSERT_TRUE(
        run(other.conditional_write(f, 5, std::vector<std::byte>(their_bytes.begin(), their_bytes.end()), std::nullopt)));

    server().add_fault(FaultRule::on(RequestCase::kGetAttributes, Fault::of(Fault::Kind::Hold)));
    auto changed = c.change(f);
    ASSERT_TRUE(service::testing::eventually([&] { return server().held() == 1; }));
    ASSERT_TRUE(run(file_system().checkout(d, false, std::nullopt)));
    ASSERT_EQ(server().release_held(), 1u);
    EXPECT_TRUE(finish_over_short_waits(changed));
    sync();
    EXPECT_EQ(server_bytes(f), std::string(5, 'a') + theirs + c.expected_tail);
  }
  other.close();
}

class WriteDataConcurrencyTest : public WriteDataTest {};

TEST_F(WriteDataConcurrencyTest, ConcurrentWritersToOneFileEndWithTheCachedState) {
  const InodeIdV1 file(model().make_file(1, "f"));
  checkout(file);
  constexpr int WRITERS = 4;
  constexpr int WRITES = 25;
  std::vector<std::future<bool>> tasks;
  for (int w = 0; w < WRITERS; ++w) {
    tasks.push_back(start([](TamselFileSystem& fs, InodeIdV1 inode, int writer) -> asio::awaitable<bool> {
      for (int i = 0; i < WRITES; ++i) {
        // Overlapping ranges, some past the end, so later writes cover earlier ones.
        const std::string data(3000 + writer * 11, static_cast<char>('A' + writer));
        const auto offset = static_cast<std::uint64_t>((i * 7919 + writer * 5003) % 50000);
        if (!co_await fs.write(inode, FileOffset(offset), bytes_of(data), std::nullopt)) co_return false;
        if (i % 10 == 9 && !co_await fs.transaction_scheduler()->sync(std::nullopt, false)) co_return false;
      }
      co_return true;
    }(file_system(), file, w)));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.get());
  sync();

  const std::uint64_t size = cached(file).attributes.size;
  auto data_ref = cache().file_data_cache->get_or_create_ref(file);
  ASSERT_TRUE(data_ref);
  auto [chain, known] = cache().read(*data_ref, 0, size);
  const std::vector<std::byte> cached_bytes = chain.to_vector();
  std::string expected(reinterpret_cast<const char*>(cached_bytes.data()), cached_bytes.size());
  expected.resize(size, '\0');
  std::string server = server_bytes(file);
  ASSERT_EQ(server.size(), size);
  // The cache may have dropped clean pages; compare what it still holds.
  for (const auto& gap : chain.gaps()) {
    for (std::uint64_t i = gap.start(); i < std::min<std::uint64_t>(gap.end(), size); ++i) server[i] = expected[i];
  }
  EXPECT_EQ(known, size);
  EXPECT_EQ(server, expected);
  EXPECT_EQ(delegation_manager()->delegation_references(file), 0u);
}

TEST_F(WriteDataConcurrencyTest, TwoLargeWritesToOneShardBothFinish) {
  const InodeIdV1 a(model().make_file(1, "a"));
  InodeIdV1 b(0);
  for (int i = 0; b.value() == 0; ++i) {
    const InodeIdV1 candidate(model().make_file(1, "b" + std::to_string(i)));
    if (&cache().file_data_cache->shard_for(candidate) == &cache().file_data_cache->shard_for(a)) b = candidate;
  }
  checkout(InodeIdV1::ROOT);
  const std::size_t shard = cache().file_data_cache->shard_for(a).capacity();
  // Together more than the shard holds, each more than one piece.
  const std::string data_a((shard * 13 / 25) * PAGE, 'a');
  const std::string data_b((shard * 13 / 25) * PAGE + 9, 'b');
  auto write_a = start(file_system().write(a, FileOffset(0), bytes_of(data_a), std::nullopt));
  auto write_b = start(file_system().write(b, FileOffset(3), bytes_of(data_b), std::nullopt));
  EXPECT_TRUE(write_a.get());
  EXPECT_TRUE(write_b.get());
  sync();
  EXPECT_EQ(server_bytes(a), data_a);
  EXPECT_EQ(server_bytes(b), std::string(3, '\0') + data_b);
}

}  // namespace
}  // namespace tamsel_client::operations

namespace tamsel_client::operations {
namespace {

// Sixteen pages a shard: a write of a few shards goes in many pieces, and
// the later ones wait for syncs that clean the earlier ones.
class WriteGateConcurrencyTest : public WriteDataTest {
 protected:
  static constexpr int ROUNDS = 20;
  static constexpr kelvane_common::types::UnixUserV1 ROOT_USER{0, 0};

  WriteGateConcurrencyTest() : WriteDataTest(cache::CacheBuilder{.file_data_capacity = 16 * 16}) {}

  // Four shards' worth of `fill`.
  std::string several_shards(InodeIdV1 file, char fill) {
    return std::string(4 * cache().file_data_cache->shard_for(file).capacity() * PAGE, fill);
  }

  // Runs `future` to its end, syncing meanwhile as the scheduler's 1-second
  // interval would: a cache-full notice raised while a sync runs waits for
  // that timer, which the fake clock never fires by itself.
  template <typename T>
  T finish_syncing(std::future<T>& future) {
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) sync();
    return future.get();
  }

  asio::awaitable<kelvane_common::Result<cache::InodeMetadataRef, FileError>> truncate(InodeIdV1 file) {
    return file_system().setattr(file, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt,
                                 std::nullopt, ROOT_USER);
  }
};

// A truncate racing a write of several shards lands before or after the
// whole write: the file ends empty or holds all of the write, never a tail
// of it behind zeros.
TEST_F(WriteGateConcurrencyTest, ATruncateRacingAWriteInPiecesLandsBeforeOrAfterAllOfIt) {
  const InodeIdV1 file(model().make_file(1, "f"));
  checkout(file);
  const std::string data = several_shards(file, '\xAB');
  int written_last = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    auto writing = start(file_system().write(file, FileOffset(0), bytes_of(data), std::nullopt));
    auto truncating = start(truncate(file));
    auto written = finish_syncing(writing);
    ASSERT_TRUE(written) << written.error().debug_text();
    auto truncated = finish_syncing(truncating);
    ASSERT_TRUE(truncated) << truncated.error().debug_text();
    sync();

    const std::string server = server_bytes(file);
    EXPECT_EQ(cached(file).attributes.size, server.size()) << "round " << round;
    if (!server.empty()) {
      ASSERT_EQ(server.size(), data.size()) << "round " << round;
      ASSERT_EQ(server.find_first_not_of('\xAB'), std::string::npos) << "round " << round << ": torn";
      ++written_last;
    }
    ASSERT_TRUE(run(truncate(file)));
    sync();
  }
  EXPECT_EQ(delegation_manager()->delegation_references(file), 0u);
  RecordProperty("write_landed_last", written_last);
}

// A checkin racing a write of several shards: either the write got the
// delegation first and all of it is committed before the delegation goes
// back, or it fails as read-only having queued nothing.
TEST_F(WriteGateConcurrencyTest, AWriteInPiecesFailsWholeOrSucceedsWhole) {
  const InodeIdV1 file(model().make_file(1, "f"));
  std::string before;
  for (int round = 0; round < ROUNDS; ++round) {
    checkout(file);
    const std::string data = several_shards(file, static_cast<char>('a' + round));
    auto writing = start(file_system().write(file, FileOffset(0), bytes_of(data), std::nullopt));
    auto checking_in = start(file_system().checkin(file, std::nullopt));
    auto written = finish_syncing(writing);
    // Syncing commits the last piece, whose guard the checkin waits for.
    auto checked_in = finish_syncing(checking_in);
    ASSERT_TRUE(checked_in) << checked_in.error().debug_text();

    if (written) {
      before = data;
    } else {
      EXPECT_EQ(written.error().kind(), FileError::Kind::ReadOnly) << "round " << round;
    }
    ASSERT_EQ(server_bytes(file).size(), before.size()) << "round " << round << ", written: " << written.has_value();
    ASSERT_TRUE(server_bytes(file) == before) << "round " << round << ", written: " << written.has_value();
    EXPECT_EQ(delegation_manager()->get_delegation_state(file), std::nullopt);
  }
}

// Writes to a file whose last link went, by an unlink or by a rename over its
// name. Its directory is checked out, so a write finds its delegation through
// the path it cached for the file while the file was linked there.
class WriteAfterRemoval : public testing::NamespaceFixture {
 protected:
  enum class Removal { Unlink, RenameOver };
  static std::string label(Removal how) { return how == Removal::Unlink ? "unlink" : "rename-over"; }

  InodeIdV1 checked_out_directory(const std::string& name) {
    const InodeIdV1 dir(model().make_directory(1, name));
    EXPECT_TRUE(run(file_system().checkout(dir, false, std::nullopt)));
    return dir;
  }
  InodeIdV1 create(InodeIdV1 dir, const std::string& name) {
    vfs::CreateInodeParams params;
    params.mode = 0644;
    auto created = run(file_system().create(dir, name_of(name), params, std::nullopt));
    EXPECT_TRUE(created) << created.error().debug_text();
    return created ? created->inode_id : InodeIdV1(0);
  }
  kelvane_common::Result<void, FileError> write(InodeIdV1 inode, std::uint64_t offset, const std::string& data) {
    return run(file_system().write(inode, FileOffset(offset), bytes_of(data), std::nullopt));
  }
  // Removes the last link of `name`: unlinks it, or renames `replacement`
  // (made now) over it.
  kelvane_common::Result<void, FileError> remove(Removal how, InodeIdV1 dir, const std::string& name) {
    if (how == Removal::Unlink) return run(file_system().unlink(dir, name_of(name), std::nullopt));
    (void)create(dir, name + ".new");
    return run(file_system().rename(dir, name_of(name + ".new"), dir, name_of(name), std::nullopt));
  }
};

// The write found its delegation before the last link went and takes the
// inode's lock after: the file is gone by then, and the write is refused at
// once rather than at the commit.
TEST_F(WriteAfterRemoval, AWriteThatTookItsGuardBeforeTheLastLinkWentIsRefusedUnderTheLock) {
  const std::string data(70000, 'w');
  for (const Removal how : {Removal::Unlink, Removal::RenameOver}) {
    SCOPED_TRACE(label(how));
    const InodeIdV1 dir = checked_out_directory("d-" + label(how));
    const InodeIdV1 file = create(dir, "f");
    ASSERT_TRUE(write(file, 0, "abc"));
    sync();

    auto loaded = run(file_system().get_or_load_attributes(file, std::nullopt));
    ASSERT_TRUE(loaded);
    auto walked = run(file_system().check_for_delegation_on_inode_path(*loaded, false));
    ASSERT_TRUE(walked);
    auto guard = std::move(*walked).get_guard();
    ASSERT_TRUE(guard) << guard.error().debug_text();

    ASSERT_TRUE(remove(how, dir, "f"));
    auto written =
        run(file_system().write_skip_permissions(*loaded, FileOffset(100), bytes_of(data), std::move(*guard)));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), FileError::Kind::StaleFileHandle);
    sync();
    EXPECT_FALSE(model().inode(file.value()));
    expect_views_agree();
  }
}

// After the last link went, a write to the file is refused, before the sync
// and after it, whichever way the link went; the directory's delegation goes
// on serving the client.
TEST_F(WriteAfterRemoval, AFileReplacedByARenameIsRefusedLikeAnUnlinkedOne) {
  std::vector<FileError::Kind> refusals;
  for (const Removal how : {Removal::Unlink, Removal::RenameOver}) {
    SCOPED_TRACE(label(how));
    const InodeIdV1 dir = checked_out_directory("d-" + label(how));
    const InodeIdV1 old_file = create(dir, "b");
    ASSERT_TRUE(write(old_file, 0, "old"));
    ASSERT_TRUE(remove(how, dir, "b"));

    auto before_sync = write(old_file, 0, "late");
    ASSERT_FALSE(before_sync);
    refusals.push_back(before_sync.error().kind());
    sync();
    auto after_sync = write(old_file, 0, "later");
    ASSERT_FALSE(after_sync);
    refusals.push_back(after_sync.error().kind());
    sync();

    EXPECT_FALSE(model().inode(old_file.value()));
    const InodeIdV1 next = create(dir, "next");
    ASSERT_TRUE(write(next, 0, "data"));
    sync();
    EXPECT_EQ(model().inode(next.value())->bytes, "data");
    expect_views_agree();
  }
  ASSERT_EQ(refusals.size(), 4u);
  EXPECT_EQ(refusals[0], refusals[2]) << "before the sync";
  EXPECT_EQ(refusals[1], refusals[3]) << "after the sync";
  for (const auto kind : refusals) {
    EXPECT_TRUE(kind == FileError::Kind::StaleFileHandle || kind == FileError::Kind::NoSuchFile)
        << FileError(kind).debug_text();
  }
}

class WriteAfterRemovalConcurrency : public WriteAfterRemoval {};

// The removal of a synced file's last link and a write to it, at once: each
// ends either way, and every sync commits what they left.
TEST_F(WriteAfterRemovalConcurrency, ARemovalRacingAWriteNeverFailsTheSync) {
  constexpr int ROUNDS = 120;
  constexpr int SYNC_EVERY = 10;
  const std::string data(70000, 'w');
  const InodeIdV1 dir = checked_out_directory("d");
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const Removal how = round % 2 == 0 ? Removal::Unlink : Removal::RenameOver;
    const std::string name = "f" + std::to_string(round);
    const InodeIdV1 file = create(dir, name);
    ASSERT_TRUE(write(file, 0, "abc"));
    sync();
    if (how == Removal::RenameOver) (void)create(dir, name + ".new");
    auto removed = how == Removal::Unlink
                       ? start(file_system().unlink(dir, name_of(name), std::nullopt))
                       : start(file_system().rename(dir, name_of(name + ".new"), dir, name_of(name), std::nullopt));
    auto written = start(file_system().write(file, FileOffset(100), bytes_of(data), std::nullopt));
    auto removal = finish_over_short_waits(removed);
    ASSERT_TRUE(removal) << removal.error().debug_text();
    auto writing = finish_over_short_waits(written);
    if (!writing) {
      EXPECT_TRUE(writing.error().kind() == FileError::Kind::NoSuchFile ||
                  writing.error().kind() == FileError::Kind::StaleFileHandle)
          << writing.error().debug_text();
    }
    if ((round + 1) % SYNC_EVERY == 0) sync();
  }
  sync();
  expect_views_agree();
}

class WriteAfterAFailedCommit : public testing::ReadOnlyFixture {};

// A write that reserved its pages before the failure applies its bytes, its
// size and the zeros of a gap before it under its locks, and is refused as
// it queues. Before the refusal's discard (held off here by a value lock
// this thread keeps), a read of the file answers what the server holds, and
// a reader that checked the attributes before the write reads them
// unchanged.
TEST_F(WriteAfterAFailedCommit, ARefusedWriteIsNeverRead) {
  const std::string committed = "committed";
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"over the bytes and past them", 0, 2 * PAGE + 5},
      {"past a gap", 3 * PAGE / 2, 100},
  };
  // What each write took before the failure.
  struct Prepared {
    InodeIdV1 file;
    cache::InodeMetadataRef checked;
    std::optional<cache::file::DataRef> block_map;
    std::vector<cache::file::DataReservation> reservations;
    ImmutableSubtrees::Ancestry ancestry;
  };
  const auto& data = *cache().file_data_cache;
  std::vector<Prepared> prepared;
  for (const Case& c : cases) {
    const InodeIdV1 file(model().make_file(directory_.value(), c.name, committed));
    cache::InodeMetadataRef checked = attributes_of(file);
    auto block_map = data.get_or_create_ref(file, run(data.reserve_ref(file)));
    ASSERT_TRUE(block_map.has_value());
    auto reservations = run(data.reserve_dirty(file, c.offset, c.length));
    ASSERT_TRUE(reservations.has_value());
    auto ancestry = run(file_system().immutable_ancestry(checked));
    ASSERT_TRUE(ancestry.has_value());
    prepared.push_back({file, std::move(checked), std::move(block_map), *std::move(reservations), *std::move(ancestry)});
  }
  ASSERT_NO_FATAL_FAILURE(fail_commits());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Prepared& write = prepared[i];
    SCOPED_TRACE(c.name);
    const std::string written(c.length, 'r');
    std::optional<delegation::DelegationGuard> no_guard;
    {
      const auto kept = keep_a_value_lock();
      const auto queued =
          file_system().queue_write_piece(write.checked, *write.block_map, c.offset, bytes_of(written),
                                          std::move(write.reservations), no_guard, std::nullopt, write.ancestry);
      ASSERT_FALSE(queued.has_value());
      EXPECT_EQ(queued.error().kind(), FileError::Kind::ReadOnly);
      EXPECT_TRUE(read(write.file, 4 * PAGE) == committed);
      EXPECT_EQ(write.checked.read()->attributes.size, committed.size());
      EXPECT_EQ(attributes_of(write.file).read()->attributes.size, committed.size());
    }
    write.block_map.reset();
    EXPECT_TRUE(read(write.file, 4 * PAGE) == committed);
    EXPECT_EQ(model().inode(write.file.value())->bytes, committed);
  }
}

}  // namespace
}  // namespace tamsel_client::operations
