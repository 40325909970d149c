/*
 * Exercises TransactionManager over the fake executor, checking which transactions run, in what
 * batches, what each sync returns, and what the metrics and logs record. The fixture builds a
 * two-processor manager on a single-threaded io_context, so nothing moves until the test drains or
 * runs that context, and each interleaving is chosen by the test. Tests add transactions, start a
 * sync through the queue strategy, then read the fake executor's recorded batches and the
 * manager's list through inspect_list. The concurrency tests instead run on a multi-threaded
 * runtime with overlapping batches. They check that no conflicting transactions ran together, that
 * each change ran once, and that an executor failure releases every waiter and empties the list.
 */
#include "common/tx/manager.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/testing/run.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"
#include "common/tx/testing/fake_executor.h"
#include "common/tx/testing/test_transaction.h"

namespace kelvane_common::tx::manager {
namespace {

using async::testing::drain;
using async::testing::run_to_completion;
using metrics::Kind;
using testing::FakeExecutor;
using testing::strong;
using testing::TestTransaction;
using testing::weak;
using transaction::PendingTransactionState;
using Manager = TransactionManager<FakeExecutor>;
using SyncResult = Result<std::uint64_t, std::string>;

// A chooser that ignores the processor count it is given and always names one processor, so every
// queued transaction lands in the same queue and the batch order can be predicted.
ProcessorChooser always(std::size_t processor) {
  return [processor](std::size_t) { return processor; };
}

// Runs `tasks` coroutines, `body(0)` to `body(tasks - 1)`, on the runtime and
// waits until each has ended without an exception (the wait is a hang guard
// only).
void run_tasks(async::Runtime& runtime, int tasks, const std::function<asio::awaitable<void>(int)>& body) {
  std::vector<std::future<void>> done;
  for (int task = 0; task < tasks; ++task) {
    // The promise sits behind a shared_ptr because the completion handler is copied into the
    // spawned task and may fire after this loop iteration ends. It is set whatever the task's
    // outcome, so only a task that never ends makes the wait below time out.
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    async::spawn(runtime.executor(), body(task), [finished](async::TaskResult<void> r) {
      // r.error() is only evaluated when the expectation fails, that is when the task ended with
      // an exception.
      EXPECT_TRUE(r.has_value()) << r.error().debug_text();
      finished->set_value();
    });
  }
  // A failed ASSERT here only returns from this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE
  // so that the test stops too.
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
}

// Waits until every processor of the manager has exited.
void join_processors(async::Runtime& runtime, Manager& manager) {
  // Joins the processors one after another, each under its own 120 second bound; the handler
  // ignores how the join ended.
  for (const auto& handle : manager.processor_handles()) {
    std::promise<void> joined;
    async::spawn(runtime.executor(), handle.join(), [&](async::TaskResult<void>) { joined.set_value(); });
    ASSERT_EQ(joined.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  }
}

// A manager on a single-threaded context: everything runs when the test
// drives the context, so the order of events is the test's own.
class TransactionManagerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so executor_ exists before the manager is built from
  // it; the default chooser spreads queued transactions over the two processors at random.
  explicit TransactionManagerTest(ProcessorChooser chooser = choose_processor_at_random)
      : executor_(), manager_(std::make_unique<Manager>(executor_, 2, std::move(chooser))) {}

  // An empty key filter and an empty predicate select every transaction: the sync queues all that
  // are ready and resolves, once they have all finished, with how many it waited for.
  SyncResult sync() { return run_to_completion(io_, manager_->queue_strategy().queue_and_wait_for_all_transactions({}, {})); }

  // Nothing once the transaction has left the list.
  std::optional<PendingTransactionState> state_of(transaction::TransactionIndex index) {
    // The lambda runs while the list is locked, so only a copy of the state leaves it.
    return manager_->inspect_list([&](const auto& list) -> std::optional<PendingTransactionState> {
      const auto* entry = list.find_transaction(index);
      if (entry == nullptr) return std::nullopt;
      return entry->state;
    });
  }

  // Declared first so the capture is in place before the manager registers its gauges and
  // histograms, and destroyed last so the manager's destruction still updates the captured gauges.
  metrics::testing::ScopedCapture metrics_;
  asio::io_context io_;
  FakeExecutor executor_;
  // Held by pointer so tests can replace or reset it; declared last, it is destroyed before io_
  // and executor_.
  std::unique_ptr<Manager> manager_;
};

// Adding only records transactions in the list; the processors stay idle until a sync queues them,
// even after the context is drained.
TEST_F(TransactionManagerTest, NothingRunsWithoutASync) {
  manager_->start(io_.get_executor());
  auto a = manager_->add_transaction(TestTransaction(1, {strong(1)}));
  auto b = manager_->add_transaction(TestTransaction(2, {strong(1)}, true));
  auto c = manager_->add_transaction(TestTransaction(3, {weak(2)}));
  drain(io_);
  EXPECT_TRUE(executor_.state()->batches.empty());
  EXPECT_EQ(state_of(a->index), PendingTransactionState::ReadyToQueue);
  // b shares strong key 1 with a and refuses to combine, so it waits for a; c's only key is weak
  // key 2, which nothing else holds.
  EXPECT_EQ(state_of(b->index), PendingTransactionState::WaitingForDependencies);
  EXPECT_EQ(state_of(c->index), PendingTransactionState::ReadyToQueue);
}

TEST_F(TransactionManagerTest, SyncRunsIndependentTransactionsAndCountsThem) {
  log::Capture logs;
  manager_->start(io_.get_executor());
  // Keys 10, 11 and 12 are distinct, so none of the three depends on another.
  for (int i = 0; i < 3; ++i) (void)manager_->add_transaction(TestTransaction(i, {strong(10 + i)}));
  EXPECT_EQ(sync(), SyncResult(3));
  auto ids = executor_.state()->executed_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
  // The log shows the sync's view: three ReadyToQueue entries, all included, none skipped.
  EXPECT_TRUE(logs.contains("sync_internal: queued 3 transactions (stats={ReadyToQueue: 3}, skipped=0, included=3)"));
  // Nothing left: the next sync waits for nothing.
  EXPECT_EQ(sync(), SyncResult(0));
  EXPECT_EQ(manager_->inspect_list([](const auto& list) { return list.size(); }), 0u);
}

TEST_F(TransactionManagerTest, ADependentIsQueuedWhenItBecomesReady) {
  manager_->start(io_.get_executor());
  (void)manager_->add_transaction(TestTransaction(1, {strong(1)}));
  (void)manager_->add_transaction(TestTransaction(2, {strong(1)}, true));
  // The sync counts 2 although 2 was only waiting when the sync began: when 1 finishes, the
  // processor reports 2 to the strategy as newly ready, and 2 is then queued and run.
  EXPECT_EQ(sync(), SyncResult(2));
  // Two batches, because 2 only becomes ready after the batch holding 1 has finished.
  EXPECT_EQ(executor_.state()->batches, (std::vector<std::vector<int>>{{1}, {2}}));
  EXPECT_EQ(executor_.state()->conflicts, 0);
}

TEST_F(TransactionManagerTest, ATransactionAddedDuringASyncMergesOrWaitsForTheNext) {
  manager_->start(io_.get_executor());
  drain(io_);  // both processors wait for work
  auto first = manager_->add_transaction(TestTransaction(1, {strong(1)}));
  auto sync_done = std::make_shared<std::optional<SyncResult>>();
  asio::co_spawn(io_, manager_->queue_strategy().queue_and_wait_for_all_transactions({}, {}),
                 [sync_done](std::exception_ptr, SyncResult r) { *sync_done = r; });
  // Stop as soon as the sync has queued 1, before its processor runs it:
  // 2 then merges into the queued transaction.
  ASSERT_TRUE(async::testing::run_until(io_, [&] { return state_of(first->index) == PendingTransactionState::Queued; }));
  auto merged = manager_->add_transaction(TestTransaction(2, {strong(1)}));
  // 2 holds the same strong key, does not refuse combining, and finds 1 queued but not started, so
  // it joins 1's entry and runs in its batch; the sync still counts one entry.
  EXPECT_EQ(merged->kind, dependency::AddTransactionOutcome::Kind::Combined);
  EXPECT_EQ(merged->state, PendingTransactionState::Queued);
  // Key 9 is unrelated, and the sync has already collected its transactions, so 3 stays
  // ReadyToQueue until a later sync.
  auto later = manager_->add_transaction(TestTransaction(3, {strong(9)}));
  ASSERT_TRUE(async::testing::run_until(io_, [&] { return sync_done->has_value(); }));
  EXPECT_EQ(**sync_done, SyncResult(1));
  EXPECT_EQ(executor_.state()->batches, (std::vector<std::vector<int>>{{1, 2}}));
  EXPECT_EQ(state_of(later->index), PendingTransactionState::ReadyToQueue);
}

TEST_F(TransactionManagerTest, OverlappingSyncsSkipWhatTheFirstWaitsFor) {
  manager_->start(io_.get_executor());
  auto one = manager_->add_transaction(TestTransaction(1, {strong(1)}));
  (void)manager_->add_transaction(TestTransaction(2, {strong(2)}));
  std::optional<SyncResult> first;
  std::optional<SyncResult> second;
  asio::co_spawn(io_, manager_->queue_strategy().queue_and_wait_for_all_transactions({}, {}),
                 [&](std::exception_ptr, SyncResult r) { first = r; });
  // The first sync registers and queues both.
  ASSERT_TRUE(async::testing::run_until(io_, [&] { return state_of(one->index) != PendingTransactionState::ReadyToQueue; }));
  (void)manager_->add_transaction(TestTransaction(3, {strong(3)}));
  // The second sync starts while the first is still waiting on 1 and 2; it skips those and counts
  // only 3, which was added after the first sync registered.
  asio::co_spawn(io_, manager_->queue_strategy().queue_and_wait_for_all_transactions({}, {}),
                 [&](std::exception_ptr, SyncResult r) { second = r; });
  ASSERT_TRUE(async::testing::run_until(io_, [&] { return first && second; }));
  EXPECT_EQ(*first, SyncResult(2));
  EXPECT_EQ(*second, SyncResult(1));  // only its own: 3
  // Zero once both syncs have returned: every waited transaction has been released.
  EXPECT_EQ(manager_->queue_strategy().waited_transactions(), 0u);
}

TEST_F(TransactionManagerTest, KeyFilterAndPredicateSelectTheSync) {
  manager_->start(io_.get_executor());
  auto a = manager_->add_transaction(TestTransaction(1, {strong(1)}));
  auto b = manager_->add_transaction(TestTransaction(2, {weak(1), strong(2)}));
  auto c = manager_->add_transaction(TestTransaction(3, {strong(3)}));
  const auto& strategy = manager_->queue_strategy();
  // The filter strong(3) matches only c, so a is left ReadyToQueue.
  EXPECT_EQ(run_to_completion(io_, strategy.queue_and_wait_for_all_transactions(strong(3), {})), SyncResult(1));
  EXPECT_EQ(state_of(a->index), PendingTransactionState::ReadyToQueue);
  // The predicate looks at the first id and picks a alone.
  EXPECT_EQ(run_to_completion(io_, strategy.queue_and_wait_for_all_transactions(
                                       {}, [](const TestTransaction& t) { return t.ids.front() == 1; })),
            SyncResult(1));
  // The filter's variant must match: 2 holds key 1 Weak, not Strong.
  EXPECT_EQ(run_to_completion(io_, strategy.queue_and_wait_for_all_transactions(strong(1), {})), SyncResult(0));
  // After a has run only b is left, and b holds key 1 as Weak, so strong(1) finds nothing and
  // weak(1) finds it.
  EXPECT_EQ(run_to_completion(io_, strategy.queue_and_wait_for_all_transactions(weak(1), {})), SyncResult(1));
  // One batch per sync, in the order the syncs ran: c, then a, then b.
  EXPECT_EQ(executor_.state()->batches, (std::vector<std::vector<int>>{{3}, {1}, {2}}));
  (void)b;
  (void)c;
}

class OneProcessorManagerTest : public TransactionManagerTest {
 protected:
  // Pins every transaction to processor 0 so the batch split can be predicted.
  OneProcessorManagerTest() : TransactionManagerTest(always(0)) {}
};

TEST_F(OneProcessorManagerTest, LargeSyncRunsInBatchesOf5000LowestIndexFirst) {
  manager_->start(io_.get_executor());
  // 6000 transactions on distinct keys: all independent, all in one processor's queue.
  for (int i = 0; i < 6000; ++i) (void)manager_->add_transaction(TestTransaction(i, {strong(static_cast<std::uint64_t>(i))}));
  EXPECT_EQ(sync(), SyncResult(6000));
  const auto& batches = executor_.state()->batches;
  // Worked example: the first pop takes 5000 of the 6000 queued (MAX_BATCH_SIZE), lowest
  // submission index first, so 0 to 4999; the next pop takes the remaining 1000, 5000 to 5999.
  ASSERT_EQ(batches.size(), 2u);
  std::vector<int> first(5000);
  std::iota(first.begin(), first.end(), 0);
  std::vector<int> second(1000);
  std::iota(second.begin(), second.end(), 5000);
  EXPECT_EQ(batches[0], first);
  EXPECT_EQ(batches[1], second);
  // Each batch records its size once, labelled with the executor's name.
  auto sizes = metrics_->find(Kind::Histogram, "tx.processor.batch_size");
  ASSERT_TRUE(sizes.has_value());
  EXPECT_EQ(sizes->samples, (std::vector<double>{5000, 1000}));
  EXPECT_EQ(sizes->labels, (metrics::Labels{{"executor", "test_tx"}}));
  auto in_list = metrics_->find(Kind::Histogram, "tx.processor.transactions");
  ASSERT_TRUE(in_list.has_value());
  // This histogram records the list size after a batch has been started: 6000 for the first batch,
  // since started entries stay in the list until they are finished, then the 1000 left for the
  // second.
  EXPECT_EQ(in_list->samples, (std::vector<double>{6000, 1000}));
}

TEST_F(TransactionManagerTest, ExecutorFailureStopsBothProcessorsAndFailsEveryWaiter) {
  log::Capture logs;
  // The fake executor is set to fail (fail_at_batch = 1), so exactly one batch is recorded.
  executor_.state()->fail_at_batch = 1;
  manager_->start(io_.get_executor());
  drain(io_);  // both processors wait for work
  auto tasks = metrics_->find(Kind::Gauge, "tx.processor.tasks");
  ASSERT_TRUE(tasks.has_value());
  // The gauge counts running processor tasks: 2 once both have started and are waiting for work.
  EXPECT_EQ(tasks->gauge, 2.0);

  (void)manager_->add_transaction(TestTransaction(1, {strong(1)}));
  (void)manager_->add_transaction(TestTransaction(2, {strong(1)}, true));
  // 2 waits for 1, and 1's batch fails, so the sync returns the executor's failure instead of a
  // count.
  EXPECT_EQ(sync(), SyncResult(fail(std::string("executor failed"))));
  EXPECT_TRUE(manager_->is_shut_down());
  for (const auto& handle : manager_->processor_handles()) run_to_completion(io_, handle.join());
  // Both tasks have exited, so the gauge is back to zero.
  EXPECT_EQ(metrics_->find(Kind::Gauge, "tx.processor.tasks")->gauge, 0.0);
  EXPECT_TRUE(logs.contains("Executor signaled shutdown, shutting down all processors"));
  EXPECT_TRUE(logs.contains("Transaction processor 0 exited"));
  EXPECT_TRUE(logs.contains("Transaction processor 1 exited"));

  // Transactions added later, and a later sync, do not hang.
  (void)manager_->add_transaction(TestTransaction(3, {strong(5)}));
  // A sync after shutdown returns the same failure instead of hanging, and no new batch runs.
  EXPECT_EQ(sync(), SyncResult(fail(std::string("executor failed"))));
  EXPECT_EQ(executor_.state()->batches.size(), 1u);
}

// Once a failed batch has stopped the processors nothing will run what is
// left in the list: every transaction there, whatever its state, is
// destroyed (what it holds given back) by the time the failed sync returns,
// and one added later is handed back instead of kept.
TEST_F(TransactionManagerTest, ExecutorFailureDropsEveryTransactionNotRunAndRefusesLaterOnes) {
  // In turn, so that 1 and 3 are queued on different processors.
  manager_ = std::make_unique<Manager>(executor_, 2,
                                       [turn = std::make_shared<std::size_t>(0)](std::size_t count) {
                                         // Round robin over `count` processors: with count 2 the
                                         // first call returns 0 and the second returns 1, so 1 and
                                         // 3, queued in that order, go to different processors.
                                         return (*turn)++ % count;
                                       });
  executor_.state()->fail_at_batch = 1;
  manager_->start(io_.get_executor());
  // Each TestTransaction holds a copy of this pointer, so use_count is one plus the number of
  // transactions still alive.
  const auto resource = std::make_shared<int>(0);
  const auto add = [&](int id, std::vector<transaction::KeyRelationship<transaction::TransactionKey>> keys,
                       bool refuse_combine = false) {
    // A failed ASSERT here only returns from this lambda.
    ASSERT_TRUE(manager_->add_transaction(TestTransaction(id, std::move(keys), refuse_combine, resource)));
  };
  add(1, {strong(1)});        // queued by the sync
  add(2, {strong(1)}, true);  // waits for 1
  add(3, {strong(2)});        // queued by the sync, on the other processor
  add(4, {strong(2)});        // merged into 3
  add(5, {weak(3)});          // ready, left out of the sync
  add(6, {weak(3)});          // in 5's weak group
  // Six transactions plus the local copy: 4, merged into 3, still holds its own copy.
  EXPECT_EQ(resource.use_count(), 7);

  // Keeps 5 and 6 out of the sync, so the failure finds them still ReadyToQueue and in a weak
  // group rather than queued.
  const auto leaves_out_5_and_6 = [](const TestTransaction& t) { return t.ids.front() < 5; };
  EXPECT_EQ(run_to_completion(io_, manager_->queue_strategy().queue_and_wait_for_all_transactions({}, leaves_out_5_and_6)),
            SyncResult(fail(std::string("executor failed"))));
  EXPECT_EQ(executor_.state()->batches.size(), 1u);
  // Back to the local copy alone: all six transactions were destroyed before the failed sync
  // returned.
  EXPECT_EQ(resource.use_count(), 1);
  const auto empty = [&] {
    return manager_->inspect_list([](const auto& list) {
      // Empty means no entries, no per-key state and no weak groups left behind.
      return list.size() == 0 && list.key_state_count() == 0 && list.weak_group_count() == 0;
    });
  };
  EXPECT_TRUE(empty());

  auto refused = manager_->add_transaction(TestTransaction(7, {strong(9)}, false, resource));
  // An add after shutdown is refused, and the error hands the transaction back, here with id 7.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().ids, std::vector<int>{7});
  EXPECT_TRUE(empty());
  for (const auto& handle : manager_->processor_handles()) run_to_completion(io_, handle.join());
  EXPECT_EQ(executor_.state()->batches.size(), 1u);
}

// The fake is set to throw a BrokenInvariant (throw_at_batch = 1); run_batch catches it and turns
// it into E::engine_error of its message, which stops the processors as an executor failure does.
TEST_F(TransactionManagerTest, BrokenInvariantInABatchCountsAsAnExecutorFailure) {
  executor_.state()->throw_at_batch = 1;
  manager_->start(io_.get_executor());
  (void)manager_->add_transaction(TestTransaction(1, {strong(1)}));
  EXPECT_EQ(sync(), SyncResult(fail(std::string("engine: planned for the test"))));
  for (const auto& handle : manager_->processor_handles()) run_to_completion(io_, handle.join());
  EXPECT_EQ(metrics_->find(Kind::Gauge, "tx.processor.tasks")->gauge, 0.0);
}

TEST_F(TransactionManagerTest, DroppingTheManagerStopsItsProcessorsAndReleasesWaiters) {
  manager_->start(io_.get_executor());
  (void)manager_->add_transaction(TestTransaction(1, {strong(1)}));
  (void)manager_->add_transaction(TestTransaction(2, {strong(1)}, true));
  // A sync for 2 alone waits: nobody queues its predecessor.
  std::optional<SyncResult> waiting;
  // The predicate leaves 1 out, so nothing queues 2's predecessor, and this sync can only end when
  // the manager goes away.
  asio::co_spawn(io_,
                 manager_->queue_strategy().queue_and_wait_for_all_transactions(
                     {}, [](const TestTransaction& t) { return t.ids.front() == 2; }),
                 [&](std::exception_ptr, SyncResult r) { waiting = r; });
  drain(io_);
  EXPECT_FALSE(waiting.has_value());
  // Copied before the reset, since the manager and its handles are gone after it.
  auto handles = manager_->processor_handles();
  manager_.reset();
  ASSERT_TRUE(async::testing::run_until(io_, [&] { return waiting.has_value(); }));
  // Dropping the manager fails the waiting sync with the engine error rather than leaving it
  // pending.
  EXPECT_EQ(*waiting, SyncResult(fail(std::string("engine: transaction manager dropped"))));
  for (const auto& handle : handles) run_to_completion(io_, handle.join());
  EXPECT_EQ(metrics_->find(Kind::Gauge, "tx.processor.tasks")->gauge, 0.0);
  // No batch ever ran, because 1 was never queued.
  EXPECT_TRUE(executor_.state()->batches.empty());
}

TEST_F(TransactionManagerTest, StartTwiceIsABrokenInvariant) {
  manager_->start(io_.get_executor());
  try {
    // The second call throws; the two processors from the first call are left as they are.
    manager_->start(io_.get_executor());
    FAIL() << "second start must throw";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "TransactionManager::start() called multiple times");
  }
  EXPECT_EQ(manager_->processor_handles().size(), 2u);
}

TEST_F(TransactionManagerTest, ManagerCountGaugeFollowsTheManager) {
  // The count gauge follows the number of live managers: it rises on construction and falls on
  // destruction.
  auto count = [&] { return metrics_->find(Kind::Gauge, "tx.manager.count")->gauge; };
  EXPECT_EQ(count(), 1.0);
  {
    Manager another(executor_, 1);
    EXPECT_EQ(count(), 2.0);
    // A later manager gets a larger number.
    EXPECT_GT(another.number(), manager_->number());
  }
  EXPECT_EQ(count(), 1.0);
  manager_.reset();
  EXPECT_EQ(count(), 0.0);
}

// Several tasks add random transactions on four keys and sync at random,
// on a multi-threaded runtime with two processors whose batches overlap.
// No two conflicting transactions may run at once, and after a last sync
// every change has run exactly once.
TEST(TransactionManagerConcurrency, RandomAddsAndSyncs) {
  // The state is shared, so the test can still read it after the manager holds its executor;
  // yield_during_execute makes execute suspend, so batches on the two processors overlap.
  auto state = std::make_shared<testing::FakeExecutorState>();
  state->yield_during_execute = true;
  // Four worker threads, so tasks and processors run in parallel.
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  Manager manager(FakeExecutor(state), 2);
  manager.start(runtime.executor());

  constexpr int TASKS = 4;
  constexpr int CHANGES_PER_TASK = 300;
  std::atomic<int> failures{0};
  ASSERT_NO_FATAL_FAILURE(run_tasks(runtime, TASKS, [&](int task) {
    // A captureless lambda taking references as parameters: a coroutine lambda's captures live in
    // the lambda object, which is gone once the outer lambda returns, while parameters are kept in
    // the coroutine frame. The referenced objects outlive the coroutine because run_tasks waits
    // for every task.
    auto body = [](Manager& manager, int task, std::atomic<int>& failures) -> asio::awaitable<void> {
      // Seeded by task, so each run adds the same transactions, though their interleaving varies.
      std::mt19937 rng(static_cast<std::uint32_t>(task));
      for (int i = 0; i < CHANGES_PER_TASK; ++i) {
        std::vector<transaction::KeyRelationship<transaction::TransactionKey>> rels;
        for (std::uint64_t k = 0; k < 4; ++k) {
          // Each of the four keys is taken with chance one in three, as Strong or Weak with even
          // odds; an empty set falls back to one Strong key, and one add in four refuses to
          // combine.
          if (rng() % 3 == 0) rels.push_back(rng() % 2 ? strong(k) : weak(k));
        }
        if (rels.empty()) rels.push_back(strong(rng() % 4));
        (void)manager.add_transaction(TestTransaction(task * CHANGES_PER_TASK + i, rels, rng() % 4 == 0));
        // About one change in ten is followed by a sync, which may overlap the syncs of other
        // tasks.
        if (rng() % 10 == 0) {
          auto synced = co_await manager.queue_strategy().queue_and_wait_for_all_transactions({}, {});
          if (!synced) ++failures;
        }
      }
    };
    return body(manager, task, failures);
  }));

  std::promise<SyncResult> last;
  async::spawn(runtime.executor(), manager.queue_strategy().queue_and_wait_for_all_transactions({}, {}),
               [&](async::TaskResult<SyncResult> r) { last.set_value(r ? *r : SyncResult(fail(r.error().message))); });
  auto last_future = last.get_future();
  ASSERT_EQ(last_future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(last_future.get().has_value());

  EXPECT_EQ(failures.load(), 0);
  auto ids = state->executed_ids();
  std::sort(ids.begin(), ids.end());
  std::vector<int> expected(TASKS * CHANGES_PER_TASK);
  std::iota(expected.begin(), expected.end(), 0);
  // Sorted ids equal 0 to 1199 exactly: a lost change would leave a gap, and a change run twice
  // would leave a duplicate.
  EXPECT_EQ(ids, expected);
  // conflicts is read under the state's mutex, the lock that guards the fake's shared fields.
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->conflicts, 0);
  runtime.stop();
}

// An executor failure while several tasks add and sync: every sync returns,
// with success or the failure, none hangs, and both processors exit.
TEST(TransactionManagerConcurrency, FailureWhileSyncingReleasesEveryCaller) {
  metrics::testing::ScopedCapture metrics;
  auto state = std::make_shared<testing::FakeExecutorState>();
  state->yield_during_execute = true;
  // The fake fails at batch 15, while tasks are still adding and syncing.
  state->fail_at_batch = 15;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  Manager manager(FakeExecutor(state), 2);
  manager.start(runtime.executor());

  constexpr int TASKS = 4;
  std::atomic<int> failed_syncs{0};
  std::atomic<int> unexpected{0};
  ASSERT_NO_FATAL_FAILURE(run_tasks(runtime, TASKS, [&](int task) {
    auto body = [](Manager& manager, int task, std::atomic<int>& failed_syncs,
                   std::atomic<int>& unexpected) -> asio::awaitable<void> {
      std::mt19937 rng(static_cast<std::uint32_t>(100 + task));
      for (int i = 0; i < 200; ++i) {
        (void)manager.add_transaction(TestTransaction(task * 200 + i, {strong(rng() % 6)}, rng() % 2 == 0));
        if (rng() % 5 == 0) {
          auto synced = co_await manager.queue_strategy().queue_and_wait_for_all_transactions({}, {});
          // A failed sync must carry the executor's failure; any other error is counted as
          // unexpected.
          if (!synced) (synced.error() == "executor failed" ? failed_syncs : unexpected)++;
        }
      }
    };
    return body(manager, task, failed_syncs, unexpected);
  }));
  // Every processor must exit after the failure; a hang fails at the 120 second bound.
  ASSERT_NO_FATAL_FAILURE(join_processors(runtime, manager));
  EXPECT_TRUE(manager.is_shut_down());
  // At least one sync saw the failure, rather than all of them finishing before it.
  EXPECT_GT(failed_syncs.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(metrics->find(Kind::Gauge, "tx.processor.tasks")->gauge, 0.0);
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->conflicts, 0);
}

// An executor failure while many transactions are in flight: waiting for
// others, ready, queued, popped by a processor, running beside the failed
// batch, or being added. When the processors have exited every transaction
// that did not run has been destroyed and the list is empty; adds after the
// failure are handed back; and no processor meets an entry dropped under it
// (which would be a broken invariant).
TEST(TransactionManagerConcurrency, FailureDropsEveryTransactionInFlight) {
  log::Capture logs;
  auto state = std::make_shared<testing::FakeExecutorState>();
  state->yield_during_execute = true;
  state->fail_at_batch = 20;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  // Four processors here, to widen the set of states a transaction can be in when the failure
  // hits.
  Manager manager(FakeExecutor(state), 4);
  manager.start(runtime.executor());
  const auto resource = std::make_shared<int>(0);

  constexpr int TASKS = 6;
  constexpr int CHANGES_PER_TASK = 300;
  std::atomic<int> refused{0};
  std::atomic<int> unexpected{0};
  ASSERT_NO_FATAL_FAILURE(run_tasks(runtime, TASKS, [&](int task) {
    auto body = [](Manager& manager, int task, const std::shared_ptr<int>& resource, std::atomic<int>& refused,
                   std::atomic<int>& unexpected) -> asio::awaitable<void> {
      std::mt19937 rng(static_cast<std::uint32_t>(200 + task));
      for (int i = 0; i < CHANGES_PER_TASK; ++i) {
        std::vector<transaction::KeyRelationship<transaction::TransactionKey>> rels;
        for (std::uint64_t k = 0; k < 8; ++k) {
          if (rng() % 4 == 0) rels.push_back(rng() % 2 ? strong(k) : weak(k));
        }
        if (rels.empty()) rels.push_back(strong(rng() % 8));
        auto added =
            manager.add_transaction(TestTransaction(task * CHANGES_PER_TASK + i, rels, rng() % 2 == 0, resource));
        // A refusal is expected only once the manager has shut down, and it must hand back exactly
        // the transaction just added.
        if (!added) {
          ++refused;
          if (!manager.is_shut_down() || added.error().ids != std::vector<int>{task * CHANGES_PER_TASK + i}) {
            ++unexpected;
          }
        }
        if (rng() % 8 == 0) {
          auto synced = co_await manager.queue_strategy().queue_and_wait_for_all_transactions({}, {});
          // A failed sync must report the executor's failure and nothing else.
          if (!synced && synced.error() != "executor failed") ++unexpected;
        }
      }
    };
    return body(manager, task, resource, refused, unexpected);
  }));
  ASSERT_NO_FATAL_FAILURE(join_processors(runtime, manager));
  ASSERT_TRUE(manager.is_shut_down());
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  // Every transaction that did not run has been destroyed: only the test's copy of resource is
  // left.
  EXPECT_EQ(resource.use_count(), 1);
  EXPECT_TRUE(manager.inspect_list([](const auto& list) {
    return list.size() == 0 && list.key_state_count() == 0 && list.weak_group_count() == 0;
  }));
  // Neither a broken invariant nor a processor thrown out of its loop may appear: each processor
  // leaves the list alone once it sees the shutdown signal.
  EXPECT_FALSE(logs.contains("broke an invariant"));
  EXPECT_FALSE(logs.contains("exited:"));  // no processor thrown out of its loop
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->conflicts, 0);
  runtime.stop();
}

}  // namespace
}  // namespace kelvane_common::tx::manager
