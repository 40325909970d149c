// The cache engine's hot paths beside an uncontended std::mutex plus
// std::unordered_map find of the same keys, measured in the same run.
//
// Scenarios (one engine of CAPACITY entries, InodeIdV1 keys):
//   baseline/mutex_map_find   lock a std::mutex, find a key, unlock
//   baseline/mutex_lock       lock and unlock an uncontended std::mutex
//   blocking/mutex_lock       the same with the poisoning blocking::Mutex
//   blocking/rwlock_read      take and release a blocking::RwLock shared (what
//                             giving a reference back costs to read the value)
//   engine/get_drop           get (a hit) and drop the CacheRef
//   engine/reserve_insert_drop_evicting
//                             reserve_one a new key on a full engine (which
//                             evicts the least recently released entry every
//                             time), insert with the reservation, drop the
//                             reference; from inside one coroutine, as callers do
//   engine/get_drop/1_threads and 8_threads
//                             get and drop on distinct keys per thread, one
//                             engine: operations per second and the scaling
//   baseline/mutex_map_find_after_threads
//                             the baseline again, run once the process has
//                             started threads: from then on the C library and
//                             std::shared_ptr use atomic instructions they
//                             skip in a process that never had a second
//                             thread, so every uncontended lock costs more.
//                             The evicting scenario runs after it, in that
//                             state (as in the addon, which always has
//                             threads), and the summary gives its ratio to
//                             both baselines.
// The summary gives the ratios the engine is held to: get and drop within 4x
// the baseline, reserve, insert and drop with eviction within 15x; the
// poisoning mutex is held to the plain one. On a loaded machine wall time
// counts the time the thread was not running: the summary gives the CPU time
// of the single-threaded scenarios beside it, the spread of the repetitions
// (coefficient of variation), and the heap allocations per operation, counted
// by this program's own operator new.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aggregate_reporter.h"
#include "client/cache/engine/engine.h"
#include "common/types/inode_id.h"

namespace {
// Allocations made by this thread (operator new below).
thread_local std::uint64_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kelvane_common::types::InodeIdV1;

// The aggregates, plus the spread of each benchmark's wall times (the
// coefficient of variation of its repetitions, as a fraction).
class Reporter : public tamsel_bench::AggregateReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    AggregateReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "cv") {
        spread_[run.run_name.function_name] = run.real_accumulated_time;
      }
    }
  }
  [[nodiscard]] double spread(const std::string& name) const {
    auto it = spread_.find(name);
    return it == spread_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> spread_;
};

// Heap allocations per iteration of the benchmark loop, as a counter.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations) {}
  void report(benchmark::State& state) const {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocations - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  std::uint64_t start_;
};
namespace engine = tamsel_client::cache::engine;

struct BenchValue {
  std::uint64_t version = 0;
  [[nodiscard]] bool can_overwrite(const BenchValue& cached) const { return version > cached.version; }
  [[nodiscard]] bool is_evictable() const { return true; }
  [[nodiscard]] std::string debug_text() const { return fmt::format("BenchValue({})", version); }
};

using Engine = engine::CacheEngine<InodeIdV1, BenchValue>;

constexpr std::uint64_t CAPACITY = 4096;
constexpr std::uint64_t KEYS = 1024;  // keys looked up, a power of two

Engine filled_engine() {
  auto e = engine::CacheEngineBuilder::build_hash_map<InodeIdV1, BenchValue>(CAPACITY).value();
  for (std::uint64_t k = 0; k < CAPACITY; ++k) (void)e.try_insert(InodeIdV1(k), BenchValue{1});
  return e;
}

void baseline_mutex_map_find(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<InodeIdV1, BenchValue> map;
  for (std::uint64_t k = 0; k < CAPACITY; ++k) map.emplace(InodeIdV1(k), BenchValue{1});
  std::uint64_t i = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    auto it = map.find(InodeIdV1(i++ & (KEYS - 1)));
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}

void baseline_mutex_lock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::ClobberMemory();
  }
}

void blocking_mutex_lock(benchmark::State& state) {
  kelvane_common::sync::blocking::Mutex<int> mutex(0);
  for (auto _ : state) {
    auto guard = mutex.lock();
    benchmark::ClobberMemory();
  }
}

void blocking_rwlock_read(benchmark::State& state) {
  kelvane_common::sync::blocking::RwLock<int> lock(0);
  for (auto _ : state) {
    auto guard = lock.read();
    benchmark::ClobberMemory();
  }
}

Engine* shared_engine = nullptr;

void engine_get_drop(benchmark::State& state) {
  if (state.thread_index() == 0) shared_engine = new Engine(filled_engine());
  // Threads share the engine on distinct keys: thread t uses t*KEYS + ...
  const std::uint64_t base = static_cast<std::uint64_t>(state.thread_index()) * (CAPACITY / 8);
  std::uint64_t i = 0;
  const AllocationCount counted;
  for (auto _ : state) {
    auto ref = shared_engine->get(InodeIdV1(base + (i++ & (CAPACITY / 8 - 1))));
    benchmark::DoNotOptimize(ref);
  }
  counted.report(state);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_engine;
    shared_engine = nullptr;
  }
}

asio::awaitable<void> reserve_insert_drop(Engine engine, benchmark::State& state) {
  std::uint64_t next = CAPACITY;
  const AllocationCount counted;
  for (auto _ : state) {
    InodeIdV1 key(next++);
    auto reservation = co_await engine.reserve_one(key);
    auto result = engine.try_insert(key, BenchValue{1}, std::move(reservation));
    benchmark::DoNotOptimize(result);
  }
  counted.report(state);
}

void engine_reserve_insert_drop_evicting(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, reserve_insert_drop(filled_engine(), state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("machine", fmt::format("{} hardware threads (shared with other work)",
                                                     std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("engine", fmt::format("capacity {} entries, InodeIdV1 keys, {} keys per thread cycled",
                                                    CAPACITY, CAPACITY / 8));
  constexpr int REPETITIONS = 5;
  benchmark::RegisterBenchmark("baseline/mutex_map_find", baseline_mutex_map_find)
      ->Repetitions(REPETITIONS)
      ->ReportAggregatesOnly(true);
  for (auto [name, function] : {std::pair{"baseline/mutex_lock", &baseline_mutex_lock},
                                 std::pair{"blocking/mutex_lock", &blocking_mutex_lock},
                                 std::pair{"blocking/rwlock_read", &blocking_rwlock_read}}) {
    benchmark::RegisterBenchmark(name, function)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
  }
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark(fmt::format("engine/get_drop/{}_threads", threads).c_str(), engine_get_drop)
        ->Repetitions(REPETITIONS)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Threads(threads);
  }
  benchmark::RegisterBenchmark("baseline/mutex_map_find_after_threads", baseline_mutex_map_find)
      ->Repetitions(REPETITIONS)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("engine/reserve_insert_drop_evicting", engine_reserve_insert_drop_evicting)
      ->Repetitions(REPETITIONS)
      ->ReportAggregatesOnly(true);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto ns_per_op = [&](const std::string& name) -> double {
    const auto* found = reporter.find(name);
    return found == nullptr ? 0 : found->real_time;
  };
  auto cpu_ns_per_op = [&](const std::string& name) { return reporter.cpu_time(name); };
  auto per_second = [&](const std::string& name) -> double {
    const auto* found = reporter.find(name);
    if (found == nullptr) return 0;
    auto it = found->median.find("items_per_second");
    return it == found->median.end() ? 0 : it->second;
  };
  auto median_of = [&](const std::string& name, const std::string& counter) -> double {
    const auto* found = reporter.find(name);
    if (found == nullptr) return 0;
    auto it = found->median.find(counter);
    return it == found->median.end() ? 0 : it->second;
  };
  // The spread of the repetitions' times, in percent of their mean.
  auto spread = [&](const std::string& name) { return 100 * reporter.spread(name); };
  auto ratio = [](double x, double base) { return base > 0 ? x / base : 0; };
  const double baseline = ns_per_op("baseline/mutex_map_find");
  const double get_drop = ns_per_op("engine/get_drop/1_threads");
  const double reserve = ns_per_op("engine/reserve_insert_drop_evicting");
  const double baseline_threaded = ns_per_op("baseline/mutex_map_find_after_threads");
  const double baseline_cpu = cpu_ns_per_op("baseline/mutex_map_find");
  const double baseline_threaded_cpu = cpu_ns_per_op("baseline/mutex_map_find_after_threads");
  const double get_drop_cpu = cpu_ns_per_op("engine/get_drop/1_threads");
  const double reserve_cpu = cpu_ns_per_op("engine/reserve_insert_drop_evicting");
  const double plain_lock = cpu_ns_per_op("baseline/mutex_lock");
  const double blocking_lock = cpu_ns_per_op("blocking/mutex_lock");
  const double rwlock_read = cpu_ns_per_op("blocking/rwlock_read");
  const double one = per_second("engine/get_drop/1_threads");
  const double eight = per_second("engine/get_drop/8_threads");
  fmt::print("\nSummary (medians of {} repetitions; wall time, then CPU time):\n", REPETITIONS);
  fmt::print("  baseline std::mutex + unordered_map find: {:.1f} ns, CPU {:.1f} ns\n", baseline, baseline_cpu);
  fmt::print("  get + drop:                               {:.1f} ns = {:.2f}x baseline, CPU {:.1f} ns = {:.2f}x (aim <= 4)\n",
             get_drop, ratio(get_drop, baseline), get_drop_cpu, ratio(get_drop_cpu, baseline_cpu));
  fmt::print("  reserve_one + insert + drop, evicting:    {:.1f} ns = {:.2f}x baseline, CPU {:.1f} ns = {:.2f}x (aim <= 15)\n",
             reserve, ratio(reserve, baseline), reserve_cpu, ratio(reserve_cpu, baseline_cpu));
  fmt::print("  the same once threads have run:           baseline {:.1f} ns, CPU {:.1f} ns; evicting = {:.2f}x, CPU {:.2f}x\n",
             baseline_threaded, baseline_threaded_cpu, ratio(reserve, baseline_threaded),
             ratio(reserve_cpu, baseline_threaded_cpu));
  fmt::print("  blocking::Mutex lock + unlock:            CPU {:.1f} ns against std::mutex {:.1f} ns = {:.2f}x (aim <= 1)\n",
             blocking_lock, plain_lock, ratio(blocking_lock, plain_lock));
  fmt::print("  blocking::RwLock read + release:          CPU {:.1f} ns = {:.2f}x std::mutex\n", rwlock_read,
             ratio(rwlock_read, plain_lock));
  fmt::print("  get + drop, 8 threads on one engine:      {:.0f}/s against {:.0f}/s on 1 thread = {:.2f}x scaling\n",
             eight, one, ratio(eight, one));
  fmt::print("  spread (cv of wall time): baseline {:.1f}%, get + drop {:.1f}%, evicting {:.1f}%\n",
             spread("baseline/mutex_map_find"), spread("engine/get_drop/1_threads"),
             spread("engine/reserve_insert_drop_evicting"));
  fmt::print("  heap allocations per operation: get + drop {:.2f}, evicting {:.2f}\n",
             median_of("engine/get_drop/1_threads", "allocs_per_op"),
             median_of("engine/reserve_insert_drop_evicting", "allocs_per_op"));
  return 0;
}
