#include "client/operations/prefetch.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/scripted_service.h"
#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"
#include "common/proto/file_protocol.pb.h"

namespace tamsel_client::operations {
namespace {

using cache::file::PopulationSource;
using kelvane_common::metrics::Kind;
using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;
using service::testing::eventually;
using service::testing::Fault;
using service::testing::FaultRule;
namespace fp = kelvane_common::proto::file_protocol;

constexpr auto READ = fp::RequestOperation::kReadInode;
constexpr auto READ_DIRECTORY = fp::RequestOperation::kReadDirectory;
constexpr std::uint64_t MIB = 1048576;

class PrefetchTest : public testing::FileSystemFixture {
 protected:
  // Concurrent lookups of one name may wait out each other's cache inserts
  // (1 ms on the fake clock): short waits are stepped over.
  void prefetch(std::vector<std::string> paths) {
    auto done = start(prefetch_task(std::move(paths)));
    EXPECT_TRUE(finish_over_short_waits(done));
  }

  asio::awaitable<bool> prefetch_task(std::vector<std::string> paths) {
    co_await file_system().prefetch_paths(std::move(paths));
    co_return true;
  }

  std::uint64_t counter(std::string_view name) {
    const auto found = metrics_->find(Kind::Counter, name);
    return found ? found->counter : 0;
  }

  // Reads the file whole as a program would, and says whether that took a
  // request to the server.
  bool read_went_to_server(std::uint64_t inode, std::uint64_t size) {
    const std::size_t before = requests(READ);
    for (std::uint64_t offset = 0; offset < size; offset += MIB) {
      auto bytes = run(file_system().read(InodeIdV1(inode), FileOffset(offset), std::min(MIB, size - offset),
                                          PopulationSource::UserRequest, std::nullopt));
      EXPECT_TRUE(bytes) << bytes.error().debug_text();
    }
    return requests(READ) != before;
  }

  // Widens the congestion window of the control endpoint to its maximum, so
  // that what the server sees in flight is what the client sends at once.
  void open_congestion_window() {
    for (int i = 0; i < 64; ++i) {
      auto answered = run(service()->get_attributes(InodeIdV1::ROOT, std::nullopt));
      ASSERT_TRUE(answered);
    }
  }

  kelvane_common::metrics::testing::ScopedCapture metrics_;
  kelvane_common::log::Capture log_;
};

// Suites whose prefetch runs while the test drives the server from its own
// thread.
using PrefetchConcurrencyTest = PrefetchTest;

TEST_F(PrefetchTest, ATreeIsReadWholeIntoTheCachesAndCounted) {
  const auto top = model().make_directory(1, "top");
  const auto small = model().make_file(top, "small", "hello");
  const auto empty = model().make_file(top, "empty");
  const auto big = model().make_file(top, "big", std::string(MIB + 1, 'b'));
  const auto middle = model().make_directory(top, "middle");
  const auto deep = model().make_directory(middle, "deep");
  const auto leaf = model().make_file(deep, "leaf", "leaf bytes");
  const auto outside = model().make_file(1, "outside", "not below top");
  model().make_symlink(top, "link", "/outside");

  prefetch({"top", "missing"});

  // One read per non-empty file, two for the file one byte over a chunk.
  EXPECT_EQ(requests(READ), 4u);
  for (const auto& [inode, size] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {small, 5}, {empty, 0}, {big, MIB + 1}, {leaf, 10}}) {
    EXPECT_FALSE(read_went_to_server(inode, size)) << "inode " << inode;
  }
  // The link inside the tree was not followed.
  EXPECT_TRUE(read_went_to_server(outside, 13));

  EXPECT_EQ(counter("client.prefetch.paths_requested"), 2u);
  EXPECT_EQ(counter("client.prefetch.paths_failed"), 1u);
  EXPECT_EQ(counter("client.prefetch.files_completed"), 4u);
  EXPECT_EQ(counter("client.prefetch.bytes_fetched"), 5u + 0u + (MIB + 1) + 10u);
  const auto duration = metrics_->find(Kind::Histogram, "client.prefetch.total_duration_ms");
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->samples.size(), 1u);
  // The reads went out as prefetch's, not the program's.
  const auto server_reads = metrics_->find(Kind::Histogram, "client.operations.read.read_from_server_us");
  ASSERT_TRUE(server_reads);
  EXPECT_EQ(server_reads->labels, (kelvane_common::metrics::Labels{{"source", "prefetch"}}));

  EXPECT_TRUE(log_.contains("prefetch dir: top (5 entries)"));
  EXPECT_TRUE(log_.contains("prefetch dir: top/middle (1 entries)"));
  EXPECT_TRUE(log_.contains("prefetch dir: top/middle/deep (1 entries)"));
  EXPECT_TRUE(log_.contains("prefetch file: top/middle/deep/leaf (10 bytes)"));
  EXPECT_TRUE(log_.contains("prefetch file: top/empty (0 bytes)"));
  EXPECT_TRUE(log_.contains("prefetch: failed to resolve path 'missing': "));
  EXPECT_FALSE(log_.contains("top/link"));
  EXPECT_TRUE(log_.contains("prefetch complete: 2 paths in "));

  // The entries and their attributes are cached too: walking the tree again
  // asks the server nothing.
  const std::size_t listings = requests(READ_DIRECTORY);
  const std::size_t attribute_loads = requests(fp::RequestOperation::kGetAttributes);
  prefetch({"top"});
  EXPECT_EQ(requests(READ_DIRECTORY), listings);
  EXPECT_EQ(requests(fp::RequestOperation::kGetAttributes), attribute_loads);
  EXPECT_EQ(requests(READ), 5u);  // only the outside file read above
}

TEST_F(PrefetchTest, GivenPathsAreResolvedAndEachFailureCounted) {
  const auto a = model().make_directory(1, "a");
  const auto b = model().make_directory(a, "b");
  const auto target = model().make_file(b, "f", "target");
  model().make_symlink(1, "to-f", "a/b/f");
  model().make_symlink(1, "loop", "loop");
  model().make_file(1, "plain", "x");

  prefetch({"to-f", "/a//b/./f/", "plain/below", "loop", "nothing/here", "a/b"});

  // The link and the two spellings of the same file read it three times
  // (the first two race), the directory lists it once more: a path given
  // twice is prefetched twice, and nothing else is read.
  EXPECT_FALSE(read_went_to_server(target, 6));
  EXPECT_EQ(counter("client.prefetch.paths_requested"), 6u);
  EXPECT_EQ(counter("client.prefetch.files_completed"), 3u);
  EXPECT_EQ(counter("client.prefetch.bytes_fetched"), 18u);
  EXPECT_EQ(counter("client.prefetch.paths_failed"), 3u);
  for (const char* expected : {"prefetch: failed to resolve path 'plain/below': NotDirectory",
                               "prefetch: failed to resolve path 'loop': TooManySymlinks",
                               "prefetch: failed to resolve path 'nothing/here': NoSuchFile"}) {
    EXPECT_TRUE(log_.contains(expected)) << expected;
  }
  EXPECT_TRUE(log_.contains("prefetch dir: a/b (1 entries)"));
  EXPECT_TRUE(log_.contains("prefetch file: to-f (6 bytes, "));
}

TEST_F(PrefetchTest, AnEmptyListStillRecordsTheCall) {
  prefetch({});
  const auto requested = metrics_->find(Kind::Counter, "client.prefetch.paths_requested");
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->counter, 0u);
  const auto duration = metrics_->find(Kind::Histogram, "client.prefetch.total_duration_ms");
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->samples, std::vector<double>{0.0});
  EXPECT_TRUE(log_.contains("prefetch complete: 0 paths in 0ms"));
}

TEST_F(PrefetchTest, AFailedListingStopsOnlyItsOwnDirectory) {
  const auto top = model().make_directory(1, "top");
  const auto broken = model().make_directory(top, "broken");
  model().make_file(broken, "unseen", "never read");
  const auto whole = model().make_directory(top, "whole");
  const auto file = model().make_file(whole, "f", "read anyway");
  server().set_responder(READ_DIRECTORY, [model = server().model(), broken](const fp::RequestOperation& request,
                                                                           const service::testing::RequestContext& context) {
    if (request.read_directory().inode_location().inode_id() == broken) {
      return service::testing::Reply::status(fp::ServerError);
    }
    return model->handle(request, context);
  });

  prefetch({"top/broken", "top/whole"});

  EXPECT_EQ(counter("client.prefetch.paths_failed"), 1u);
  EXPECT_EQ(counter("client.prefetch.files_completed"), 1u);
  EXPECT_TRUE(log_.contains("prefetch: failed to read directory 'top/broken': ServerError"));
  EXPECT_FALSE(read_went_to_server(file, 11));
}

TEST_F(PrefetchTest, AFailedChunkReadStillCountsTheFileWhole) {
  const auto file = model().make_file(1, "f", std::string(MIB + 5, 'x'));
  server().add_fault(FaultRule::on(READ, Fault::with_status(fp::ServerError)));

  prefetch({"f"});

  EXPECT_EQ(requests(READ), 1u);  // the refused chunk never reached the model
  EXPECT_EQ(counter("client.prefetch.files_completed"), 1u);
  EXPECT_EQ(counter("client.prefetch.bytes_fetched"), MIB + 5);
  EXPECT_EQ(counter("client.prefetch.paths_failed"), 0u);
  EXPECT_TRUE(read_went_to_server(file, MIB + 5));  // the failed chunk
}

TEST_F(PrefetchTest, WhatThisClientCreatedIsServedFromTheCachesAlone) {
  // A directory with a file, and a device, created here and not committed.
  const InodeIdV1 directory(0x900), file(0x901), device(0x902);
  const auto local = [&](InodeIdV1 parent, const char* name, vfs::InodeAttributes attributes) {
    const auto type = attributes.inode_type;
    const InodeIdV1 inode = attributes.inode_id;
    ASSERT_TRUE(cache().insert_inode(inode, std::move(attributes), cache::CacheValidity::dirty(vfs::RequestNonce{1}),
                                     false, type, std::nullopt));
    (void)cache().dirent_cache.insert(parent, kelvane_common::types::DirectoryEntryName::from_text(name), inode,
                                      cache::CacheStatus::dirty(vfs::RequestNonce{1}));
  };
  local(InodeIdV1::ROOT, "new", testing::directory_attributes(directory, InodeIdV1::ROOT, "new"));
  auto file_attributes = testing::file_attributes(file, {{directory, "f"}});
  file_attributes.size = 7;
  local(directory, "f", file_attributes);
  auto device_attributes = testing::file_attributes(device, {{InodeIdV1::ROOT, "dev"}});
  device_attributes.inode_type = vfs::InodeType::CharacterDevice;
  local(InodeIdV1::ROOT, "dev", device_attributes);

  prefetch({"new", "dev"});

  EXPECT_EQ(requests(READ_DIRECTORY), 0u);
  EXPECT_EQ(requests(READ), 0u);
  EXPECT_TRUE(log_.contains("prefetch dir: new (1 entries)"));
  EXPECT_TRUE(log_.contains("prefetch file: new/f (7 bytes)"));
  EXPECT_TRUE(log_.contains("prefetch: skipping 'dev' (type: CharacterDevice)"));
  EXPECT_EQ(counter("client.prefetch.files_completed"), 1u);
  EXPECT_EQ(counter("client.prefetch.paths_failed"), 0u);
}

TEST_F(PrefetchConcurrencyTest, NeverMoreThanThirtyTwoReadsAreInFlight) {
  // 100 files over three levels, every answer held until the test lets it go.
  const auto top = model().make_directory(1, "top");
  const auto below = model().make_directory(top, "below");
  std::vector<std::uint64_t> files;
  for (int i = 0; i < 60; ++i) files.push_back(model().make_file(top, "f" + std::to_string(i), "top file"));
  for (int i = 0; i < 40; ++i) files.push_back(model().make_file(below, "g" + std::to_string(i), "low file"));
  open_congestion_window();
  server().add_fault(FaultRule::on(READ, Fault::of(Fault::Kind::Hold), 1000));

  auto done = start(prefetch_task({"top"}));
  ASSERT_TRUE(eventually([&] { return server().held() >= prefetch::MAX_IN_FLIGHT; }));
  // One more round trip gives a client that over-sends the time to show it.
  ASSERT_TRUE(run(service()->get_attributes(InodeIdV1::ROOT, std::nullopt)));
  EXPECT_EQ(server().held(), prefetch::MAX_IN_FLIGHT);

  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    ASSERT_TRUE(eventually([&] {
      return server().held() > 0 || done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    server().release_held(1);
  }
  EXPECT_TRUE(done.get());
  EXPECT_EQ(server().max_held(), prefetch::MAX_IN_FLIGHT);
  EXPECT_EQ(requests(READ), files.size());
  EXPECT_EQ(counter("client.prefetch.files_completed"), files.size());
  server().clear_faults();
  for (auto file : files) EXPECT_FALSE(read_went_to_server(file, 8));
}

TEST_F(PrefetchConcurrencyTest, ATreeDeeperThanThePermitsCannotStarveItself) {
  // Directories forty deep, with files at every level: a task holding its
  // permit while it waited for its children would stall at depth 32.
  std::uint64_t directory = 1;
  std::string path;
  for (int depth = 0; depth < 40; ++depth) {
    directory = model().make_directory(directory, "d");
    for (int i = 0; i < 3; ++i) model().make_file(directory, "f" + std::to_string(i), "level");
    path += path.empty() ? "d" : "/d";
  }
  auto done = start(prefetch_task({"d"}));
  ASSERT_EQ(done.wait_for(service::testing::REAL_TIME_LIMIT), std::future_status::ready) << "prefetch stalled";
  EXPECT_EQ(counter("client.prefetch.files_completed"), 120u);
  EXPECT_TRUE(log_.contains("prefetch dir: " + path + " (3 entries)"));
}

TEST_F(PrefetchConcurrencyTest, AnAbandonedCallEndsOnlyAfterItsTasks) {
  const auto top = model().make_directory(1, "top");
  for (int i = 0; i < 50; ++i) model().make_file(top, "f" + std::to_string(i), "held");
  open_congestion_window();
  server().add_fault(FaultRule::on(READ, Fault::of(Fault::Kind::Hold), 1000));

  auto strand = asio::make_strand(runtime().executor());
  asio::cancellation_signal abandon;
  std::promise<bool> ended;  // whether the call ended by its cancellation
  asio::co_spawn(strand, file_system().prefetch_paths({"top"}),
                 asio::bind_cancellation_slot(abandon.slot(),
                                              [&](std::exception_ptr failure) { ended.set_value(failure != nullptr); }));
  ASSERT_TRUE(eventually([&] { return server().held() == prefetch::MAX_IN_FLIGHT; }));
  asio::post(strand, [&] { abandon.emit(asio::cancellation_type::terminal); });
  auto outcome = ended.get_future();
  ASSERT_EQ(outcome.wait_for(service::testing::REAL_TIME_LIMIT), std::future_status::ready);
  EXPECT_TRUE(outcome.get());

  // Nothing of the call is left to send a read once it has ended.
  const std::size_t reads = requests(READ);
  server().release_held();
  ASSERT_TRUE(run(service()->get_attributes(InodeIdV1::ROOT, std::nullopt)));
  EXPECT_EQ(requests(READ), reads);
  EXPECT_EQ(counter("client.prefetch.files_completed"), 0u);
  EXPECT_FALSE(metrics_->find(Kind::Histogram, "client.prefetch.total_duration_ms"));
}

}  // namespace
}  // namespace tamsel_client::operations
