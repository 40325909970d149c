// The keyed transaction engine beside a mutex-protected std::unordered_map,
// measured in the same run.
//
// Scenarios:
//   baseline/map_insert_erase  lock, insert a key, unlock; lock, erase it,
//                              unlock (the same Mutex type as the engine's)
//   list/add_start_finish      one-key transaction through the dependency
//                              list as the manager drives it: lock, add;
//                              lock, queue and start; lock, finish
//   list/merge                 lock, add a transaction that merges into the
//                              pending one on its key
//   manager/sync_5000          the manager with a no-op executor and two
//                              processors: 20000 independent transactions
//                              added, then one sync runs them in batches of
//                              at most 5000; transactions per second
// The summary gives each figure beside the baseline with the ratio (aims:
// add/start/finish within 8x the baseline, a merge within 3x).
#include <asio/awaitable.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "common/async/runtime.h"
#include "common/result.h"
#include "common/sync/blocking.h"
#include "common/tx/dependency.h"
#include "common/tx/manager.h"
#include "common/tx/transaction.h"

namespace {

namespace tx = kelvane_common::tx;
using tx::transaction::KeyRelationship;
using tx::transaction::TransactionKey;
using Clock = std::chrono::steady_clock;

// Every benchmark registered below runs this many repetitions, and the banner in main prints the
// same number.
constexpr int REPETITIONS = 5;
// Transactions added per timed round. Round r uses inodes r*20000 to r*20000+19999, so round 1, i
// 5 gives inode 20005, and no key repeats across rounds.
constexpr int MANAGER_TRANSACTIONS = 20000;

// The second member of the key is left value-initialised. The list benchmarks pass n % 64, so
// their keys cycle over inodes 0 to 63.
TransactionKey key_of(std::uint64_t n) { return TransactionKey{kelvane_common::types::InodeIdV1(n), {}}; }

// A change to one inode, as the client's file commands are.
struct BenchTransaction {
  using Key = TransactionKey;
  // The inode is the only key this transaction declares.
  std::uint64_t inode = 0;
  // Counts the transactions folded into this one by try_combine.
  std::uint64_t merged = 0;

  // Each transaction declares exactly one strong relationship, on its own inode.
  [[nodiscard]] std::vector<KeyRelationship<Key>> get_key_relationships() const {
    return {KeyRelationship<Key>::strong(key_of(inode))};
  }
  // Never hands `other` back as the error value. It adds one for `other` plus whatever `other` had
  // already absorbed: merging a transaction with merged 2 into one with merged 0 leaves 3.
  kelvane_common::Result<void, BenchTransaction> try_combine(BenchTransaction other) {
    merged += 1 + other.merged;
    return {};
  }
  [[nodiscard]] std::string debug_text() const { return fmt::format("BenchTransaction({})", inode); }
};

// The executor does no work on a batch, so the manager figure counts only queueing, batching and
// completion.
class NoopExecutor {
 public:
  using Transaction = BenchTransaction;
  using Error = std::string;
  [[nodiscard]] std::string name() const { return "bench_tx"; }
  [[nodiscard]] static std::string engine_error(std::string_view message) { return std::string(message); }
  asio::awaitable<kelvane_common::Result<void, std::string>> execute(std::vector<BenchTransaction> batch,
                                                                     std::uint64_t) {
    // Keeps the batch observable so the call is not optimised away.
    benchmark::DoNotOptimize(batch.data());
    co_return kelvane_common::Result<void, std::string>{};
  }
};

using List = kelvane_common::sync::blocking::Mutex<tx::dependency::TransactionList<BenchTransaction>>;

// The mutex is taken twice per iteration, once to insert and once to erase. Keys use the same
// 64-inode cycle as the list benchmarks, so the baseline pays comparable hashing.
void BM_MapInsertErase(benchmark::State& state) {
  kelvane_common::sync::blocking::Mutex<std::unordered_map<TransactionKey, std::uint64_t>> map;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const TransactionKey key = key_of(n % 64);
    map.lock()->emplace(key, n);
    map.lock()->erase(key);
    ++n;
  }
  // kIsRate divides the iteration count by elapsed time, giving operations per second.
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Three lock acquisitions per iteration, matching the manager's sequence: add, then queue plus
// start, then finish.
void BM_ListAddStartFinish(benchmark::State& state) {
  List list;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto added = list.lock()->add_transaction(BenchTransaction{n % 64, 0});
    {
      // One guard is held across both calls, so queue and start happen under a single lock.
      auto locked = list.lock();
      (void)locked->set_transaction_queued(added.index);
      benchmark::DoNotOptimize(locked->start_transaction(added.index));
    }
    benchmark::DoNotOptimize(list.lock()->finish_transaction(added.index));
    ++n;
  }
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The loop below adds nothing to start or finish. It pre-fills one pending transaction for each of
// the 64 keys, so every add in the loop lands on a key that already has a pending transaction.
void BM_ListMerge(benchmark::State& state) {
  List list;
  for (std::uint64_t k = 0; k < 64; ++k) (void)list.lock()->add_transaction(BenchTransaction{k, 0});
  std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.lock()->add_transaction(BenchTransaction{n % 64, 0}));
    ++n;
  }
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The runtime has two workers, matching the manager's two processors, and one blocking thread.
void BM_ManagerSync(benchmark::State& state) {
  kelvane_common::async::Runtime runtime(kelvane_common::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  double best = 0;
  {
    tx::manager::TransactionManager<NoopExecutor> manager(NoopExecutor{}, 2);
    manager.start(runtime.executor());
    std::uint64_t round = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      for (int i = 0; i < MANAGER_TRANSACTIONS; ++i) {
        (void)manager.add_transaction(BenchTransaction{round * MANAGER_TRANSACTIONS + static_cast<std::uint64_t>(i), 0});
      }
      std::promise<std::uint64_t> synced;
      // The sync coroutine runs on the runtime. The callback stores the synced count only when the
      // task completed and its Result holds a value; otherwise it stores 0, so any failure fails
      // the check below.
      kelvane_common::async::spawn(runtime.executor(), manager.queue_strategy().queue_and_wait_for_all_transactions({}, {}),
                                   [&](kelvane_common::async::TaskResult<kelvane_common::Result<std::uint64_t, std::string>> r) {
                                     synced.set_value(r && *r ? **r : 0);
                                   });
      // Blocks this benchmark thread until the sync has finished. The round's time therefore spans
      // from the first add to completion.
      const std::uint64_t count = synced.get_future().get();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(seconds);
      // A count other than 20000 marks the run as failed rather than reporting a rate.
      if (count != MANAGER_TRANSACTIONS) state.SkipWithError("the sync did not run every transaction");
      best = std::max(best, MANAGER_TRANSACTIONS / seconds);
      ++round;
    }
  }
  // Counts 20000 transactions per iteration, and kIsRate divides the total by the benchmark's
  // measured time.
  state.counters["tx_per_s"] = benchmark::Counter(static_cast<double>(MANAGER_TRANSACTIONS * state.iterations()),
                                                  benchmark::Counter::kIsRate);
  runtime.stop();
}

// Returns 0 when the benchmark was filtered out or lacks the counter. The summary treats 0 as
// absent.
double median_of(const tamsel_bench::AggregateReporter& reporter, const std::string& name, const char* counter) {
  const auto* a = reporter.find(name);
  if (a == nullptr) return 0;
  auto it = a->median.find(counter);
  return it == a->median.end() ? 0 : it->second;
}

// Coefficient of variation as a percentage: a mean of 200 with stddev 10 gives 5.0. A mean of zero
// or below yields 0 instead of a division.
double spread_of(const tamsel_bench::AggregateReporter& reporter, const std::string& name, const char* counter) {
  const auto* a = reporter.find(name);
  if (a == nullptr) return 0;
  auto mean = a->mean.find(counter);
  auto stddev = a->stddev.find(counter);
  if (mean == a->mean.end() || stddev == a->stddev.end() || mean->second <= 0) return 0;
  return 100.0 * stddev->second / mean->second;
}

}  // namespace

// With aggregates only, the reporter sees mean, median and stddev entries, and those are what
// median_of and spread_of read.
BENCHMARK(BM_MapInsertErase)->Name("baseline/map_insert_erase")->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListAddStartFinish)->Name("list/add_start_finish")->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListMerge)->Name("list/merge")->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
// Manual time with five iterations per repetition: each iteration reports the wall time of one
// full add-and-sync round.
BENCHMARK(BM_ManagerSync)
    ->Name("manager/sync_5000")
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::AddCustomContext("machine", fmt::format("{} hardware threads", std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("list", "one Strong key per transaction, keys cycling over 64 inodes");
  benchmark::AddCustomContext("manager", fmt::format("2 processors on 2 runtime workers, no-op executor, {} independent "
                                                     "transactions per sync, batches of at most 5000",
                                                     MANAGER_TRANSACTIONS));
  std::printf("tx_bench: keyed transaction engine beside a mutex-protected unordered_map; %d repetitions each\n",
              REPETITIONS);
  // Initialize consumes the flags it recognises. Anything left over makes the program exit with
  // status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double base = median_of(reporter, "baseline/map_insert_erase", "ops_per_s");
  // Every ratio divides the baseline rate, so without it no summary is printed.
  if (base <= 0) return 0;  // filtered out
  std::printf("\nSummary (median rate +- stddev as %% of mean; ratio = baseline time per operation / the figure's):\n");
  std::printf("  %-26s %14.0f ops/s +-%4.1f%%\n", "baseline map insert+erase", base,
              spread_of(reporter, "baseline/map_insert_erase", "ops_per_s"));
  // Ratio is base / rate, which equals the figure's time per operation over the baseline's. A 10M
  // ops/s baseline against 2M ops/s prints 5.00x. A figure with no rate is skipped.
  auto line = [&](const char* label, const std::string& name, const char* counter, const char* aim) {
    const double rate = median_of(reporter, name, counter);
    if (rate <= 0) return;
    std::printf("  %-26s %14.0f %s +-%4.1f%%  = %5.2fx the baseline's time%s\n", label, rate,
                std::string(counter) == "tx_per_s" ? "tx/s " : "ops/s", spread_of(reporter, name, counter), base / rate,
                aim);
  };
  line("list add+start+finish", "list/add_start_finish", "ops_per_s", " (aim <= 8x)");
  line("list merge", "list/merge", "ops_per_s", " (aim <= 3x)");
  line("manager sync, batches 5000", "manager/sync_5000", "tx_per_s", "");
  return 0;
}
