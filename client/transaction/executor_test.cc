#include "client/transaction/executor.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/cache/file/testing/file_data_fixture.h"
#include "client/delegation/delegation_manager.h"
#include "client/service/testing/unimplemented_service.h"
#include "common/async/notification.h"
#include "common/async/runtime.h"
#include "common/async/testing/run.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::transaction {
namespace {

using namespace std::chrono_literals;
using cache::CacheValidity;
using cache::file::FileOffset;
using kelvane_common::async::Notification;
using kelvane_common::async::Notified;
using kelvane_common::async::testing::drain;
using kelvane_common::async::testing::run_to_completion;
using kelvane_common::bytes::range::Range;
using kelvane_common::types::InodeIdV1;
using operations::FileSystemTransaction;
using service::UnconditionalData;
using service::UnconditionalMetadata;
using service::UnconditionalTransactionBatch;
using Kind = err::FileError::Kind;

constexpr std::uint64_t PAGE = 32768;
constexpr std::uint64_t CHUNK = 512;

// What the service saw of one commit transaction.
struct Seen {
  bool data = false;
  InodeIdV1 inode;
  std::optional<Range> range;
  bool attachment = false;
  std::size_t guards = 0;
  std::uint64_t size = 0;  // of the metadata's attributes
  bool authoritative_size = false;
};

struct SeenSubmission {
  std::uint64_t batch_num = 0;
  std::vector<std::vector<Seen>> batches;

  [[nodiscard]] std::size_t transactions() const {
    std::size_t n = 0;
    for (const auto& batch : batches) n += batch.size();
    return n;
  }
};

// How the fake service answers one commit (in call order; past the script
// it acknowledges). A held answer waits for its notification first.
struct Answer {
  std::optional<err::FileError> error;
  bool broken_invariant = false;
  std::optional<Notified> hold;
};

struct CommitLog {
  std::mutex mutex;
  std::vector<SeenSubmission> submissions;                         // guarded by mutex
  std::deque<Answer> script;                                       // guarded by mutex
  std::uint64_t next_journal = 1;                                  // guarded by mutex
  std::map<InodeIdV1, cache::file::testing::ServiceFileModel> files;  // guarded by mutex: acknowledged data
  // Answer inside the call, without suspending (a submission then ends
  // before its spawn returns).
  bool answer_inline = false;  // guarded by mutex
  // Otherwise each answer passes through the executor up to this many more
  // times (a random count), so that answers come in any order.
  std::size_t max_extra_yields = 0;  // guarded by mutex
  // Whether acknowledged data is written into `files` (a test that never
  // reads it back spares the copies).
  bool keep_data = true;  // guarded by mutex

  std::vector<SeenSubmission> seen() {
    std::lock_guard lock(mutex);
    return submissions;
  }
};

// How long the concurrency tests wait for a commit before they call it a
// hang: a guard, not a timing check. The largest commits take seconds in a
// release build and far longer under TSan on a loaded machine (20 s was
// seen to run out there).
constexpr std::chrono::seconds HANG_GUARD{120};

std::size_t random_below(std::size_t bound) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return static_cast<std::size_t>(generator() % bound);
}

class FakeCommitService : public service::testing::UnimplementedService {
 public:
  explicit FakeCommitService(std::shared_ptr<CommitLog> log) : log_(std::move(log)) {}
  [[nodiscard]] std::unique_ptr<service::TamselService> clone_box() const override {
    return std::make_unique<FakeCommitService>(*this);
  }

  service::ServiceResult<std::vector<vfs::JournalNonce>> commit_unconditional(
      std::vector<UnconditionalTransactionBatch>& batches, std::uint64_t batch_num) const override {
    Answer answer;
    bool answer_inline = false;
    std::size_t yields = 1;
    {
      std::lock_guard lock(log_->mutex);
      answer_inline = log_->answer_inline;
      if (log_->max_extra_yields > 0) yields += random_below(log_->max_extra_yields + 1);
      SeenSubmission seen{batch_num, {}};
      for (const auto& batch : batches) {
        auto& out = seen.batches.emplace_back();
        for (const auto& transaction : batch.transactions) {
          if (const auto* data = std::get_if<UnconditionalData>(&transaction.value())) {
            out.push_back({true, data->command.inode_id, data->file_range_to_clean, data->attachment.has_value(), 0});
          } else {
            const auto& tx = std::get<UnconditionalMetadata>(transaction.value()).transaction;
            const InodeIdV1 inode = tx.set_attributes().empty() ? InodeIdV1{0} : tx.set_attributes().begin()->first;
            out.push_back({false, inode, std::nullopt, false, tx.sync_guards().size(),
                           tx.set_attributes().empty() ? 0 : tx.set_attributes().begin()->second.attributes.size,
                           tx.authoritative_size_inodes().contains(inode)});
          }
        }
      }
      log_->submissions.push_back(std::move(seen));
      if (!log_->script.empty()) {
        answer = std::move(log_->script.front());
        log_->script.pop_front();
      }
    }
    // Every commit passes through the executor once, so that concurrent
    // submissions interleave.
    if (!answer_inline) {
      for (std::size_t i = 0; i < yields; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (answer.hold) co_await answer.hold->wait();
    if (answer.broken_invariant) kelvane_common::error::broken_invariant("the server answered garbage");
    if (answer.error) co_return kelvane_common::fail(*answer.error);
    std::lock_guard lock(log_->mutex);
    std::vector<vfs::JournalNonce> nonces;
    for (auto& batch : batches) {
      for (auto& transaction : batch.transactions) {
        if (auto* data = std::get_if<UnconditionalData>(&transaction.value())) {
          if (log_->keep_data) log_->files[data->command.inode_id].apply({data->command, std::move(data->attachment)});
          data->attachment.reset();
        }
      }
      nonces.push_back({1, log_->next_journal++});
    }
    co_return nonces;
  }

 private:
  std::shared_ptr<CommitLog> log_;
};

// Room for several files of a few hundred dirty pages in one shard.
cache::Cache make_cache(const filesystem_status::FileSystemStatus& status) {
  cache::CacheBuilder builder;
  builder.file_data_capacity = 16 * 4096;
  return *builder.build(InodeIdV1{1}, status);
}

std::vector<std::byte> pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::byte> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::byte>((i * 7 + seed) & 0xff);
  return bytes;
}

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest()
      : status_(filesystem_status::FileSystemStatus::create()),
        cache_(make_cache(status_.first)) {}

  [[nodiscard]] TransactionExecutor executor() const { return executor_over(status_.first); }
  [[nodiscard]] const filesystem_status::FileSystemStatus& status() const { return status_.first; }
  // An executor that marks `status` instead of the fixture's.
  [[nodiscard]] TransactionExecutor executor_over(const filesystem_status::FileSystemStatus& status) const {
    return {service::OwnedTamselServiceClient::create(FakeCommitService(log_)), status, bytes_pushed_, cache_};
  }

  vfs::InodeAttributes attributes(InodeIdV1 inode, std::uint64_t size) {
    vfs::InodeAttributes a;
    a.inode_id = inode;
    a.size = size;
    return a;
  }
  operations::InodeMetadataRef dirty_attributes(InodeIdV1 inode, std::uint64_t size, std::uint64_t nonce) {
    auto ref = cache_.insert_inode(inode, attributes(inode, size), CacheValidity::dirty({nonce}), false,
                                   vfs::InodeType::File, std::nullopt);
    EXPECT_TRUE(ref.has_value());
    return std::move(*ref);
  }
  PendingCommands setattr(InodeIdV1 inode, std::uint64_t nonce) {
    FileSystemTransaction tx = FileSystemTransaction::empty({nonce});
    tx.add_attributes(dirty_attributes(inode, 10, nonce), attributes(inode, 10));
    return PendingCommands::initialize(std::move(tx), std::nullopt);
  }
  // Writes CHUNK bytes at the start of `pages` separate pages (every other
  // page, so each travels as a command of its own with an attachment) as
  // one pending write. Small chunks keep the size estimate far below its
  // limit, so that the attachment count decides.
  PendingCommands write_pages(InodeIdV1 inode, std::size_t pages, std::uint64_t nonce, bool with_attributes,
                              std::optional<delegation::DelegationGuard> guard = std::nullopt) {
    auto ref = *cache_.file_data_cache->get_or_create_ref(inode);
    for (std::size_t i = 0; i < pages; ++i) {
      const std::uint64_t offset = 2 * i * PAGE;
      const auto bytes = pattern(CHUNK, static_cast<std::uint8_t>(i));
      auto reservations = run_to_completion(io_, cache_.file_data_cache->reserve_dirty(inode, offset, CHUNK));
      EXPECT_TRUE(reservations.has_value());
      cache_.file_data_cache->insert(ref, std::move(*reservations), offset, bytes, offset + CHUNK,
                                     cache::CacheStatus::dirty({nonce}), cache::file::PopulationSource::DirtyWrite);
      expected_[inode].resize(offset + CHUNK);
      std::copy(bytes.begin(), bytes.end(), expected_[inode].begin() + static_cast<std::ptrdiff_t>(offset));
    }
    FileSystemTransaction tx({nonce}, operations::write::WriteFileData{inode, pages * CHUNK});
    if (with_attributes) tx.add_attributes(dirty_attributes(inode, 1, nonce), attributes(inode, 1));
    if (guard) tx.add_sync_guard(std::move(*guard));
    return PendingCommands::initialize(std::move(tx), std::move(ref));
  }

  // Writes `pieces` single bytes at every other offset of the file's first
  // page as one pending write: each byte travels as a command of its own,
  // so a page of more than 254 pieces is split over batches.
  PendingCommands write_pieces(InodeIdV1 inode, std::size_t pieces, std::uint64_t nonce) {
    auto ref = *cache_.file_data_cache->get_or_create_ref(inode);
    for (std::size_t i = 0; i < pieces; ++i) {
      const auto byte = pattern(1, static_cast<std::uint8_t>(i));
      auto reservations = run_to_completion(io_, cache_.file_data_cache->reserve_dirty(inode, 2 * i, 1));
      EXPECT_TRUE(reservations.has_value());
      cache_.file_data_cache->insert(ref, std::move(*reservations), 2 * i, byte, 2 * i + 1,
                                     cache::CacheStatus::dirty({nonce}), cache::file::PopulationSource::DirtyWrite);
      expected_[inode].resize(2 * i + 1);
      expected_[inode][2 * i] = byte[0];
    }
    FileSystemTransaction tx({nonce}, operations::write::WriteFileData{inode, pieces});
    tx.add_attributes(dirty_attributes(inode, 1, nonce), attributes(inode, 1));
    return PendingCommands::initialize(std::move(tx), std::move(ref));
  }

  kelvane_common::Result<void, err::FileError> execute(std::vector<PendingCommands> batch) {
    auto ex = executor();
    return run_to_completion(io_, ex.execute(std::move(batch), 7));
  }

  [[nodiscard]] const cache::file::BlockmapMetadata block_map(InodeIdV1 inode) const {
    auto ref = *cache_.file_data_cache->get_or_create_ref(inode);
    return *ref.read()->metadata();
  }
  [[nodiscard]] std::uint64_t data_references(InodeIdV1 inode) const {
    return cache_.file_data_cache->shard_for(inode)
        .entry_state(cache::InodePartition<cache::file::DataKey>{inode, cache::file::DataKey::metadata()})
        ->references;
  }
  // The attribute entry is clean, unreferenced and on the eviction list.
  void expect_attributes_clean(InodeIdV1 inode) {
    const auto state = cache_.attribute_cache.entry_state(inode);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->references, 0u);
    EXPECT_TRUE(state->listed);
    auto ref = cache_.attribute_cache.get(inode);
    ASSERT_TRUE(ref.has_value());
    EXPECT_FALSE(ref->read()->validity.is_dirty());
  }
  [[nodiscard]] bool attributes_dirty(InodeIdV1 inode) {
    auto ref = cache_.attribute_cache.get(inode);
    return ref && ref->read()->validity.is_dirty();
  }
  // The ranges to clean the service saw for `inode`, in submission order.
  [[nodiscard]] std::vector<Range> ranges_of(InodeIdV1 inode) {
    std::vector<Range> out;
    for (const auto& submission : log_->seen()) {
      for (const auto& batch : submission.batches) {
        for (const auto& seen : batch) {
          if (seen.data && seen.inode == inode && seen.range) out.push_back(*seen.range);
        }
      }
    }
    return out;
  }

  asio::io_context io_;
  std::pair<filesystem_status::FileSystemStatus, filesystem_status::FailureReceiver> status_;
  cache::Cache cache_;
  std::shared_ptr<CommitLog> log_ = std::make_shared<CommitLog>();
  BytesPushed bytes_pushed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<delegation::DelegationManager> delegations_ = delegation::DelegationManager::create();
  std::map<InodeIdV1, std::vector<std::byte>> expected_;
};

// Starts a coroutine on `io` and keeps its outcome once it finished.
struct Spawned {
  std::optional<kelvane_common::Result<void, err::FileError>> value;
  bool done = false;

  void start(asio::io_context& io, asio::awaitable<kelvane_common::Result<void, err::FileError>> task) {
    asio::co_spawn(io, std::move(task), [this](std::exception_ptr e, kelvane_common::Result<void, err::FileError> v) {
      ASSERT_FALSE(e);
      value = std::move(v);
      done = true;
    });
  }
};

TEST_F(ExecutorTest, AttributeChangesGoOutInSubmissionsOf2000) {
  ASSERT_TRUE(execute({}).has_value());
  EXPECT_TRUE(log_->seen().empty());

  std::vector<PendingCommands> batch;
  for (std::uint64_t i = 0; i < 4500; ++i) batch.push_back(setattr(InodeIdV1{100 + i}, 1));
  ASSERT_TRUE(execute(std::move(batch)).has_value());

  std::vector<std::size_t> sizes;
  for (const auto& submission : log_->seen()) {
    sizes.push_back(submission.transactions());
    EXPECT_EQ(submission.batch_num, 7u);
    EXPECT_EQ(submission.batches.size(), submission.transactions());  // one batch per change
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 2000, 500}));
  for (std::uint64_t i = 0; i < 4500; i += 1499) expect_attributes_clean(InodeIdV1{100 + i});
  EXPECT_EQ(bytes_pushed_->load(), 0u);
  EXPECT_FALSE(status().is_failed());
}

TEST_F(ExecutorTest, AFlushClosesItsBatchAt254AttachmentsAndCleansEveryRange) {
  constexpr InodeIdV1 FILE{42};
  std::vector<PendingCommands> batch;
  batch.push_back(write_pages(FILE, 300, 5, true));
  batch.push_back(setattr(InodeIdV1{43}, 6));
  ASSERT_TRUE(execute(std::move(batch)).has_value());

  const auto seen = log_->seen();
  ASSERT_EQ(seen.size(), 2u);
  // The first submission went out as soon as the batch held 254
  // attachments: the file's metadata first, then its data.
  ASSERT_EQ(seen[0].batches.size(), 1u);
  const auto& first = seen[0].batches[0];
  ASSERT_EQ(first.size(), 255u);
  EXPECT_FALSE(first[0].data);
  EXPECT_EQ(first[0].inode, FILE);
  // The snapshot's size goes out as authoritative, not the cached 1.
  EXPECT_EQ(first[0].size, 2 * 299 * PAGE + CHUNK);
  EXPECT_TRUE(first[0].authoritative_size);
  for (std::size_t i = 1; i < first.size(); ++i) {
    EXPECT_TRUE(first[i].data && first[i].attachment) << i;
    EXPECT_EQ(first[i].range.has_value(), i + 1 == first.size()) << i;
  }
  // The rest of the file, then the next change in a batch of its own.
  ASSERT_EQ(seen[1].batches.size(), 2u);
  EXPECT_EQ(seen[1].batches[0].size(), 46u);
  EXPECT_EQ(seen[1].batches[1].size(), 1u);
  EXPECT_EQ(seen[1].batches[1][0].inode, InodeIdV1{43});

  // The ranges meet without gap from 0 up to the file's end.
  const auto ranges = ranges_of(FILE);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].start(), 0u);
  EXPECT_EQ(ranges[1].start(), ranges[0].end());
  EXPECT_EQ(ranges[1].end(), 599 * PAGE);

  EXPECT_EQ(bytes_pushed_->load(), 300 * (1024 + CHUNK));
  {
    std::lock_guard lock(log_->mutex);
    EXPECT_EQ(log_->files[FILE].bytes(), expected_[FILE]);
  }
  const auto metadata = block_map(FILE);
  EXPECT_TRUE(metadata.flush_state.is_idle());
  EXPECT_TRUE(metadata.is_evictable());
  EXPECT_EQ(data_references(FILE), 0u);
  expect_attributes_clean(FILE);
  expect_attributes_clean(InodeIdV1{43});
}

TEST_F(ExecutorTest, SubmissionsAnsweredBeforeTheLastBatchIsTakenLeaveTheFlushOpenUntilThen) {
  constexpr InodeIdV1 FILE{44};
  {
    std::lock_guard lock(log_->mutex);
    log_->answer_inline = true;
  }
  // Two full batches: the second is submitted, and answered, before the
  // executor asks for more data.
  std::vector<PendingCommands> batch;
  batch.push_back(write_pages(FILE, 2 * 254, 5, true));
  ASSERT_TRUE(execute(std::move(batch)).has_value());
  ASSERT_EQ(log_->seen().size(), 2u);
  EXPECT_EQ(ranges_of(FILE).size(), 2u);
  EXPECT_TRUE(block_map(FILE).is_evictable());
  EXPECT_EQ(data_references(FILE), 0u);
  std::lock_guard lock(log_->mutex);
  EXPECT_EQ(log_->files[FILE].bytes(), expected_[FILE]);
}

TEST_F(ExecutorTest, ABatchWithNothingToSendStillEndsTheFlush) {
  constexpr InodeIdV1 FILE{45};
  // 255 separate chunks, the last one then deallocated: the whiteout and
  // 254 chunks fill the first batch, and the last page has nothing to send.
  std::vector<PendingCommands> batch;
  batch.push_back(write_pages(FILE, 255, 5, true));
  auto ref = *cache_.file_data_cache->get_or_create_ref(FILE);
  cache_.file_data_cache->deallocate(ref, 2 * 254 * PAGE, CHUNK, 2 * 254 * PAGE + CHUNK,
                                     cache::CacheStatus::dirty({6}));
  ASSERT_TRUE(execute(std::move(batch)).has_value());
  const auto seen = log_->seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].batches.size(), 1u);
  EXPECT_EQ(seen[0].batches[0].size(), 1u + 1u + 254u);  // metadata, whiteout, chunks
  const auto metadata = block_map(FILE);
  EXPECT_TRUE(metadata.flush_state.is_idle());
  EXPECT_TRUE(metadata.is_evictable());
}

TEST_F(ExecutorTest, TheFirstFailureToEndMarksTheStatus) {
  struct Case {
    const char* label;
    std::function<Answer(Notified)> held;  // the first submission's answer, given after the second's
    Answer second;
    bool read_only;
    std::vector<std::string> reason_has;
    std::vector<std::string> reason_lacks;
  };
  const std::vector<Case> cases = {
      {"conflict ends first",
       [](Notified n) { return Answer{err::FileError(Kind::Timeout), false, std::move(n)}; },
       {err::FileError(Kind::DelegationConflict), false, {}},
       true,
       {"Transaction task failed: DelegationConflict"},
       {"Timeout"}},
      {"timeout ends first",
       [](Notified n) { return Answer{err::FileError(Kind::DelegationConflict), false, std::move(n)}; },
       {err::FileError(Kind::Timeout), false, {}},
       false,
       {"Transaction task failed: Timeout"},
       {"DelegationConflict"}},
      {"a broken invariant in the commit",
       [](Notified n) { return Answer{std::nullopt, false, std::move(n)}; },
       {std::nullopt, true, {}},
       false,
       {"Transaction task failed: ", "the server answered garbage"},
       {}},
  };
  std::uint64_t next_inode = 1000;
  for (const auto& c : cases) {
    auto [status, receiver] = filesystem_status::FileSystemStatus::create();
    TransactionExecutor executor = executor_over(status);
    Notification release;
    {
      std::lock_guard lock(log_->mutex);
      log_->submissions.clear();
      log_->script.push_back(c.held(release.notified()));
      log_->script.push_back(c.second);
    }
    std::vector<PendingCommands> batch;
    const std::uint64_t first_inode = next_inode;
    // Each change its own nonce, as every change of the client has.
    for (int i = 0; i < 2001; ++i, ++next_inode) batch.push_back(setattr(InodeIdV1{next_inode}, next_inode));

    Spawned run;
    run.start(io_, executor.execute(std::move(batch), 1));
    drain(io_);
    ASSERT_FALSE(run.done) << c.label;
    ASSERT_EQ(log_->seen().size(), 2u) << c.label;
    release.notify_waiters();
    drain(io_);
    ASSERT_TRUE(run.done) << c.label;
    EXPECT_FALSE(run.value->has_value()) << c.label;

    EXPECT_EQ(status.is_read_only(), c.read_only) << c.label;
    EXPECT_EQ(status.is_failed(), !c.read_only) << c.label;
    const auto marking = c.read_only ? status.read_only_reason() : status.failure();
    ASSERT_TRUE(marking.has_value()) << c.label;
    for (const auto& text : c.reason_has) EXPECT_NE(marking->reason.find(text), std::string::npos) << c.label;
    for (const auto& text : c.reason_lacks) EXPECT_EQ(marking->reason.find(text), std::string::npos) << c.label;
    // A failed submission marks nothing clean: its changes leave the cache,
    // which reads them from the server again, and its references go back.
    const InodeIdV1 refused{first_inode + 2000};
    EXPECT_FALSE(cache_.attribute_cache.get(refused).has_value()) << c.label;
    const auto state = cache_.attribute_cache.entry_state(refused);
    EXPECT_TRUE(!state || (!state->has_value && state->references == 0 && state->listed)) << c.label;
  }
}

// A failed submission stops the processors, so no later flush would send
// what the file holds: its data leaves the cache (reads ask the server
// again), whichever part of the flush was acknowledged.
TEST_F(ExecutorTest, AFailedFlushSubmissionDiscardsTheFilesUnsentData) {
  struct Case {
    const char* label;
    bool first_fails;  // else the second; the other one is acknowledged
    bool failure_ends_first;
  };
  const std::vector<Case> cases = {
      {"second fails after the first was acknowledged", false, false},
      {"first fails after the second was acknowledged", true, false},
      // The late acknowledgement finds the flush aborted and marks nothing.
      {"first fails before the second is acknowledged", true, true},
  };
  std::uint64_t inode = 50;
  for (const auto& c : cases) {
    const InodeIdV1 file{inode++};
    Notification release;
    {
      std::lock_guard lock(log_->mutex);
      log_->submissions.clear();
      Answer failing{err::FileError::server_error("disk on fire"), false, {}};
      Answer acknowledging;
      (c.failure_ends_first ? acknowledging : failing).hold = release.notified();
      log_->script.push_back(c.first_fails ? std::move(failing) : std::move(acknowledging));
      log_->script.push_back(c.first_fails ? std::move(acknowledging) : std::move(failing));
    }
    auto [status, receiver] = filesystem_status::FileSystemStatus::create();
    TransactionExecutor executor = executor_over(status);
    std::vector<PendingCommands> batch;
    batch.push_back(write_pages(file, 300, 9, true));
    Spawned run;
    run.start(io_, executor.execute(std::move(batch), 1));
    drain(io_);
    ASSERT_FALSE(run.done) << c.label;
    release.notify_waiters();
    drain(io_);
    ASSERT_TRUE(run.done) << c.label;
    ASSERT_FALSE(run.value->has_value()) << c.label;
    EXPECT_EQ(run.value->error().debug_text(), err::FileError::server_error("disk on fire").debug_text()) << c.label;
    EXPECT_TRUE(status.is_failed()) << c.label;

    // The flush is over and nothing of the file is held any more.
    const auto metadata = block_map(file);
    EXPECT_TRUE(metadata.flush_state.is_idle()) << c.label;
    EXPECT_TRUE(metadata.data_dirty.empty()) << c.label;
    EXPECT_TRUE(metadata.is_evictable()) << c.label;
    EXPECT_EQ(metadata.current_file_size, std::nullopt) << c.label;
    EXPECT_EQ(data_references(file), 0u) << c.label;
    auto ref = *cache_.file_data_cache->get_or_create_ref(file);
    for (std::size_t page = 0; page < 300; page += 37) {
      const auto bytes = cache::file::testing::read_bytes(*cache_.file_data_cache, ref, 2 * page * PAGE, CHUNK);
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](int b) { return b < 0; })) << c.label << " page " << page;
    }
    EXPECT_FALSE(cache_.file_data_cache->snapshot_for_flush(ref)) << c.label;
  }
}

// A file's attributes go out with the first part of its data, which is
// refused, while the later part, a submission of its own, goes through.
// What the server answered meanwhile may predate that later part: once the
// commit has ended, an answer installed while it ran is no longer trusted,
// and one asked while it ran is no longer installed.
TEST_F(ExecutorTest, WhatWasLearnedWhileAFailedCommitRanIsNotTrustedOnceItEnds) {
  constexpr InodeIdV1 FILE{70};
  Notification release;
  {
    std::lock_guard lock(log_->mutex);
    log_->script.push_back(Answer{err::FileError(err::FileError::Kind::DelegationConflict), false, {}});
    log_->script.push_back(Answer{std::nullopt, false, release.notified()});
  }
  auto [status, receiver] = filesystem_status::FileSystemStatus::create();
  TransactionExecutor executor = executor_over(status);
  std::vector<PendingCommands> batch;
  batch.push_back(write_pages(FILE, 300, 9, true));
  Spawned run;
  run.start(io_, executor.execute(std::move(batch), 1));
  drain(io_);
  ASSERT_EQ(log_->seen().size(), 2u);
  ASSERT_FALSE(run.done);
  ASSERT_FALSE(cache_.attribute_cache.get(FILE).has_value());  // the refused attributes left the cache

  const cache::ServerReadTicket asked = cache_.begin_server_read();
  auto installed =
      cache_.insert_server_attributes(FILE, attributes(FILE, 0), vfs::JournalNonce{1, 1}, asked, std::nullopt);
  ASSERT_TRUE(installed.has_value());
  ASSERT_TRUE(cache_.get_inode_ref(FILE).has_value());
  release.notify_waiters();
  drain(io_);
  ASSERT_TRUE(run.done);
  ASSERT_FALSE(run.value->has_value());
  EXPECT_EQ(run.value->error().kind(), err::FileError::Kind::DelegationConflict);

  EXPECT_FALSE(cache_.get_inode_ref(FILE).has_value());
  EXPECT_FALSE(
      cache_.insert_server_attributes(FILE, attributes(FILE, 0), vfs::JournalNonce{1, 1}, asked, std::nullopt));
}

// A submission that fails while the executor still takes batches of the
// same file (here it is answered inside its spawn) ends the flush; the
// executor takes nothing more from it and reports the failure as any other.
TEST_F(ExecutorTest, ASubmissionFailingWhileTheFlushIsStillTakenIsReportedAsTheFailure) {
  constexpr InodeIdV1 FILE{46};
  {
    std::lock_guard lock(log_->mutex);
    log_->answer_inline = true;
    log_->script.push_back(Answer{err::FileError::server_error("disk on fire"), false, {}});
  }
  auto [status, receiver] = filesystem_status::FileSystemStatus::create();
  TransactionExecutor executor = executor_over(status);
  std::vector<PendingCommands> batch;
  batch.push_back(write_pages(FILE, 2 * 254 + 10, 5, true));
  auto result = run_to_completion(io_, executor.execute(std::move(batch), 1));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().debug_text(), err::FileError::server_error("disk on fire").debug_text());
  EXPECT_EQ(log_->seen().size(), 1u);  // nothing more was sent
  ASSERT_TRUE(status.is_failed());
  EXPECT_NE(status.failure()->reason.find("Transaction task failed: "), std::string::npos);
  EXPECT_NE(status.failure()->reason.find("disk on fire"), std::string::npos);
  // The failure report went out.
  auto notice = receiver.try_receive();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->reason, status.failure()->reason);
  // Nothing written stays: it will never be committed.
  const auto metadata = block_map(FILE);
  EXPECT_TRUE(metadata.flush_state.is_idle());
  EXPECT_TRUE(metadata.data_dirty.empty());
  EXPECT_TRUE(metadata.is_evictable());
  EXPECT_EQ(data_references(FILE), 0u);
}

// A page of 300 pieces goes out as two batches in two submissions: the
// first covers the empty range [0, 0), the second [0, 32768). Whatever the
// order of the answers, the flush ends once both were acknowledged, and the
// page counts as committed only then.
TEST_F(ExecutorTest, APageSplitOverSubmissionsIsCleanOnlyOnceEveryPartIsAcknowledged) {
  struct Case {
    const char* label;
    std::optional<err::FileError> first;  // the held first submission's answer, given after the second's
    bool page_clean;
  };
  const std::vector<Case> cases = {
      {"both acknowledged, the later first", std::nullopt, true},
      {"the later acknowledged, the earlier failed", err::FileError::server_error("disk on fire"), false},
  };
  std::uint64_t inode = 60;
  for (const auto& c : cases) {
    const InodeIdV1 file{inode++};
    Notification release;
    {
      std::lock_guard lock(log_->mutex);
      log_->submissions.clear();
      log_->script.push_back(Answer{c.first, false, release.notified()});
      log_->script.push_back(Answer{});
    }
    auto [status, receiver] = filesystem_status::FileSystemStatus::create();
    TransactionExecutor executor = executor_over(status);
    std::vector<PendingCommands> batch;
    batch.push_back(write_pieces(file, 300, 5));
    Spawned run;
    run.start(io_, executor.execute(std::move(batch), 1));
    drain(io_);
    ASSERT_FALSE(run.done) << c.label;
    const auto ranges = ranges_of(file);
    ASSERT_EQ(ranges.size(), 2u) << c.label;
    EXPECT_EQ(ranges[0], Range(0, 0)) << c.label;
    EXPECT_EQ(ranges[1], Range(0, PAGE)) << c.label;
    // The second is acknowledged, the first still in flight: the page stays
    // in the flush.
    EXPECT_FALSE(block_map(file).flush_state.is_idle()) << c.label;
    release.notify_waiters();
    drain(io_);
    ASSERT_TRUE(run.done) << c.label;

    EXPECT_EQ(run.value->has_value(), !c.first.has_value()) << c.label;
    EXPECT_EQ(status.is_failed(), c.first.has_value()) << c.label;
    if (status.is_failed()) EXPECT_NE(status.failure()->reason.find("disk on fire"), std::string::npos) << c.label;
    const auto metadata = block_map(file);
    // Acknowledged whole, or dropped with the failure.
    EXPECT_TRUE(metadata.flush_state.is_idle()) << c.label;
    EXPECT_TRUE(metadata.data_dirty.empty()) << c.label;
    EXPECT_TRUE(metadata.is_evictable()) << c.label;
    EXPECT_EQ(data_references(file), 0u) << c.label;
    if (c.page_clean) {
      std::lock_guard lock(log_->mutex);
      EXPECT_EQ(log_->files[file].bytes(), expected_[file]) << c.label;
    }
  }
}

TEST_F(ExecutorTest, GuardsStayHeldUntilTheLastDataIsAcknowledged) {
  constexpr InodeIdV1 DIR{0x10};
  constexpr InodeIdV1 FILE{0x11};
  delegations_->note_active_delegation_from_server(DIR);
  // A write without attributes: nothing but data carries the change.
  std::vector<PendingCommands> batch;
  batch.push_back(write_pages(FILE, 300, 3, false, delegations_->try_get_delegation_guard(DIR)));
  Notification release;
  {
    std::lock_guard lock(log_->mutex);
    log_->script.push_back(Answer{});
    log_->script.push_back(Answer{std::nullopt, false, release.notified()});
  }
  auto ex = executor();
  Spawned run;
  run.start(io_, ex.execute(std::move(batch), 1));
  drain(io_);
  ASSERT_EQ(log_->seen().size(), 2u);
  ASSERT_FALSE(run.done);
  EXPECT_EQ(delegations_->delegation_references(DIR), 1u);

  // A checkin waits while the spilled data is in flight.
  ASSERT_TRUE(delegations_->start_checkin(DIR).has_value());
  std::optional<bool> prepared;
  asio::co_spawn(io_, delegations_->prepare_for_server_checkin(DIR), [&](std::exception_ptr, bool v) { prepared = v; });
  drain(io_);
  EXPECT_FALSE(prepared.has_value());
  EXPECT_EQ(delegations_->get_delegation_state(DIR), delegation::DelegationState::Removing);

  release.notify_waiters();
  drain(io_);
  ASSERT_TRUE(run.done);
  EXPECT_TRUE(run.value->has_value());
  EXPECT_EQ(prepared, true);
  EXPECT_EQ(delegations_->get_delegation_state(DIR), delegation::DelegationState::CheckinInProgress);
  EXPECT_EQ(delegations_->delegation_references(DIR), 0u);
  EXPECT_TRUE(block_map(FILE).is_evictable());
}

TEST_F(ExecutorTest, MetadataNeverTakesASubmissionPastItsLimit) {
  constexpr InodeIdV1 FILE{0x20};
  auto xattr = [&](const char* name, std::size_t length, std::uint64_t nonce) {
    const std::vector<std::byte> value(length, std::byte{1});
    return PendingCommands::initialize(
        FileSystemTransaction({nonce}, operations::setxattr::SetExtendedAttribute{
                                           FILE, vfs::InodeType::File, name,
                                           kelvane_common::bytes::SharedBytes::copy_from(value)}),
        std::nullopt);
  };
  // Two large attributes of one change go out in two submissions.
  PendingCommands both = xattr("user.a", 600 * 1024, 1);
  ASSERT_TRUE(both.try_combine(xattr("user.b", 600 * 1024, 2)).has_value());
  std::vector<PendingCommands> batch;
  batch.push_back(std::move(both));
  ASSERT_TRUE(execute(std::move(batch)).has_value());
  const auto seen = log_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].transactions(), 1u);
  EXPECT_EQ(seen[1].transactions(), 1u);

  // One no request can carry fails the sync instead of every retry.
  batch.clear();
  batch.push_back(xattr("user.huge", 3 * 1024 * 1024, 3));
  auto result = execute(std::move(batch));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().debug_text().find("more than the"), std::string::npos) << result.error().debug_text();
  EXPECT_EQ(log_->seen().size(), 2u);
  EXPECT_TRUE(status().is_failed());
}

// Two executor copies (as two processors hold) run batches at once on a
// multi-threaded runtime, each with many concurrent submissions.
TEST(ExecutorConcurrency, ConcurrentBatchesCommitEverything) {
  auto [status, receiver] = filesystem_status::FileSystemStatus::create();
  cache::Cache cache = make_cache(status);
  auto log = std::make_shared<CommitLog>();
  log->keep_data = false;  // what arrived is told by the bytes pushed and the clean caches
  auto bytes_pushed = std::make_shared<std::atomic<std::uint64_t>>(0);
  TransactionExecutor executor(service::OwnedTamselServiceClient::create(FakeCommitService(log)), status, bytes_pushed,
                               cache);
  kelvane_common::async::Runtime runtime(kelvane_common::async::RuntimeOptions{.worker_threads = 4});
  asio::io_context setup;

  constexpr int BATCHES = 4;
  constexpr int FILES_PER_BATCH = 3;
  constexpr int PAGES = 300;
  std::vector<std::vector<PendingCommands>> batches(BATCHES);
  for (int b = 0; b < BATCHES; ++b) {
    for (int f = 0; f < FILES_PER_BATCH; ++f) {
      const InodeIdV1 inode{static_cast<std::uint64_t>(1000 + b * 10 + f)};
      auto ref = *cache.file_data_cache->get_or_create_ref(inode);
      for (int p = 0; p < PAGES; ++p) {
        const std::uint64_t offset = 2 * static_cast<std::uint64_t>(p) * PAGE;
        const auto bytes = pattern(PAGE, static_cast<std::uint8_t>(p));
        auto reservations =
            run_to_completion(setup, cache.file_data_cache->reserve_dirty(inode, offset, PAGE));
        ASSERT_TRUE(reservations.has_value());
        cache.file_data_cache->insert(ref, std::move(*reservations), offset, bytes, offset + PAGE,
                                      cache::CacheStatus::dirty({1}), cache::file::PopulationSource::DirtyWrite);
      }
      FileSystemTransaction tx({1}, operations::write::WriteFileData{inode, PAGES * PAGE});
      vfs::InodeAttributes a;
      a.inode_id = inode;
      tx.add_attributes(*cache.insert_inode(inode, a, CacheValidity::dirty({1}), false, vfs::InodeType::File,
                                            std::nullopt),
                        a);
      batches[b].push_back(PendingCommands::initialize(std::move(tx), std::move(ref)));
      for (int i = 0; i < 700; ++i) {
        const InodeIdV1 other{static_cast<std::uint64_t>(100000 + (b * FILES_PER_BATCH + f) * 1000 + i)};
        FileSystemTransaction setattr = FileSystemTransaction::empty({1});
        vfs::InodeAttributes oa;
        oa.inode_id = other;
        setattr.add_attributes(*cache.insert_inode(other, oa, CacheValidity::dirty({1}), false, vfs::InodeType::File,
                                                   std::nullopt),
                               oa);
        batches[b].push_back(PendingCommands::initialize(std::move(setattr), std::nullopt));
      }
    }
  }

  std::vector<std::future<bool>> done;
  for (int b = 0; b < BATCHES; ++b) {
    auto promise = std::make_shared<std::promise<bool>>();
    done.push_back(promise->get_future());
    TransactionExecutor copy = executor;
    auto task = [](TransactionExecutor ex, std::vector<PendingCommands> batch,
                   std::uint64_t num) -> asio::awaitable<bool> {
      co_return (co_await ex.execute(std::move(batch), num)).has_value();
    };
    kelvane_common::async::spawn(runtime.executor(), task(std::move(copy), std::move(batches[b]), b),
                                 [promise](kelvane_common::async::TaskResult<bool> r) { promise->set_value(r && *r); });
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(HANG_GUARD), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  runtime.stop();

  EXPECT_FALSE(status.is_failed());
  EXPECT_EQ(bytes_pushed->load(), static_cast<std::uint64_t>(BATCHES * FILES_PER_BATCH * PAGES) * (1024 + PAGE));
  for (int b = 0; b < BATCHES; ++b) {
    for (int f = 0; f < FILES_PER_BATCH; ++f) {
      const InodeIdV1 inode{static_cast<std::uint64_t>(1000 + b * 10 + f)};
      auto ref = *cache.file_data_cache->get_or_create_ref(inode);
      EXPECT_TRUE(ref.read()->metadata()->is_evictable());
      EXPECT_FALSE(cache.attribute_cache.get(inode)->read()->validity.is_dirty());
    }
  }
}

// Batches of files whose pages are split over several submissions, on a
// multi-threaded runtime, answered in any order; in every other round one
// submission fails. Whatever the order, `execute` ends with the right
// outcome, every flush is over, nothing is held, and every page that counts
// as clean holds on the service what the user wrote.
TEST(ExecutorConcurrency, AnswersInAnyOrderAndFailuresEndEveryFlushSoundly) {
  constexpr int ROUNDS = 10;
  constexpr int FILES = 4;
  // About 500 commands a file, more than one batch holds, with page 0 split
  // over two. The file spans few pages: checking what was committed costs
  // in proportion to its size, not to its commands.
  constexpr std::size_t PIECES = 460;  // single bytes in page 0
  constexpr std::size_t CHUNKS = 40;   // then CHUNK bytes in every other page
  kelvane_common::async::Runtime runtime(kelvane_common::async::RuntimeOptions{.worker_threads = 4});
  asio::io_context setup;

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const bool with_failure = round % 2 == 1;
    auto [status, receiver] = filesystem_status::FileSystemStatus::create();
    cache::Cache cache = make_cache(status);
    auto log = std::make_shared<CommitLog>();
    {
      std::lock_guard lock(log->mutex);
      log->max_extra_yields = 8;
      if (with_failure) {
        for (std::size_t i = random_below(4); i > 0; --i) log->script.push_back(Answer{});  // of about 5
        log->script.push_back(Answer{err::FileError::server_error("disk on fire"), false, {}});
      }
    }
    std::map<InodeIdV1, std::vector<std::byte>> expected;
    std::map<InodeIdV1, std::set<std::uint64_t>> written_pages;  // the only pages worth comparing
    std::vector<PendingCommands> batch;
    for (int f = 0; f < FILES; ++f) {
      const InodeIdV1 inode{static_cast<std::uint64_t>(500 + f)};
      auto ref = *cache.file_data_cache->get_or_create_ref(inode);
      auto& bytes = expected[inode];
      bytes.reserve(2 * CHUNKS * PAGE + CHUNK);
      auto write = [&](std::uint64_t offset, const std::vector<std::byte>& data) {
        auto reservations = run_to_completion(setup, cache.file_data_cache->reserve_dirty(inode, offset, data.size()));
        ASSERT_TRUE(reservations.has_value());
        cache.file_data_cache->insert(ref, std::move(*reservations), offset, data, offset + data.size(),
                                      cache::CacheStatus::dirty({1}), cache::file::PopulationSource::DirtyWrite);
        written_pages[inode].insert(offset / PAGE * PAGE);
        bytes.resize(offset + data.size());
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      };
      for (std::size_t i = 0; i < PIECES; ++i) write(2 * i, pattern(1, static_cast<std::uint8_t>(i + f)));
      for (std::size_t i = 1; i <= CHUNKS; ++i) write(2 * i * PAGE, pattern(CHUNK, static_cast<std::uint8_t>(i + f)));
      FileSystemTransaction tx({1}, operations::write::WriteFileData{inode, bytes.size()});
      batch.push_back(PendingCommands::initialize(std::move(tx), std::move(ref)));
    }

    TransactionExecutor executor(service::OwnedTamselServiceClient::create(FakeCommitService(log)), status,
                                 std::make_shared<std::atomic<std::uint64_t>>(0), cache);
    auto promise = std::make_shared<std::promise<std::optional<kelvane_common::Result<void, err::FileError>>>>();
    auto done = promise->get_future();
    kelvane_common::async::spawn(runtime.executor(), executor.execute(std::move(batch), 1),
                                 [promise](kelvane_common::async::TaskResult<kelvane_common::Result<void, err::FileError>> r) {
                                   promise->set_value(r ? std::optional(std::move(*r)) : std::nullopt);
                                 });
    ASSERT_EQ(done.wait_for(HANG_GUARD), std::future_status::ready);
    const auto result = done.get();
    ASSERT_TRUE(result.has_value()) << "execute ended abnormally";
    EXPECT_EQ(result->has_value(), !with_failure);
    EXPECT_EQ(status.is_failed(), with_failure);

    std::lock_guard lock(log->mutex);
    for (const auto& [inode, bytes] : expected) {
      auto ref = *cache.file_data_cache->get_or_create_ref(inode);
      const cache::file::BlockmapMetadata metadata = *ref.read()->metadata();
      EXPECT_TRUE(metadata.flush_state.is_idle()) << inode.debug_text();
      // Every flush was acknowledged, or aborted by a failure that stops the
      // processors, which drops what it held: nothing is left dirty.
      EXPECT_TRUE(metadata.data_dirty.empty()) << inode.debug_text();
      const std::vector<std::byte>& committed = log->files[inode].bytes();
      for (const std::uint64_t page : written_pages[inode]) {
        const std::uint64_t end = std::min<std::uint64_t>(page + PAGE, bytes.size());
        if (with_failure) {
          // A page the cache no longer holds is read from the server again.
          const auto cached = cache::file::testing::read_bytes(*cache.file_data_cache, ref, page, end - page);
          if (std::all_of(cached.begin(), cached.end(), [](int b) { return b < 0; })) continue;
        }
        ASSERT_GE(committed.size(), end) << inode.debug_text() << " page " << page;
        EXPECT_TRUE(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(page),
                               bytes.begin() + static_cast<std::ptrdiff_t>(end),
                               committed.begin() + static_cast<std::ptrdiff_t>(page)))
            << inode.debug_text() << " page " << page << " counts as clean but was not committed whole";
      }
      EXPECT_EQ(cache.file_data_cache->shard_for(inode)
                    .entry_state(cache::InodePartition<cache::file::DataKey>{inode, cache::file::DataKey::metadata()})
                    ->references,
                1u)  // the one taken just above
          << inode.debug_text();
    }
  }
  runtime.stop();
}

}  // namespace
}  // namespace tamsel_client::transaction
