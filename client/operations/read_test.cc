/*
 * Tests the read operation against a file-system fixture whose model server holds the files. Each
 * test builds inodes in the model, drives `file_system().read` to its result through `run`, and
 * checks the bytes returned, how many read requests reached the server (leader and replica counted
 * together), and the reference counts left on the file-data cache's entries. Helpers write dirty
 * pages and a recorded size straight into the cache, as a user write leaves them, and create
 * inodes the server does not know. This lets tests mix cached, dirty and server bytes without
 * going through the write path.
 */
#include "client/operations/read.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <future>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "client/operations/testing/file_system_fixture.h"
#include "common/metrics/testing/capturing_recorder.h"
#include "common/proto/file_protocol.pb.h"

namespace tamsel_client::operations {
namespace {

using namespace std::chrono_literals;
using cache::file::DataKey;
using cache::file::PopulationSource;
using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;
using service::testing::Fault;
using service::testing::FaultRule;
using service::testing::Reply;
using Kind = err::FileError::Kind;
using ReadResult = kelvane_common::Result<kelvane_common::bytes::chain::ChainBuffer, err::FileError>;
namespace fp = kelvane_common::proto::file_protocol;

// The leader request and the leaderless one; `server_reads` sums both, so a count of server
// fetches holds whichever way the leaderless flag is set.
constexpr auto READ = fp::RequestOperation::kReadInode;
constexpr auto READ_REPLICA = fp::RequestOperation::kReadInodeFromReplica;
// The service's per-request limit; the large-range test reads 10 bytes past it.
constexpr std::uint64_t MIB = 1048576;
// The overflow cases are built from this value. For example, offset MAX_OFFSET - 9 with length 11
// ends at 2^64 + 1, so the read refuses it before any lookup.
constexpr std::uint64_t MAX_OFFSET = std::numeric_limits<std::uint64_t>::max();

// The bytes are copied as they are, zeros included. That is why expected strings with zeros are
// built with an explicit length, as in std::string("bc\0\0\0\0", 6).
std::string text_of(const kelvane_common::bytes::chain::ChainBuffer& chain) {
  const auto bytes = chain.to_vector();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ReadTest : public testing::FileSystemFixture {
 protected:
  // By default, a user request with no user, so no permission data reaches the attribute load or
  // the service.
  ReadResult read(std::uint64_t inode, std::uint64_t offset, std::uint64_t length,
                  PopulationSource source = PopulationSource::UserRequest) {
    return run(file_system().read(InodeIdV1(inode), FileOffset(offset), length, source, std::nullopt));
  }
  // On failure the EXPECT already records the error. The returned "<failed>" then also fails the
  // caller's comparison instead of dereferencing an error.
  std::string read_text(std::uint64_t inode, std::uint64_t offset, std::uint64_t length) {
    auto result = read(inode, offset, length);
    EXPECT_TRUE(result) << result.error().debug_text();
    return result ? text_of(*result) : std::string("<failed>");
  }
  std::size_t server_reads() { return requests(READ) + requests(READ_REPLICA); }

  // The user's unflushed write, as the write operation leaves it in the
  // file-data cache: dirty pages and a recorded file size.
  void write_dirty(std::uint64_t inode, std::uint64_t offset, const std::string& bytes, std::uint64_t file_size) {
    // The dirty pages are reserved before the block map's reference is taken. `file_size` becomes
    // the size the cache records, the only size that clips a read. Each call takes a fresh nonce,
    // so no two writes share a dirty mark.
    const auto& data = *cache().file_data_cache;
    auto pages = run(data.reserve_dirty(InodeIdV1(inode), offset, bytes.size()));
    ASSERT_TRUE(pages);
    auto block_map = data.get_or_create_ref(InodeIdV1(inode), run(data.reserve_metadata(InodeIdV1(inode))));
    ASSERT_TRUE(block_map);
    data.insert(*block_map, std::move(*pages), offset, std::as_bytes(std::span(bytes)), file_size,
                cache::CacheStatus::dirty(vfs::RequestNonce{++nonce_}), PopulationSource::UserRequest);
  }

  // An inode created here and not yet committed.
  void create_uncommitted_file(std::uint64_t inode) {
    // The inode is cached with dirty validity and a backpointer to the root, so the read's
    // attribute load finds it without asking the server.
    vfs::InodeAttributes attributes;
    attributes.inode_id = InodeIdV1(inode);
    attributes.inode_type = vfs::InodeType::File;
    attributes.backpointers.push_back({InodeIdV1::ROOT, "new"});
    ASSERT_TRUE(cache().insert_inode(InodeIdV1(inode), attributes, cache::CacheValidity::dirty(vfs::RequestNonce{1}),
                                     false, vfs::InodeType::File, std::nullopt));
  }

  // A missing page picks the block map's key. An empty result means no entry exists, so
  // EXPECT_FALSE on a page shows nothing was inserted for it.
  std::optional<cache::engine::EntryState> data_entry(std::uint64_t inode, std::optional<std::uint64_t> page) {
    const auto key = cache::InodePartition<DataKey>{InodeIdV1(inode),
                                                    page ? DataKey::page(FileOffset(*page)) : DataKey::metadata()};
    return cache().file_data_cache->shard_for(InodeIdV1(inode)).entry_state(key);
  }

 private:
  std::uint64_t nonce_ = 0;
};

// The first read fetches all 12 bytes and inserts them as clean data. The second falls inside that
// page and sends no request. Zero references afterwards show both reads released the block map and
// the page.
TEST_F(ReadTest, ServerBytesAreReturnedAndServeTheNextReadFromTheCache) {
  const auto file = model().make_file(1, "f", "hello, world");
  EXPECT_EQ(read_text(file, 0, 12), "hello, world");
  EXPECT_EQ(read_text(file, 7, 5), "world");
  EXPECT_EQ(server_reads(), 1u);
  // Nothing but the file's own block map and page stays referenced.
  EXPECT_EQ(data_entry(file, std::nullopt)->references, 0u);
  EXPECT_EQ(data_entry(file, 0)->references, 0u);
}

// No size is recorded, so the read length is the full 6. The server returns "bc", 2 bytes are
// used, and the other 4 read as zeros. At offset 100 the server returns nothing, so all 3 bytes
// are zeros. Neither range was cached whole, hence two requests.
TEST_F(ReadTest, WithoutARecordedSizeTheWholeLengthIsServedZerosAfterTheEnd) {
  const auto file = model().make_file(1, "f", "abc");
  EXPECT_EQ(read_text(file, 1, 6), std::string("bc\0\0\0\0", 6));
  EXPECT_EQ(read_text(file, 100, 3), std::string(3, '\0'));
  EXPECT_EQ(server_reads(), 2u);
}

// A recorded size of 10 clips the 100 asked for to 10. Only [3, 5) is cached, so the server is
// asked for 10 bytes, and its bytes go under "XY". At offset 10 the read length is 0 and nothing
// is fetched. For "g", a recorded size of 7 over 3 server bytes leaves bytes 3 to 5 as zeros.
TEST_F(ReadTest, DirtyBytesWinOverTheServersAndTheRecordedSizeClips) {
  const auto file = model().make_file(1, "f", "abcdefghij");
  write_dirty(file, 3, "XY", 10);
  EXPECT_EQ(read_text(file, 0, 100), "abcXYfghij");
  EXPECT_EQ(server_reads(), 1u);
  // Now whole in the cache: served without a request, still clipped.
  EXPECT_EQ(read_text(file, 2, 100), "cXYfghij");
  EXPECT_EQ(read_text(file, 10, 5), "");
  EXPECT_EQ(read_text(file, 11, 5), "");
  EXPECT_EQ(server_reads(), 1u);

  // A write past the server's end leaves a gap that reads as zeros.
  const auto grown = model().make_file(1, "g", "123");
  write_dirty(grown, 6, "Z", 7);
  EXPECT_EQ(read_text(grown, 0, 100), std::string("123\0\0\0Z", 7));
}

// Without a recorded size, 4 zeros are returned. After the write, the size 4 clips the 100 asked
// for, and bytes 0 to 1 are zeros. No request is sent either time.
TEST_F(ReadTest, AnUncommittedFileIsNeverReadFromTheServer) {
  create_uncommitted_file(500);
  EXPECT_EQ(read_text(500, 0, 4), std::string(4, '\0'));  // no size recorded: the full length
  write_dirty(500, 2, "ab", 4);
  EXPECT_EQ(read_text(500, 0, 100), std::string("\0\0ab", 4));
  EXPECT_EQ(server_reads(), 0u);
}

// Uncached, the whole 1 MiB + 10 range is refused before any read request is counted. Two reads
// within the limit fill the cache, and the same long range then comes back whole with no third
// request.
TEST_F(ReadTest, ARangeAboveTheRequestLimitIsServedOnlyOnceFullyCached) {
  const std::string contents(MIB + 10, 'q');
  const auto file = model().make_file(1, "big", contents);
  const auto too_long = read(file, 0, MIB + 10);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), Kind::InvalidArguments);
  EXPECT_EQ(server_reads(), 0u);

  EXPECT_EQ(read_text(file, 0, MIB).size(), MIB);
  EXPECT_EQ(read_text(file, MIB, 10), std::string(10, 'q'));
  EXPECT_EQ(read_text(file, 0, MIB + 10), contents);
  EXPECT_EQ(server_reads(), 2u);
}

// With the flag enabled, the same bytes come through the replica request, and the leader request
// is not used at all.
TEST_F(ReadTest, LeaderlessReadsUseTheReplicaRequestForTheSameBytes) {
  const auto file = model().make_file(1, "f", "replicated");
  leaderless::enable_leaderless_if_disabled(file_system().leaderless_reads());
  EXPECT_EQ(read_text(file, 0, 10), "replicated");
  EXPECT_EQ(requests(READ_REPLICA), 1u);
  EXPECT_EQ(requests(READ), 0u);
}

// Zero length at MAX_OFFSET passes the overflow check (0 is not above 0) and is then cut to 0. A
// directory with zero length is still refused, because the type check comes before any length is
// used.
TEST_F(ReadTest, RefusalsSendNoReadRequest) {
  const auto directory = model().make_directory(1, "d");
  const auto link = model().make_symlink(1, "l", "d");
  const auto file = model().make_file(1, "f", "abc");
  struct Case {
    const char* name;
    std::uint64_t inode;
    std::uint64_t offset;
    std::uint64_t length;
    std::optional<Kind> error;  // none: an empty result
  };
  const Case cases[] = {
      {"zero length", file, 0, 0, std::nullopt},
      {"zero length at the last offset", file, MAX_OFFSET, 0, std::nullopt},
      {"directory", directory, 0, 10, Kind::CannotReadNonFile},
      {"directory, zero length", directory, 0, 0, Kind::CannotReadNonFile},
      {"symlink", link, 0, 10, Kind::CannotReadNonFile},
      {"no such inode", 999, 0, 10, Kind::NoSuchFile},
      {"end past 2^64 - 1", file, MAX_OFFSET - 9, 11, Kind::InvalidArguments},
      {"length past 2^64 - 1", file, 1, MAX_OFFSET, Kind::InvalidArguments},
  };
  for (const auto& c : cases) {
    const auto result = read(c.inode, c.offset, c.length);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().debug_text();
      EXPECT_EQ(result->len(), 0u) << c.name;
    }
  }
  EXPECT_EQ(server_reads(), 0u);
}

// A reply with no attachment becomes ServerError, and a NoEntry status becomes NoSuchFile. No page
// is inserted and the block map is released. The last read then returns the file's bytes.
TEST_F(ReadTest, AFailedServerReadInsertsNothing) {
  const auto file = model().make_file(1, "f", "abc");
  server().add_fault(FaultRule::on(READ, Fault::with_attachments(0)));
  const auto missing = read(file, 0, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::ServerError);
  EXPECT_TRUE(missing.error().message().starts_with("Unexpectedly did not receive an attachment"));

  server().add_fault(FaultRule::on(READ, Fault::with_status(fp::NoEntry)));
  const auto gone = read(file, 0, 3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::NoSuchFile);

  EXPECT_FALSE(data_entry(file, 0));
  EXPECT_EQ(data_entry(file, std::nullopt)->references, 0u);
  EXPECT_EQ(read_text(file, 0, 3), "abc");
}

// The responder answers one byte more than asked. The length check throws before the insert, so no
// page exists afterwards.
TEST_F(ReadTest, AnAnswerLongerThanAskedFailsTheReadAndInsertsNothing) {
  const auto file = model().make_file(1, "f", "abc");
  server().set_responder(READ, [](const fp::RequestOperation& request) {
    Reply reply;
    reply.attachments.emplace_back(request.read_inode().length() + 1, std::uint8_t{'x'});
    return reply;
  });
  try {
    (void)read(file, 0, 3);
    ADD_FAILURE() << "the read succeeded";
  } catch (const std::exception& failure) {
    EXPECT_NE(std::string(failure.what()).find("read_response.get().len() <= fetch_size"), std::string::npos)
        << failure.what();
  }
  EXPECT_FALSE(data_entry(file, 0));
  EXPECT_EQ(data_entry(file, std::nullopt)->references, 0u);
}

// The delayed fault keeps the request pending until the read is cancelled. Once the request is
// seen, a terminal cancellation is emitted on the read's strand. The read must end without a
// result, with no page and no reference left.
TEST_F(ReadTest, AnAbandonedReadInsertsNothingAndReleasesItsReference) {
  const auto file = model().make_file(1, "f", "abc");
  server().add_fault(FaultRule::on(READ, Fault::delayed(1h)));
  // The read and its cancellation run on one strand.
  auto strand = asio::make_strand(runtime().executor());
  asio::cancellation_signal abandon;
  std::promise<bool> ended;  // whether the read still succeeded
  asio::co_spawn(strand, file_system().read(InodeIdV1(file), FileOffset(0), 3, PopulationSource::UserRequest,
                                            std::nullopt),
                 asio::bind_cancellation_slot(abandon.slot(), [&](std::exception_ptr failure, ReadResult result) {
                   ended.set_value(!failure && result.has_value());
                 }));
  ASSERT_TRUE(service::testing::eventually([&] { return requests(READ) == 1; }));
  asio::post(strand, [&] { abandon.emit(asio::cancellation_type::terminal); });
  auto outcome = ended.get_future();
  ASSERT_EQ(outcome.wait_for(service::testing::REAL_TIME_LIMIT), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  EXPECT_FALSE(data_entry(file, 0));
  EXPECT_EQ(data_entry(file, std::nullopt)->references, 0u);
}

// A read of an uncached range passes all four phases, each timed once and labelled with the
// Prefetch source.
TEST_F(ReadTest, EveryPhaseIsTimedUnderItsSource) {
  const auto file = model().make_file(1, "f", "abc");
  kelvane_common::metrics::testing::ScopedCapture capture;
  ASSERT_TRUE(read(file, 0, 3, PopulationSource::Prefetch));
  for (const char* name : {"client.operations.read.getattr_us", "client.operations.read.cache_read_us",
                           "client.operations.read.read_from_server_us", "client.operations.read.cache_insert_us"}) {
    const auto timer = capture->find(kelvane_common::metrics::Kind::Histogram, name);
    ASSERT_TRUE(timer) << name;
    EXPECT_EQ(timer->labels, (kelvane_common::metrics::Labels{{"source", "prefetch"}})) << name;
    EXPECT_EQ(timer->samples.size(), 1u) << name;
  }
}

}  // namespace
}  // namespace tamsel_client::operations
