#include "client/transaction/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/cache/values.h"
#include "client/fs_transaction/commands.h"
#include "client/operations/file_system.h"
#include "client/operations/testing/namespace_fixture.h"
#include "client/operations/write_data.h"
#include "client/service/testing/unimplemented_service.h"
#include "common/async/sleep.h"
#include "common/async/testing/runtime_fixture.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"

namespace tamsel_client::transaction {
namespace {

using namespace std::chrono_literals;
using err::FileError;
using kelvane_common::fail;
using kelvane_common::Result;
using kelvane_common::async::testing::eventually;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::FileOffset;
using kelvane_common::types::FileSystemId;
using kelvane_common::types::InodeIdV1;
using operations::FileSystemTransaction;

InodeIdV1 ino(std::uint64_t n) { return InodeIdV1(n); }

constexpr FileSystemId DISK{0x2a};

// "Ok(())" or "Err(<error>)": expected<void> has no usable ==.
std::string outcome(const SyncResult& result) { return sync_result_debug_text(result); }
constexpr std::string_view DISK_TEXT = "[dsk-000000000000002a]";

// What the test executor saw of one pending transaction.
struct Executed {
  bool file_commands = false;
  std::uint64_t nonce = 0;
  std::uint64_t inode = 0;                 // file commands only
  std::optional<std::uint64_t> size;       // of the new attributes, if any

  friend bool operator==(const Executed&, const Executed&) = default;
};

void PrintTo(const Executed& e, std::ostream* os) {
  *os << (e.file_commands ? "File" : "Uncombineable") << "{nonce " << e.nonce << ", inode " << e.inode << ", size "
      << (e.size ? std::to_string(*e.size) : "-") << "}";
}

struct ExecutorState {
  std::mutex mutex;
  std::vector<std::vector<Executed>> batches;   // guarded by mutex
  std::map<std::uint64_t, std::uint64_t> committed_size;  // by inode; guarded by mutex
  int running = 0;                              // guarded by mutex
  kelvane_common::time::Duration hold{0};       // each batch takes this long on the fake clock
  std::uint64_t bytes_per_batch = 0;
  std::optional<FileError> fail_with;           // every batch fails with it, as the real executor would

  std::vector<std::vector<Executed>> seen() {
    std::lock_guard lock(mutex);
    return batches;
  }
  int running_now() {
    std::lock_guard lock(mutex);
    return running;
  }
};

// An executor over the client's pending commands that records what it runs,
// counts pushed bytes and fails the way the client's executor does.
class TestExecutor {
 public:
  using Transaction = PendingCommands;
  using Error = FileError;

  TestExecutor(std::shared_ptr<ExecutorState> state, filesystem_status::FileSystemStatus status, BytesPushed bytes)
      : state_(std::move(state)), status_(std::move(status)), bytes_(std::move(bytes)) {}

  [[nodiscard]] std::string name() const { return "client_tx"; }
  [[nodiscard]] static FileError engine_error(std::string_view message) {
    return FileError::server_error(std::string(message));
  }

  asio::awaitable<Result<void, FileError>> execute(std::vector<PendingCommands> batch, std::uint64_t) {
    kelvane_common::time::Duration hold;
    std::optional<FileError> failure;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
      hold = state_->hold;
      failure = state_->fail_with;
      std::vector<Executed> executed;
      for (const PendingCommands& pending : batch) {
        if (const FileCommands* file = pending.file_commands()) {
          std::optional<std::uint64_t> size;
          if (file->new_attributes) size = file->new_attributes->attributes.size;
          executed.push_back({true, file->nonce.value, file->affected_file.value(), size});
          if (size) state_->committed_size[file->affected_file.value()] = *size;
        } else {
          executed.push_back({false, pending.uncombineable_commands()->command.nonce().value, 0, std::nullopt});
        }
      }
      state_->batches.push_back(std::move(executed));
    }
    if (hold > kelvane_common::time::Duration::zero()) (void)co_await kelvane_common::async::sleep_for(hold);
    bytes_->fetch_add(state_->bytes_per_batch);
    {
      std::lock_guard lock(state_->mutex);
      --state_->running;
    }
    if (failure) {
      const std::string reason = fmt::format("Transaction task failed: {}", failure->debug_text());
      if (failure->kind() == FileError::Kind::DelegationConflict) {
        status_.mark_read_only(reason);
      } else {
        (void)status_.mark_failed_inner(reason, std::string(), std::nullopt);
      }
      co_return fail(*failure);
    }
    co_return Result<void, FileError>{};
  }

 private:
  std::shared_ptr<ExecutorState> state_;
  filesystem_status::FileSystemStatus status_;
  BytesPushed bytes_;
};

class TransactionSchedulerTest : public kelvane_common::async::testing::RuntimeFixture {
 protected:
  explicit TransactionSchedulerTest(std::size_t workers = 2, cache::CacheBuilder builder = {})
      : RuntimeFixture(workers),
        status_(filesystem_status::FileSystemStatus::create().first),
        cache_(*builder.build(ino(1), status_)) {}

  ~TransactionSchedulerTest() override {
    // Dropping the scheduler ends its loop and processors: then nothing
    // holds an executor copy any more.
    scheduler_.reset();
    EXPECT_TRUE(eventually([&] { return executor_.use_count() == 1; })) << "the loop or a processor outlived the scheduler";
  }

  void start_scheduler() {
    scheduler_ = TransactionScheduler::create_with_executor<TestExecutor>(
        runtime().executor(), [&](BytesPushed bytes) { return TestExecutor(executor_, status_, std::move(bytes)); },
        cache_, status_, 2, DISK);
  }

  operations::InodeMetadataRef attribute_ref(InodeIdV1 inode) {
    if (auto ref = cache_.attribute_cache.get(inode)) return *std::move(ref);
    cache::InodeMetadata metadata;
    metadata.attributes.inode_id = inode;
    metadata.validity = cache::CacheValidity::dirty({1});
    return *std::move(cache_.attribute_cache.try_insert(inode, metadata)).take_ref();
  }
  FileSystemTransaction setattr(std::uint64_t nonce, InodeIdV1 inode, std::uint64_t size) {
    FileSystemTransaction tx = FileSystemTransaction::empty({nonce});
    vfs::InodeAttributes attributes;
    attributes.inode_id = inode;
    attributes.size = size;
    tx.add_attributes(attribute_ref(inode), attributes);
    return tx;
  }
  static FileSystemTransaction link(std::uint64_t nonce, InodeIdV1 parent, const char* name, InodeIdV1 inode) {
    return FileSystemTransaction(
        {nonce}, operations::link::LinkOperation{parent, DirectoryEntryName::from_text(name), inode, true,
                                                 vfs::InodeType::File});
  }
  void queue(FileSystemTransaction tx) { ASSERT_TRUE(scheduler_->queue_transaction(std::move(tx), std::nullopt)); }

  void record(RequestFailureInfo failure) {
    run([](std::shared_ptr<TransactionScheduler> scheduler, RequestFailureInfo f) -> asio::awaitable<bool> {
      co_await scheduler->record_request_failure(std::move(f));
      co_return true;
    }(scheduler_, std::move(failure)));
  }
  // Waits until the sync's watchdog (60 s) and the executor's hold are the
  // only timers, so that the clock moves against both.
  bool watchdog_and_executor_waiting() {
    return eventually([&] { return clock().pending_timers() == 2 && clock().next_timer() == clock().now() + 60s; });
  }
  std::future<SyncResult> start_sync() { return start(scheduler_->sync(std::nullopt, false)); }
  SyncResult sync() { return run(scheduler_->sync(std::nullopt, false)); }

  filesystem_status::FileSystemStatus status_;
  cache::Cache cache_;
  std::shared_ptr<ExecutorState> executor_ = std::make_shared<ExecutorState>();
  std::shared_ptr<TransactionScheduler> scheduler_;
};

TEST_F(TransactionSchedulerTest, ChangesToOneFileMakeOneCommitUnlessALinkStandsBetween) {
  struct Case {
    const char* label;
    bool link_between;
    std::vector<std::vector<Executed>> expected;  // one batch per processor run
  };
  const std::vector<Case> cases = {
      {"two setattrs merge", false, {{{true, 6, 5, 200}}}},
      // The link holds the file Strong with other keys, so the second
      // setattr queues behind it; the engine runs the three one after another.
      {"a link keeps them apart", true, {{{true, 4, 5, 100}}, {{false, 5, 0, std::nullopt}}, {{true, 6, 5, 200}}}},
  };
  start_scheduler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kelvane_common::log::Capture logs;
    {
      std::lock_guard lock(executor_->mutex);
      executor_->batches.clear();
    }
    queue(setattr(4, ino(5), 100));
    if (c.link_between) queue(link(5, ino(3), "f", ino(5)));
    queue(setattr(6, ino(5), 200));
    ASSERT_EQ(outcome(sync()), "Ok(())");
    EXPECT_EQ(executor_->seen(), c.expected);
    EXPECT_TRUE(logs.contains(fmt::format(
        "{} short sync user-requested: execute_time=0ns, queue_time=Some(0ns) for None with data_only=false to flush "
        "{} transactions, 0 MiB pushed",
        DISK_TEXT, c.expected.size())));
  }
  // Nothing pending: the next sync commits nothing and logs no end line.
  kelvane_common::log::Capture logs;
  ASSERT_EQ(outcome(sync()), "Ok(())");
  EXPECT_FALSE(logs.contains("short sync"));
}

TEST_F(TransactionSchedulerTest, IntervalSyncCommitsWithoutARequest) {
  kelvane_common::log::Capture logs;
  executor_->bytes_per_batch = 3 << 19;  // 1.5 MiB
  start_scheduler();
  ASSERT_TRUE(advance_when_next_timer_is(1s));  // an idle pass: nothing to log
  queue(setattr(1, ino(7), 10));
  ASSERT_TRUE(advance_when_next_timer_is(1s));
  ASSERT_TRUE(eventually([&] { return logs.contains("short sync interval"); }));
  EXPECT_EQ(executor_->seen(), (std::vector<std::vector<Executed>>{{{true, 1, 7, 10}}}));
  EXPECT_EQ(logs.count_containing("short sync"), 1u);
  EXPECT_TRUE(logs.contains(fmt::format("{} short sync interval: execute_time=0ns, queue_time=None for None with "
                                        "data_only=false to flush 1 transactions, 1.5 MiB pushed",
                                        DISK_TEXT)));
}

class CacheFullSchedulerTest : public TransactionSchedulerTest {
 protected:
  static cache::CacheBuilder one_extended_attribute() {
    cache::CacheBuilder builder;
    builder.extended_attribute_capacity = 1;
    return builder;
  }
  CacheFullSchedulerTest() : TransactionSchedulerTest(2, one_extended_attribute()) {}
};

TEST_F(CacheFullSchedulerTest, LongCacheFullSyncIsWatchedEveryMinute) {
  kelvane_common::log::Capture logs;
  executor_->hold = 130s;
  start_scheduler();
  queue(setattr(1, ino(7), 10));
  // The loop's first pass has made its eviction wait handles once its timer is set.
  ASSERT_TRUE(eventually([&] { return clock().pending_timers() == 1; }));
  // The one slot holds a dirty entry: a reservation asks for a sync and waits.
  using XattrKey = cache::InodePartition<cache::ExtendedAttributeName>;
  const XattrKey dirty{ino(2), cache::ExtendedAttributeName("a")};
  (void)cache_.extended_attribute_cache.try_insert(dirty,
                                                   cache::ExtendedAttributeEntry{"a", "v", cache::CacheStatus::dirty({1})});
  auto reserved = start([](cache::ExtendedAttributeCache engine) -> asio::awaitable<bool> {
    (void)co_await engine.reserve_one(XattrKey{ino(3), cache::ExtendedAttributeName("b")});
    co_return true;
  }(cache_.extended_attribute_cache));
  ASSERT_TRUE(watchdog_and_executor_waiting());

  ASSERT_TRUE(advance_when_next_timer_is(60s));
  ASSERT_TRUE(eventually([&] { return logs.contains("still running after 60 seconds"); }));
  ASSERT_TRUE(advance_when_next_timer_is(60s));
  ASSERT_TRUE(eventually([&] { return logs.contains("still running after 120 seconds"); }));
  ASSERT_TRUE(advance_when_next_timer_is(10s));
  ASSERT_TRUE(eventually([&] { return logs.contains("long sync cache_full:"); }));

  std::vector<std::string> watchdog;
  for (const auto& record : logs.records()) {
    if (record.message.find("ong sync cache_full") != std::string::npos) {
      watchdog.push_back(fmt::format("{} {}", kelvane_common::log::level_name(record.level), record.message));
    }
  }
  const std::string disk(DISK_TEXT);
  EXPECT_EQ(watchdog,
            (std::vector<std::string>{
                "info " + disk + " Long sync cache_full running for 60 seconds with no recent request failures",
                "warn " + disk + " long sync cache_full is still running after 60 seconds",
                "info " + disk + " Long sync cache_full running for 120 seconds with no recent request failures",
                "warn " + disk + " long sync cache_full is still running after 120 seconds",
                "warn " + disk +
                    " long sync cache_full: execute_time=130s, queue_time=None for None with data_only=false to "
                    "flush 1 transactions, 0 MiB pushed",
            }));
  // The watchdog stopped with its sync: only the next pass's timer is left.
  EXPECT_TRUE(eventually([&] { return clock().pending_timers() == 1 && clock().next_timer() == clock().now() + 1s; }));

  // What the commit would do: the entry turns clean and the reservation gets its slot.
  cache_.extended_attribute_cache.get(dirty)->write()->status = cache::CacheStatus::clean();
  ASSERT_EQ(reserved.wait_for(20s), std::future_status::ready);
}

TEST_F(TransactionSchedulerTest, WatchdogListsRecentRequestFailures) {
  kelvane_common::log::Capture logs;
  executor_->hold = 70s;
  start_scheduler();
  // The watchdog looks 60 s after the sync starts, now: entries made 5 s from
  // now are 55 s old then, one made 1 s ago is 61 s old.
  const auto now = clock().now();
  record({"old", std::nullopt, now - 1s, 99});
  for (std::uint64_t id = 1; id <= 12; ++id) {
    record({"Timeout", id == 1 ? std::optional<std::string>("b1") : std::nullopt, now + 5s, id});
  }
  queue(setattr(1, ino(7), 10));
  auto synced = start_sync();
  ASSERT_TRUE(watchdog_and_executor_waiting());
  ASSERT_TRUE(advance_when_next_timer_is(60s));
  ASSERT_TRUE(eventually([&] { return logs.contains("still running after 60 seconds"); }));
  const std::string disk(DISK_TEXT);
  EXPECT_TRUE(logs.contains(disk + " Long sync user-requested running for 60 seconds with 10 recent request failures:"));
  EXPECT_TRUE(logs.contains(disk + "   - Operation ID: 1, Batch: Some(\"b1\"), Error: Timeout, Age: 55s"));
  EXPECT_TRUE(logs.contains(disk + "   - Operation ID: 10, Batch: None, Error: Timeout, Age: 55s"));
  EXPECT_FALSE(logs.contains("Operation ID: 11,"));
  EXPECT_FALSE(logs.contains("Operation ID: 99,"));
  ASSERT_TRUE(advance_when_next_timer_is(10s));
  EXPECT_EQ(outcome(synced.get()), "Ok(())");
}

TEST_F(TransactionSchedulerTest, SyncRequestedWhileOneRunsIsServedAfterIt) {
  kelvane_common::log::Capture logs;
  executor_->hold = 5s;
  start_scheduler();
  queue(setattr(1, ino(7), 10));
  auto first = start_sync();
  ASSERT_TRUE(eventually([&] { return executor_->running_now() == 1; }));
  queue(setattr(2, ino(8), 20));
  auto second = start_sync();
  ASSERT_TRUE(eventually([&] { return logs.count_containing("request to sync") == 2; }));  // queued before the clock moves
  ASSERT_TRUE(advance_when_next_timer_is(5s));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome(first.get()), "Ok(())");
  ASSERT_TRUE(eventually([&] { return executor_->running_now() == 1; }));
  ASSERT_TRUE(advance_when_next_timer_is(5s));
  EXPECT_EQ(outcome(second.get()), "Ok(())");
  EXPECT_EQ(executor_->seen(), (std::vector<std::vector<Executed>>{{{true, 1, 7, 10}}, {{true, 2, 8, 20}}}));
  // The second request waited through the first sync: its queue time holds both.
  EXPECT_TRUE(logs.contains(fmt::format("{} long sync user-requested: execute_time=5s, queue_time=Some(10s) for "
                                        "None with data_only=false to flush 1 transactions",
                                        DISK_TEXT)));
}

TEST_F(TransactionSchedulerTest, AfterAFailedCommitSyncReportsItAndNewChangesAreRefused) {
  struct Case {
    FileError commit_error;
    FileError refusal;
  };
  const std::vector<Case> cases = {
      {FileError(FileError::Kind::DelegationConflict), FileError(FileError::Kind::ReadOnly)},
      {FileError(FileError::Kind::Timeout), FileError(FileError::Kind::Timeout)},
      {FileError(FileError::Kind::NoSuchFile), FileError(FileError::Kind::NoSuchFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit_error.debug_text());
    // A fresh disk and scheduler for each case.
    scheduler_.reset();
    ASSERT_TRUE(eventually([&] { return executor_.use_count() == 1; }));
    status_ = filesystem_status::FileSystemStatus::create().first;
    executor_ = std::make_shared<ExecutorState>();
    executor_->fail_with = c.commit_error;
    start_scheduler();

    kelvane_common::log::Capture logs;
    queue(setattr(1, ino(7), 10));
    EXPECT_EQ(outcome(sync()), outcome(fail(c.commit_error)));
    EXPECT_EQ(outcome(sync()), outcome(fail(c.commit_error)));  // at once: the processors are gone
    const operations::InodeMetadataRef ref = attribute_ref(ino(9));
    const auto references = [&] { return cache_.attribute_cache.entry_state(ino(9))->references; };
    const auto before = references();
    EXPECT_EQ(outcome(scheduler_->queue_transaction(setattr(2, ino(9), 1), std::nullopt)), outcome(fail(c.refusal)));
    EXPECT_EQ(references(), before);  // the refused change gave its reference back
    EXPECT_TRUE(logs.contains(fmt::format("{} Transaction dropped: transaction manager is shut down", DISK_TEXT)));
    EXPECT_EQ(executor_->seen().size(), 1u);
  }
}

cache::CacheBuilder small_file_data_cache() {
  cache::CacheBuilder builder;
  builder.file_data_capacity = 64;  // 4 entries per shard
  return builder;
}

class SchedulerFailureTest : public TransactionSchedulerTest {
 protected:
  static constexpr std::uint64_t PAGE = cache::file::CACHE_PAGE_SIZE;

  SchedulerFailureTest() : TransactionSchedulerTest(2, small_file_data_cache()) {}

  // Applies a dirty write of `pages` whole pages from offset 0 to the cache,
  // as the write operation does before it queues.
  cache::file::DataRef dirty_pages(InodeIdV1 inode, std::uint64_t pages) {
    const cache::file::FileDataCache& data = *cache_.file_data_cache;
    auto ref = *data.get_or_create_ref(inode);
    auto reservations = run(data.reserve_dirty(inode, 0, pages * PAGE));
    EXPECT_TRUE(reservations.has_value());
    const std::vector<std::byte> bytes(pages * PAGE, std::byte{7});
    data.insert(ref, std::move(*reservations), 0, bytes, bytes.size(), cache::CacheStatus::dirty({1}),
                cache::file::PopulationSource::UserRequest);
    return ref;
  }

  // The same once dirty writes are refused: the pages are taken without
  // reservations, as a write that reserved them before the refusal would.
  cache::file::DataRef dirty_pages_unchecked(InodeIdV1 inode, std::uint64_t pages) {
    const cache::file::FileDataCache& data = *cache_.file_data_cache;
    auto ref = *data.get_or_create_ref(inode);
    std::vector<cache::file::DataReservation> reservations;
    for (std::uint64_t p = 0; p < pages; ++p) {
      reservations.push_back(run(data.shard_for(inode).reserve_one(
          cache::InodePartition<cache::file::DataKey>{inode, cache::file::DataKey::page(FileOffset(p * PAGE))})));
    }
    const std::vector<std::byte> bytes(pages * PAGE, std::byte{8});
    data.insert(ref, std::move(reservations), 0, bytes, bytes.size(), cache::CacheStatus::dirty({2}),
                cache::file::PopulationSource::UserRequest);
    return ref;
  }
};

// After the processors stopped no sync frees room, so a write waiting for
// room in a shard full of dirty pages fails with the recorded error instead
// of waiting for ever, and so does every dirty write after it. The dirty
// pages, which nothing will ever commit, leave the cache, and so do those
// of a write applied to the cache and then refused.
TEST_F(SchedulerFailureTest, AfterAFailedCommitWritesFailAtOnceAndRefusedOnesPinNothing) {
  constexpr InodeIdV1 FILE{42};
  executor_->fail_with = FileError(FileError::Kind::Timeout);
  start_scheduler();
  queue(setattr(1, ino(7), 10));
  const cache::file::DataRef file = dirty_pages(FILE, 3);  // the metadata and 3 pages fill the shard
  const cache::file::FileDataCache& data = *cache_.file_data_cache;
  const FileError refusal(FileError::Kind::Timeout);

  // The waiting write asks for a sync, which runs the setattr and fails.
  // (The request is made as well: a loop that has not begun its first pass
  // yet would miss the cache's notice until its 1-second timer.)
  auto waiting = start(data.reserve_dirty(FILE, 3 * PAGE, 10));
  auto failed_sync = start_sync();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto waited = waiting.get();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), refusal);
  EXPECT_FALSE(failed_sync.get().has_value());
  EXPECT_TRUE(status_.is_failed());
  std::uint64_t elsewhere = 2;  // a file of another shard, which has room
  while (&data.shard_for(ino(elsewhere)) == &data.shard_for(FILE)) ++elsewhere;
  auto later = run(data.reserve_dirty(ino(elsewhere), 0, 10));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), refusal);
  // The failed sync left nothing pinned but the block map this test holds.
  EXPECT_TRUE(file.read()->metadata()->data_dirty.empty());
  const auto pinned = [&] { return data.shard_for(FILE).len() - data.shard_for(FILE).eviction_order().size(); };
  EXPECT_EQ(pinned(), 1u);

  // A write applied after that and then refused leaves nothing either.
  const cache::file::DataRef again = dirty_pages_unchecked(FILE, 2);
  FileSystemTransaction write({2}, operations::write::WriteFileData{FILE, 2 * PAGE});
  auto refused = scheduler_->queue_transaction(std::move(write), again.clone());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), refusal);
  EXPECT_TRUE(file.read()->metadata()->data_dirty.empty());
  EXPECT_EQ(pinned(), 1u);
  EXPECT_TRUE(data.get_or_create_ref(ino(4)).has_value());  // same shard as 42
}

// An engine whose first wait breaks an invariant. It holds the fixture's
// executor state only so that the teardown sees when the loop dropped it.
class BreakingEngine final : public SyncEngine {
 public:
  explicit BreakingEngine(std::shared_ptr<ExecutorState> token) : token_(std::move(token)) {}
  void start(const asio::any_io_executor&) override {}
  [[nodiscard]] bool is_shut_down() const override { return false; }
  [[nodiscard]] std::optional<FileError> shutdown_error() const override { return std::nullopt; }
  Result<void, PendingCommands> add_transaction(PendingCommands) override { return {}; }
  asio::awaitable<Result<std::uint64_t, FileError>> queue_and_wait(std::optional<InodeIdV1>, bool) override {
    if (calls_++ == 0) kelvane_common::error::broken_invariant("planned for the test");
    co_return std::uint64_t{0};
  }

 private:
  std::shared_ptr<ExecutorState> token_;
  int calls_ = 0;  // only the loop calls
};

TEST_F(TransactionSchedulerTest, BrokenInvariantFailsOnlyItsOwnSync) {
  scheduler_ = TransactionScheduler::create_with_engine(runtime().executor(), std::make_unique<BreakingEngine>(executor_),
                                                        std::make_shared<std::atomic<std::uint64_t>>(0), cache_,
                                                        status_, DISK);
  EXPECT_EQ(outcome(sync()), "Err(ServerError(\"planned for the test\"))");
  EXPECT_EQ(outcome(sync()), "Ok(())");
}

TEST_F(TransactionSchedulerTest, DroppingTheSchedulerCommitsWhatIsPendingAndEndsTheLoop) {
  kelvane_common::log::Capture logs;
  start_scheduler();
  queue(setattr(1, ino(7), 10));
  scheduler_.reset();
  ASSERT_TRUE(eventually([&] { return executor_.use_count() == 1; }));
  EXPECT_EQ(executor_->seen(), (std::vector<std::vector<Executed>>{{{true, 1, 7, 10}}}));
  EXPECT_TRUE(logs.contains(fmt::format("{} sync manager channel closed", DISK_TEXT)));
}

// An engine whose processors shut down between the scheduler's look and
// the add, after a refused commit: the status is marked as the client's
// executor marks it, and the change is handed back, as the manager does
// once shut down. It holds the fixture's executor state only so that the
// teardown sees when the loop dropped it.
class ShutDownAtTheAddEngine final : public SyncEngine {
 public:
  ShutDownAtTheAddEngine(std::shared_ptr<ExecutorState> token, filesystem_status::FileSystemStatus status,
                         FileError refused)
      : token_(std::move(token)), status_(std::move(status)), refused_(std::move(refused)) {}
  void start(const asio::any_io_executor&) override {}
  [[nodiscard]] bool is_shut_down() const override { return shut_down_; }
  [[nodiscard]] std::optional<FileError> shutdown_error() const override {
    if (!shut_down_) return std::nullopt;
    return refused_;
  }
  Result<void, PendingCommands> add_transaction(PendingCommands pending) override {
    const std::string reason = "Transaction task failed: " + refused_.debug_text();
    if (refused_.kind() == FileError::Kind::DelegationConflict) {
      status_.mark_read_only(reason);
    } else {
      (void)status_.mark_failed_inner(reason, std::nullopt, std::nullopt);
    }
    shut_down_ = true;
    return fail(std::move(pending));
  }
  asio::awaitable<Result<std::uint64_t, FileError>> queue_and_wait(std::optional<InodeIdV1>, bool) override {
    co_return fail(refused_);
  }

 private:
  std::shared_ptr<ExecutorState> token_;
  filesystem_status::FileSystemStatus status_;
  FileError refused_;
  std::atomic<bool> shut_down_{false};
};

// The change is refused like one the scheduler itself found too late for:
// the caller hears of it in the form the connection's syncs report (the
// refused commit's error, or ReadOnly on a read-only disk), never wrapped in
// another error, and nothing of it stays in the cache.
TEST_F(TransactionSchedulerTest, AChangeTheEngineHandsBackIsRefusedWithTheConnectionsError) {
  struct Case {
    FileError commit_error;
    FileError refusal;
  };
  const std::vector<Case> cases = {
      {FileError(FileError::Kind::NoSuchFile), FileError(FileError::Kind::NoSuchFile)},
      {FileError(FileError::Kind::DelegationConflict), FileError(FileError::Kind::ReadOnly)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit_error.debug_text());
    scheduler_.reset();
    ASSERT_TRUE(eventually([&] { return executor_.use_count() == 1; }));
    status_ = filesystem_status::FileSystemStatus::create().first;
    scheduler_ = TransactionScheduler::create_with_engine(
        runtime().executor(), std::make_unique<ShutDownAtTheAddEngine>(executor_, status_, c.commit_error),
        std::make_shared<std::atomic<std::uint64_t>>(0), cache_, status_, DISK);
    kelvane_common::log::Capture logs;
    EXPECT_EQ(outcome(scheduler_->queue_transaction(setattr(1, ino(9), 1), std::nullopt)),
              outcome(fail(c.refusal)));
    EXPECT_TRUE(logs.contains(fmt::format("{} Transaction dropped: transaction manager is shut down", DISK_TEXT)));
    // The dirty entry the change made left the cache; its reference was given back.
    EXPECT_FALSE(cache_.attribute_cache.get(ino(9)).has_value());
    EXPECT_EQ(outcome(sync()), outcome(fail(c.commit_error)));
  }
}

// Acknowledges every commit batch.
class AcknowledgingService final : public service::testing::UnimplementedService {
 public:
  [[nodiscard]] std::unique_ptr<service::TamselService> clone_box() const override {
    return std::make_unique<AcknowledgingService>(*this);
  }
  service::ServiceResult<std::vector<vfs::JournalNonce>> commit_unconditional(
      std::vector<service::UnconditionalTransactionBatch>& batches, std::uint64_t) const override {
    co_return std::vector<vfs::JournalNonce>(batches.size(), vfs::JournalNonce{1, 1});
  }
};

TEST_F(TransactionSchedulerTest, OverTheClientsExecutorACommitCleansOrItsFailureReachesSyncAndQueue) {
  struct Case {
    const char* label;
    bool acknowledge;
    std::uint64_t inode;  // a fresh, dirty entry per case
  };
  for (const Case& c : {Case{"acknowledged", true, 7}, Case{"every commit fails", false, 8}}) {
    SCOPED_TRACE(c.label);
    status_ = filesystem_status::FileSystemStatus::create().first;
    service::OwnedTamselServiceClient service =
        c.acknowledge ? service::OwnedTamselServiceClient::create(AcknowledgingService())
                      : service::OwnedTamselServiceClient::create(service::testing::UnimplementedService());
    scheduler_ = TransactionScheduler::create(runtime().executor(), cache_, std::move(service), status_, 2, DISK);
    queue(setattr(4, ino(c.inode), 10));
    const SyncResult synced = sync();
    const auto dirty = [&] {
      auto ref = cache_.attribute_cache.get(ino(c.inode));
      return ref && ref->read()->validity.dirty_nonce().has_value();
    };
    if (c.acknowledge) {
      EXPECT_EQ(outcome(synced), "Ok(())");
      EXPECT_FALSE(dirty());
      queue(setattr(5, ino(c.inode), 20));
    } else {
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().kind(), FileError::Kind::ServerError);
      // Nothing was committed, and nothing will be: the change left the cache.
      EXPECT_FALSE(cache_.attribute_cache.get(ino(c.inode)).has_value());
      EXPECT_TRUE(status_.is_failed());
      auto refused = scheduler_->queue_transaction(setattr(5, ino(c.inode), 20), std::nullopt);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), synced.error());
    }
    scheduler_.reset();
    // The loop, the processors and their executors have let go of the caches.
    ASSERT_TRUE(eventually([&] { return cache_.file_data_cache.use_count() == 1; }));
  }
}

TEST(TransactionSchedulerText, PlainDecimal) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {1.5, "1.5"},
      {64.0, "64"},
      {1.0 / (1 << 20), "0.00000095367431640625"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_decimal(value), text) << value;
}

class TransactionSchedulerConcurrency : public TransactionSchedulerTest {
 protected:
  TransactionSchedulerConcurrency() : TransactionSchedulerTest(4) {}
};

TEST_F(TransactionSchedulerConcurrency, TasksQueueChangesWhileSyncsRun) {
  constexpr int WRITERS = 4;
  constexpr std::uint64_t CHANGES = 60;
  start_scheduler();
  // Made up front: attribute_ref is not meant to race on one inode.
  for (int w = 0; w < WRITERS; ++w) (void)attribute_ref(ino(100 + static_cast<std::uint64_t>(w)));
  std::atomic<std::uint64_t> nonce{0};
  auto writer = [&](InodeIdV1 inode) -> asio::awaitable<bool> {
    bool ok = true;
    for (std::uint64_t size = 1; size <= CHANGES; ++size) {
      ok = ok && scheduler_->queue_transaction(setattr(++nonce, inode, size), std::nullopt).has_value();
      if (size % 10 == 0) ok = ok && (co_await scheduler_->sync(std::nullopt, false)).has_value();
    }
    co_return ok;
  };
  auto syncer = [&]() -> asio::awaitable<bool> {
    bool ok = true;
    for (int i = 0; i < 20; ++i) ok = ok && (co_await scheduler_->sync(std::nullopt, false)).has_value();
    co_return ok;
  };
  std::vector<std::future<bool>> tasks;
  for (int w = 0; w < WRITERS; ++w) tasks.push_back(start(writer(ino(100 + static_cast<std::uint64_t>(w)))));
  tasks.push_back(start(syncer()));
  for (auto& task : tasks) {
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(task.get());
  }
  // Every writer synced after its last change: the newest size of each file is committed.
  std::lock_guard lock(executor_->mutex);
  for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(executor_->committed_size[100 + static_cast<std::uint64_t>(w)], CHANGES);
}

}  // namespace
}  // namespace tamsel_client::transaction

namespace tamsel_client::transaction {
namespace {

using kelvane_common::types::UnixUserV1;

constexpr UnixUserV1 ROOT_USER{0, 0};
// The deadline of one request attempt of the protocol client.
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(10);
constexpr std::uint64_t PAGE_SIZE = cache::file::CACHE_PAGE_SIZE;
const std::string COMMITTED = "committed by the server";

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

std::string text_of(const kelvane_common::bytes::chain::ChainBuffer& chain) {
  const auto bytes = chain.to_vector();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A client over the local file server that holds the directory "d" until a
// second client takes it by force: its next commit is then refused
// (DelegationConflict), which makes the disk read-only for it. The handshake
// names a client directory, where files unlinked while open are hidden.
class AfterARefusedCommitTest : public operations::testing::NamespaceFixture {
 protected:
  explicit AfterARefusedCommitTest(cache::CacheBuilder cache_sizes = {},
                                   kelvane_common::tx::manager::ProcessorChooser choose_processor = {})
      : NamespaceFixture(true, cache_sizes, std::move(choose_processor)) {}

  void SetUp() override {
    directory_ = InodeIdV1(model().make_directory(1, "d"));
    ASSERT_TRUE(run(file_system().checkout(directory_, false, ROOT_USER)));
  }

  // Files of "d" holding COMMITTED, named `prefix` and a number, all in the
  // file-data shard of the first.
  std::vector<InodeIdV1> files_of_one_shard(std::size_t count, const std::string& prefix = "f") {
    const auto& data = *cache().file_data_cache;
    std::vector<InodeIdV1> files;
    for (int i = 0; files.size() < count; ++i) {
      const InodeIdV1 file(model().make_file(directory_.value(), prefix + std::to_string(i), COMMITTED));
      if (files.empty() || &data.shard_for(file) == &data.shard_for(files.front())) files.push_back(file);
    }
    return files;
  }

  void force_checkout_by_another_client() {
    auto other = make_client();
    ASSERT_TRUE(run(other.checkout(directory_, true, std::nullopt)));
    other.close();
  }

  SyncResult try_sync() { return run(file_system().transaction_scheduler()->sync(std::nullopt, false)); }

  // Takes "d" from this client, then starts a sync that commits a chmod of
  // `other`: the server holds that commit until `release_held()`, and then
  // refuses it.
  void start_refused_sync_held_at_the_server(InodeIdV1 other, std::future<SyncResult>& synced) {
    force_checkout_by_another_client();
    ASSERT_TRUE(chmod(other, 0100600).has_value());
    using service::testing::Fault;
    server().add_fault(service::testing::FaultRule::on(operations::testing::RequestCase::REQUEST_DATA_NOT_SET,
                                                       Fault::of(Fault::Kind::Hold)));
    synced = start(file_system().transaction_scheduler()->sync(std::nullopt, false));
    ASSERT_TRUE(eventually([&] { return server().held() == 1; }));
  }

  kelvane_common::Result<cache::InodeMetadataRef, FileError> chmod(InodeIdV1 inode, std::uint32_t mode) {
    return run(file_system().setattr(inode, mode, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, ROOT_USER));
  }

  kelvane_common::Result<operations::CreatedInode, FileError> create(const std::string& name) {
    vfs::CreateInodeParams params;
    params.mode = 0100644;
    return run(file_system().create(directory_, DirectoryEntryName(name), params, std::nullopt));
  }

  std::string read(InodeIdV1 file, std::uint64_t length) {
    auto read = run(file_system().read(file, FileOffset(0), length, cache::file::PopulationSource::UserRequest,
                                       std::nullopt));
    EXPECT_TRUE(read.has_value()) << read.error().debug_text();
    return read ? text_of(*read) : std::string();
  }

  // The mode the client answers, and the server's.
  std::uint32_t client_mode(InodeIdV1 inode) {
    auto loaded = run(file_system().get_or_load_attributes(inode, std::nullopt));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? loaded->read()->attributes.mode : 0;
  }
  std::uint32_t server_mode(InodeIdV1 inode) { return model().inode(inode.value())->attributes.mode(); }

  bool client_finds(const std::string& name) {
    auto looked_up = run(file_system().lookup_inode(directory_, DirectoryEntryName(name), std::nullopt));
    EXPECT_TRUE(looked_up.has_value());
    return looked_up && looked_up->is_found();
  }

  // The names a listing of `directory` ("d" when none) answers.
  std::set<std::string> client_lists(std::optional<InodeIdV1> listed = std::nullopt) {
    const InodeIdV1 directory = listed.value_or(directory_);
    auto handle = run(file_system().open_directory(directory, std::nullopt));
    EXPECT_TRUE(handle.has_value());
    if (!handle) return {};
    auto page = run(file_system().list_directory(directory, *handle, 100, std::nullopt, std::nullopt));
    EXPECT_TRUE(page.has_value());
    EXPECT_TRUE(file_system().close_directory(directory, *handle).has_value());
    std::set<std::string> names;
    if (page) {
      for (const auto& entry : page->entries) names.insert(std::string(entry.name.bytes()));
    }
    return names;
  }

  InodeIdV1 directory_{0};
};

// Two writes of 399 pages fill one 800-entry shard of the file-data cache
// with dirty pages; the sync that would clean them is refused. A third file
// of that shard still reads what the server holds, a change of it is
// refused at once (it neither waits for room nor keeps its write gate), and
// the refused writes are no longer shown.
TEST_F(AfterARefusedCommitTest, AShardFullOfRefusedPagesStillServesReadsAndRefusesChanges) {
  const auto files = files_of_one_shard(3);
  const InodeIdV1 a = files[0], b = files[1], c = files[2];
  const auto& shard = cache().file_data_cache->shard_for(c);
  const std::uint64_t pages = operations::max_write_pages(shard.capacity());
  ASSERT_EQ(pages, 399u);
  const std::string written(pages * PAGE_SIZE, 'w');
  ASSERT_TRUE(run(file_system().write(a, FileOffset(0), bytes_of(written), std::nullopt)));
  ASSERT_TRUE(run(file_system().write(b, FileOffset(0), bytes_of(written), std::nullopt)));
  ASSERT_EQ(shard.len(), shard.capacity());

  force_checkout_by_another_client();
  const SyncResult synced = try_sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().kind(), FileError::Kind::DelegationConflict);
  EXPECT_TRUE(cache().status.is_read_only());

  EXPECT_EQ(read(c, COMMITTED.size()), COMMITTED);
  const auto refused = chmod(c, 0100600);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), FileError::Kind::ReadOnly);
  EXPECT_EQ(client_mode(c), server_mode(c));
  // The gate was given back: a second change meets the same refusal.
  EXPECT_EQ(chmod(c, 0100640).error().kind(), FileError::Kind::ReadOnly);
  for (const InodeIdV1 file : {a, b}) EXPECT_EQ(read(file, COMMITTED.size()), COMMITTED);
  EXPECT_EQ(model().inode(a.value())->bytes, COMMITTED);
}

// A create and a chmod made before the refused sync, and a create and a
// chmod refused after it: none of them is shown afterwards; the client
// answers what the server holds.
TEST_F(AfterARefusedCommitTest, RefusedCreatesAndChmodsAreNotShown) {
  const InodeIdV1 file(model().make_file(directory_.value(), "file", COMMITTED));
  sync();
  force_checkout_by_another_client();

  ASSERT_TRUE(create("pending").has_value());
  ASSERT_TRUE(chmod(file, 0100600).has_value());
  EXPECT_TRUE(client_finds("pending"));
  const SyncResult synced = try_sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().kind(), FileError::Kind::DelegationConflict);

  const auto later = create("later");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), FileError::Kind::ReadOnly);
  const auto chmodded = chmod(file, 0100640);
  ASSERT_FALSE(chmodded.has_value());
  EXPECT_EQ(chmodded.error().kind(), FileError::Kind::ReadOnly);

  for (const std::string name : {"pending", "later"}) {
    EXPECT_EQ(server_entry(directory_.value(), name), std::nullopt) << name;
    EXPECT_FALSE(client_finds(name)) << name;
  }
  EXPECT_TRUE(client_finds("file"));
  EXPECT_EQ(client_mode(file), server_mode(file));
  EXPECT_NE(server_mode(file) & 07777, 0600u);
}

// A change made after the failure applies itself to the caches under its
// locks, as every change does, and is refused when it queues: a chmod and
// truncation, a removed name and a created one. Readers that take those
// values as soon as the locks go, before the refused change has left the
// caches (held off here by one more value lock this thread keeps), answer
// what the server holds.
TEST_F(AfterARefusedCommitTest, AChangeRefusedUnderItsLocksIsNotShownBeforeItLeavesTheCaches) {
  const InodeIdV1 file(model().make_file(directory_.value(), "file", COMMITTED));
  force_checkout_by_another_client();
  ASSERT_TRUE(chmod(file, 0100640).has_value());
  ASSERT_FALSE(try_sync().has_value());

  // Listed (the directory fully cached again) and loaded since the failure.
  ASSERT_EQ(client_lists(), std::set<std::string>{"file"});
  auto attributes = run(file_system().get_or_load_attributes(file, std::nullopt));
  ASSERT_TRUE(attributes.has_value());
  auto removed_entry = cache().dirent_cache.lookup(directory_, DirectoryEntryName::from_text("file"));
  const auto absent = cache::CacheValidity::clean(std::chrono::seconds(30), std::nullopt);
  auto created_entry = cache().dirent_cache.get_or_insert(directory_, DirectoryEntryName::from_text("created"),
                                                          cache::directory::DirectoryEntryValue::negative(absent));
  ASSERT_TRUE(removed_entry.has_value() && created_entry.has_value());
  const vfs::InodeAttributes copied = attributes->read()->attributes;
  auto unrelated = cache().insert_inode(InodeIdV1(1ULL << 40), copied,
                                        cache::CacheValidity::clean(std::chrono::hours(1), std::nullopt), true,
                                        vfs::InodeType::File, std::nullopt);
  ASSERT_TRUE(unrelated.has_value());
  auto transaction_ref = attributes->clone();  // taken before the locks, as a change does

  const auto kept = unrelated->read();
  {
    const vfs::RequestNonce nonce{1000000};
    auto metadata = attributes->write();
    auto removed = removed_entry->write();
    auto created = created_entry->write();
    metadata->attributes.mode = 0100600;
    metadata->attributes.size = 7;
    metadata->mark_dirty(nonce);
    *removed = cache::directory::DirectoryEntryValue::negative(cache::CacheValidity::dirty(nonce));
    *created = cache::directory::DirectoryEntryValue::positive(
        {DirectoryEntryName::from_text("created"), file, cache::CacheValidity::dirty(nonce)});
    FileSystemTransaction change = FileSystemTransaction::empty(nonce);
    change.add_attributes(std::move(transaction_ref), metadata->attributes);
    const auto queued = file_system().transaction_scheduler()->queue_transaction(std::move(change), std::nullopt);
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error().kind(), FileError::Kind::ReadOnly);
  }
  // A reader that found these values valid before the change took its
  // locks, and reads them after, finds them as they were then: never the
  // refused mode and size, a removal that did not happen or a name that
  // was not made.
  EXPECT_EQ(attributes->read()->attributes.mode, server_mode(file));
  EXPECT_EQ(attributes->read()->attributes.size, COMMITTED.size());
  EXPECT_NE(removed_entry->read()->as_positive(), nullptr);
  EXPECT_FALSE(created_entry->read()->is_positive());
  // The listing first: a lookup would withdraw the directory's
  // fully-cached mark on its own.
  EXPECT_EQ(client_lists(), std::set<std::string>{"file"});
  EXPECT_TRUE(client_finds("file"));
  EXPECT_FALSE(client_finds("created"));
  auto loaded = run(file_system().get_or_load_attributes(file, std::nullopt));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->read()->attributes.mode, server_mode(file));
  EXPECT_EQ(loaded->read()->attributes.size, COMMITTED.size());
}

// The same for a truncation: a read of the file that loaded its attributes
// before the change took its locks waits for the file's data while the new
// size is applied and refused. It is served once the refused size left the
// file's data, so it is not cut there.
TEST_F(AfterARefusedCommitTest, ATruncationRefusedUnderItsLocksDoesNotCutAReadWaitingForIt) {
  const std::string bytes(3 * PAGE_SIZE / 2, 'b');
  const InodeIdV1 file(model().make_file(directory_.value(), "file", bytes));
  force_checkout_by_another_client();
  ASSERT_TRUE(chmod(file, 0100640).has_value());
  ASSERT_FALSE(try_sync().has_value());

  auto attributes = run(file_system().get_or_load_attributes(file, std::nullopt));
  ASSERT_TRUE(attributes.has_value());
  const auto& data = *cache().file_data_cache;
  auto block_map = data.get_or_create_ref(file, run(data.reserve_ref(file)));
  ASSERT_TRUE(block_map.has_value());
  auto transaction_ref = attributes->clone();  // taken before the locks, as a change does

  kelvane_common::metrics::testing::ScopedCapture capture;
  std::future<kelvane_common::Result<kelvane_common::bytes::chain::ChainBuffer, FileError>> waiting;
  {
    const vfs::RequestNonce nonce{1000000};
    std::optional<cache::file::FileDataCache::ChangeHold> size_change(std::in_place, data, *block_map);
    size_change->set_file_size(10, cache::CacheStatus::dirty(nonce));
    waiting = start(file_system().read(file, FileOffset(0), bytes.size(), cache::file::PopulationSource::UserRequest,
                                    std::nullopt));
    // Past its attributes: from here on it waits for the file's data only.
    ASSERT_TRUE(eventually([&] {
      return capture->find(kelvane_common::metrics::Kind::Histogram, "client.operations.read.getattr_us").has_value();
    }));
    auto metadata = attributes->write();
    metadata->attributes.size = 10;
    metadata->mark_dirty(nonce);
    FileSystemTransaction change = FileSystemTransaction::empty(nonce);
    change.add_attributes_with_authoritative_size(std::move(transaction_ref), metadata->attributes);
    const auto queued = file_system().transaction_scheduler()->queue_transaction(std::move(change), std::nullopt);
    ASSERT_FALSE(queued.has_value());
    size_change.reset();  // before the attribute lock, as a change lets go
  }
  block_map.reset();
  const auto answered = waiting.get();
  ASSERT_TRUE(answered.has_value()) << answered.error().debug_text();
  EXPECT_EQ(answered->len(), bytes.size());
  EXPECT_TRUE(text_of(*answered) == bytes);
  EXPECT_TRUE(read(file, bytes.size()) == bytes);
}

// The calls that give a delegation back: a checkin of "d", and closing the
// session, which gives back every delegation.
enum class GiveBack { Checkin, Close };

class AfterARefusedCommitGiveBackTest : public AfterARefusedCommitTest,
                                        public ::testing::WithParamInterface<GiveBack> {};

// An operation took two guards on "d" before the delegation began to be
// given back, and queues its changes only after the give-back's sync: the
// give-back waits for those guards, which the next sync would return. That
// sync is refused. The first change fails in it, the second (queued behind
// the first) will never run, and the give-back settles all the same,
// without any request deadline passing.
TEST_P(AfterARefusedCommitGiveBackTest, SettlesWhenTheChangesItWaitsForAreRefused) {
  const InodeIdV1 file(model().make_file(directory_.value(), "file", COMMITTED));
  auto loaded = run(file_system().get_or_load_attributes(file, std::nullopt));
  ASSERT_TRUE(loaded.has_value());
  std::optional<delegation::DelegationGuard> first = delegation_manager()->try_get_delegation_guard(directory_);
  std::optional<delegation::DelegationGuard> second = delegation_manager()->try_get_delegation_guard(directory_);
  ASSERT_TRUE(first.has_value() && second.has_value());

  kelvane_common::log::Capture logs;
  auto settled = [](auto task) -> asio::awaitable<bool> {
    (void)co_await std::move(task);
    co_return true;
  };
  std::future<bool> given_back = GetParam() == GiveBack::Checkin
                                     ? start(settled(file_system().checkin(directory_, ROOT_USER)))
                                     : start(settled(file_system().close_session()));
  // Its sync had nothing to commit; it now waits for the guards.
  ASSERT_TRUE(eventually([&] { return logs.contains("sync request completed"); }));
  force_checkout_by_another_client();

  vfs::InodeAttributes attributes = (*loaded).read()->attributes;
  attributes.mode = 0100600;
  FileSystemTransaction chmod = FileSystemTransaction::empty({1000}).with_guard(*std::move(first));
  chmod.add_attributes(*std::move(loaded), attributes);
  FileSystemTransaction link =
      FileSystemTransaction({1001}, operations::link::LinkOperation{directory_, DirectoryEntryName::from_text("link"),
                                                                    file, false, vfs::InodeType::File})
          .with_guard(*std::move(second));
  const auto& scheduler = file_system().transaction_scheduler();
  ASSERT_TRUE(scheduler->queue_transaction(std::move(chmod), std::nullopt));
  ASSERT_TRUE(scheduler->queue_transaction(std::move(link), std::nullopt));  // behind the chmod: same file

  EXPECT_TRUE(finish_over_short_waits(given_back, SYNC_INTERVAL));
  EXPECT_TRUE(cache().status.is_read_only());  // the interval sync was refused
  EXPECT_EQ(delegation_manager()->delegation_references(directory_).value_or(0), 0u);
  EXPECT_EQ(server_entry(directory_.value(), "link"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Calls, AfterARefusedCommitGiveBackTest, ::testing::Values(GiveBack::Checkin, GiveBack::Close),
                         [](const ::testing::TestParamInfo<GiveBack>& info) {
                           return info.param == GiveBack::Checkin ? "Checkin" : "Close";
                         });

// Changes acknowledged while the refused commit is held at the server stay
// queued and are never sent: an unlink of a file's last link, and a rename
// over another file's last link. Afterwards both files are what the server
// holds: linked once, under their names, and a later unlink of either is
// refused like any change (not failed on a link count the server never saw).
TEST_F(AfterARefusedCommitTest, LastLinksRemovedButNeverSentAreNotShown) {
  auto entry = [](std::string name) { return DirectoryEntryName(std::move(name)); };
  const InodeIdV1 other(model().make_file(directory_.value(), "other", COMMITTED));
  const InodeIdV1 unlinked(model().make_file(directory_.value(), "unlinked", COMMITTED));
  const InodeIdV1 replaced(model().make_file(directory_.value(), "replaced", COMMITTED));
  const InodeIdV1 moved(model().make_file(directory_.value(), "moved", COMMITTED));
  for (const std::string name : {"other", "unlinked", "replaced", "moved"}) ASSERT_TRUE(client_finds(name));
  std::future<SyncResult> synced;
  ASSERT_NO_FATAL_FAILURE(start_refused_sync_held_at_the_server(other, synced));
  ASSERT_TRUE(run(file_system().unlink(directory_, entry("unlinked"), std::nullopt)).has_value());
  ASSERT_TRUE(run(file_system().rename(directory_, entry("moved"), directory_,
                                       entry("replaced"), std::nullopt))
                  .has_value());
  server().release_held();
  const SyncResult failed = finish_over_short_waits(synced);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), FileError::Kind::DelegationConflict);

  auto client_nlink = [&](InodeIdV1 inode) -> std::uint32_t {
    auto loaded = run(file_system().get_or_load_attributes(inode, std::nullopt));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? loaded->read()->attributes.nlink : 0;
  };
  for (const auto& [name, inode] : {std::pair{"unlinked", unlinked}, {"replaced", replaced}, {"moved", moved}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(server_entry(directory_.value(), name), inode.value());
    EXPECT_EQ(client_nlink(inode), 1u);
    auto looked_up = run(file_system().lookup_inode(directory_, entry(name), std::nullopt));
    ASSERT_TRUE(looked_up.has_value() && looked_up->is_found());
    EXPECT_EQ(looked_up->unwrap_attributes().key(), inode);
  }
  auto again = run(file_system().unlink(directory_, entry("unlinked"), std::nullopt));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), FileError::Kind::ReadOnly);
}

// The same for truncations: a file cut to a committed size, then cut again
// (and another one grown) while the refused commit is held. Its reads are
// then cut where the server's file ends, not at a size the server never saw.
TEST_F(AfterARefusedCommitTest, TruncationsNeverSentDoNotCutReads) {
  const std::string bytes(5 * PAGE_SIZE / 2, 'b');
  const InodeIdV1 other(model().make_file(directory_.value(), "other", COMMITTED));
  const InodeIdV1 cut(model().make_file(directory_.value(), "cut", bytes));
  const InodeIdV1 grown(model().make_file(directory_.value(), "grown", COMMITTED));
  auto truncate = [&](InodeIdV1 file, std::uint64_t size) {
    return run(file_system().setattr(file, std::nullopt, std::nullopt, std::nullopt, size, std::nullopt,
                                     std::nullopt, std::nullopt, ROOT_USER));
  };
  ASSERT_TRUE(truncate(cut, 2 * PAGE_SIZE).has_value());
  sync();
  std::future<SyncResult> synced;
  ASSERT_NO_FATAL_FAILURE(start_refused_sync_held_at_the_server(other, synced));
  ASSERT_TRUE(truncate(cut, PAGE_SIZE / 2).has_value());
  ASSERT_TRUE(truncate(grown, PAGE_SIZE).has_value());
  server().release_held();
  ASSERT_FALSE(finish_over_short_waits(synced).has_value());

  for (const auto& [name, file] : {std::pair{"cut", cut}, {"grown", grown}}) {
    SCOPED_TRACE(name);
    const std::string on_server = model().inode(file.value())->bytes;
    const std::string answered = read(file, on_server.size());
    EXPECT_EQ(answered.size(), on_server.size());
    EXPECT_TRUE(answered == on_server);
  }
  EXPECT_EQ(model().inode(cut.value())->bytes.size(), 2 * PAGE_SIZE);
}

// Sixteen pages a shard, so that writes wait for room while the failure
// happens.
// Two changes one sync commits side by side: a create in "e", which the
// server holds, and a chmod in "d", which another client took by force, so
// that its commit is refused. The refusal stops the processors, and the
// refused change's unsent entries leave the caches while the create is still
// on its way; then the create lands, and only then does the sync answer.
// The create's entry stays shown throughout: had it left with the rest, a
// listing answered before the create landed (which lacks it) would have
// stayed cached after, with nothing left for the create's commit to mark.
class AfterARefusedCommitBesideAnotherTest : public AfterARefusedCommitTest {
 protected:
  AfterARefusedCommitBesideAnotherTest() : AfterARefusedCommitTest({}, operations::testing::processors_taking_turns()) {}

  kelvane_common::log::Capture log_;
};

TEST_F(AfterARefusedCommitBesideAnotherTest, ACommitOnItsWayKeepsWhatItCarriesShownAfterTheOtherIsRefused) {
  using service::testing::Fault;
  using service::testing::FaultRule;
  const InodeIdV1 other(model().make_directory(1, "e"));
  ASSERT_TRUE(run(file_system().checkout(other, false, ROOT_USER)));
  const InodeIdV1 file(model().make_file(directory_.value(), "f", COMMITTED));
  vfs::CreateInodeParams params;
  params.mode = 0100644;
  auto created = run(file_system().create(other, name_of("kept"), params, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().debug_text();
  force_checkout_by_another_client();
  ASSERT_TRUE(chmod(file, 0100600).has_value());
  server().add_fault(FaultRule::on_some(
      operations::testing::RequestCase::REQUEST_DATA_NOT_SET,
      [](const kelvane_common::proto::file_protocol::RequestOperation& request) {
        return std::any_of(request.commands().begin(), request.commands().end(),
                           [](const auto& command) { return command.has_link_inode(); });
      },
      Fault::of(Fault::Kind::Hold)));
  // The chmod's refusal comes back only once the create is held: had it come
  // first, the create would have been dropped unsent with the rest. The
  // delay runs on the fake clock, which only the wait below moves.
  server().add_fault(FaultRule::on_some(
      operations::testing::RequestCase::REQUEST_DATA_NOT_SET,
      [](const kelvane_common::proto::file_protocol::RequestOperation& request) {
        return std::none_of(request.commands().begin(), request.commands().end(),
                            [](const auto& command) { return command.has_link_inode(); });
      },
      Fault::delayed(std::chrono::milliseconds(300))));
  auto synced = start(file_system().transaction_scheduler()->sync(std::nullopt, false));
  ASSERT_TRUE(eventually([&] { return server().held() == 1; }));
  ASSERT_TRUE(advance_when_next_timer_is(std::chrono::milliseconds(300)));
  ASSERT_TRUE(eventually([&] { return cache().status.is_read_only(); }));
  // The sync answers only once the create has ended too.
  EXPECT_NE(synced.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);

  // The server applies a commit before it answers, so a listing now would
  // show the create anyway; what matters is that the caches still hold it.
  {
    auto entry = cache().dirent_cache.lookup(other, name_of("kept"));
    ASSERT_TRUE(entry.has_value()) << "discarded while its commit is on its way";
    EXPECT_TRUE(entry->read()->is_dirty());
    EXPECT_TRUE(cache().attribute_cache.get(created->inode_id).has_value());
  }
  EXPECT_TRUE(client_lists(other).contains("kept")) << "shown while its commit is on its way";
  ASSERT_EQ(server().release_held(), 1u);
  // Answered once the create's commit has been acknowledged and marked.
  const SyncResult refused = finish_over_short_waits(synced);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), FileError::Kind::DelegationConflict);
  EXPECT_TRUE(server_entry(other.value(), "kept").has_value());
  EXPECT_TRUE(client_lists(other).contains("kept")) << "shown once it landed";
  auto looked_up = run(file_system().lookup_inode(other, name_of("kept"), std::nullopt));
  ASSERT_TRUE(looked_up.has_value());
  EXPECT_TRUE(looked_up->is_found());
}

class AfterARefusedCommitConcurrencyTest : public AfterARefusedCommitTest {
 protected:
  AfterARefusedCommitConcurrencyTest() : AfterARefusedCommitTest(cache::CacheBuilder{.file_data_capacity = 16 * 16}) {}
};

// Many calls in flight when the sync is refused: writes larger than a shard
// (waiting for room), chmods, creates, reads and syncs of several files.
// Every one settles while the fake clock only ever passes waits no longer
// than the sync interval (the interval syncs and back-offs): no request's
// deadline is let expire, so none of them waits on one. How far the clock
// moves meanwhile depends on how slowly the calls run, not on the client.
// Afterwards every answer matches the server.
TEST_F(AfterARefusedCommitConcurrencyTest, EveryCallInFlightAtTheFailureSettles) {
  constexpr std::size_t FILES = 6;
  std::vector<InodeIdV1> files;
  for (std::size_t i = 0; i < FILES; ++i) {
    files.emplace_back(model().make_file(directory_.value(), "file" + std::to_string(i), COMMITTED));
  }
  force_checkout_by_another_client();

  const std::string large(40 * PAGE_SIZE, 'x');
  std::vector<std::future<bool>> calls;  // true: the call settled
  auto settled = [](auto task) -> asio::awaitable<bool> {
    (void)co_await std::move(task);
    co_return true;
  };
  for (std::size_t i = 0; i < FILES; ++i) {
    const InodeIdV1 file = files[i];
    calls.push_back(start(settled(file_system().write(file, FileOffset(0), bytes_of(large), std::nullopt))));
    calls.push_back(start(settled(file_system().setattr(file, 0100600, std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt, ROOT_USER))));
    vfs::CreateInodeParams params;
    params.mode = 0100644;
    calls.push_back(start(settled(
        file_system().create(directory_, DirectoryEntryName("new" + std::to_string(i)), params, std::nullopt))));
    calls.push_back(start(settled(file_system().read(file, FileOffset(0), 100,
                                                     cache::file::PopulationSource::UserRequest, std::nullopt))));
    calls.push_back(start(settled(file_system().transaction_scheduler()->sync(std::nullopt, false))));
  }
  static_assert(SYNC_INTERVAL < REQUEST_DEADLINE);
  for (auto& call : calls) EXPECT_TRUE(finish_over_short_waits(call, SYNC_INTERVAL));
  // The failure is recorded by now; one more sync reports it.
  ASSERT_FALSE(try_sync().has_value());
  EXPECT_TRUE(cache().status.is_read_only());

  for (std::size_t i = 0; i < FILES; ++i) {
    SCOPED_TRACE(i);
    const InodeIdV1 file = files[i];
    const std::string on_server = model().inode(file.value())->bytes;
    EXPECT_EQ(read(file, on_server.size()), on_server);
    EXPECT_EQ(client_mode(file), server_mode(file));
    const std::string name = "new" + std::to_string(i);
    EXPECT_EQ(client_finds(name), server_entry(directory_.value(), name).has_value());
  }
}

}  // namespace
}  // namespace tamsel_client::transaction
