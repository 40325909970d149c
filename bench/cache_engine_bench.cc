// The cache engine's hot paths beside an uncontended std::mutex plus
// std::unordered_map find of the same keys, measured in the same run.
//
// Scenarios (one engine of CAPACITY entries, InodeIdV1 keys):
//   baseline/mutex_map_find   lock a std::mutex, find a key, unlock
//   engine/get_drop           get (a hit) and drop the CacheRef
//   engine/reserve_insert_drop_evicting
//                             reserve_one a new key on a full engine (which
//                             evicts the least recently released entry every
//                             time), insert with the reservation, drop the
//                             reference; from inside one coroutine, as callers do
//   engine/get_drop/1_threads and 8_threads
//                             get and drop on distinct keys per thread, one
//                             engine: operations per second and the scaling
// The summary gives the ratios the engine is held to: get and drop within 3x
// the baseline, reserve, insert and drop with eviction within 10x.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "aggregate_reporter.h"
#include "client/cache/engine/engine.h"
#include "common/types/inode_id.h"

namespace {

using kelvane_common::types::InodeIdV1;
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

Engine* shared_engine = nullptr;

void engine_get_drop(benchmark::State& state) {
  if (state.thread_index() == 0) shared_engine = new Engine(filled_engine());
  // Threads share the engine on distinct keys: thread t uses t*KEYS + ...
  const std::uint64_t base = static_cast<std::uint64_t>(state.thread_index()) * (CAPACITY / 8);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto ref = shared_engine->get(InodeIdV1(base + (i++ & (CAPACITY / 8 - 1))));
    benchmark::DoNotOptimize(ref);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_engine;
    shared_engine = nullptr;
  }
}

asio::awaitable<void> reserve_insert_drop(Engine engine, benchmark::State& state) {
  std::uint64_t next = CAPACITY;
  for (auto _ : state) {
    InodeIdV1 key(next++);
    auto reservation = co_await engine.reserve_one(key);
    auto result = engine.try_insert(key, BenchValue{1}, std::move(reservation));
    benchmark::DoNotOptimize(result);
  }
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
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark(fmt::format("engine/get_drop/{}_threads", threads).c_str(), engine_get_drop)
        ->Repetitions(REPETITIONS)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Threads(threads);
  }
  benchmark::RegisterBenchmark("engine/reserve_insert_drop_evicting", engine_reserve_insert_drop_evicting)
      ->Repetitions(REPETITIONS)
      ->ReportAggregatesOnly(true);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto ns_per_op = [&](const std::string& name) -> double {
    const auto* found = reporter.find(name);
    return found == nullptr ? 0 : found->real_time;
  };
  auto per_second = [&](const std::string& name) -> double {
    const auto* found = reporter.find(name);
    if (found == nullptr) return 0;
    auto it = found->median.find("items_per_second");
    return it == found->median.end() ? 0 : it->second;
  };
  const double baseline = ns_per_op("baseline/mutex_map_find");
  const double get_drop = ns_per_op("engine/get_drop/1_threads");
  const double reserve = ns_per_op("engine/reserve_insert_drop_evicting");
  const double one = per_second("engine/get_drop/1_threads");
  const double eight = per_second("engine/get_drop/8_threads");
  fmt::print("\nSummary (medians of {} repetitions):\n", REPETITIONS);
  fmt::print("  baseline std::mutex + unordered_map find: {:.1f} ns\n", baseline);
  fmt::print("  get + drop:                               {:.1f} ns = {:.2f}x baseline (aim <= 3)\n", get_drop,
             baseline > 0 ? get_drop / baseline : 0);
  fmt::print("  reserve_one + insert + drop, evicting:    {:.1f} ns = {:.2f}x baseline (aim <= 10)\n", reserve,
             baseline > 0 ? reserve / baseline : 0);
  fmt::print("  get + drop, 8 threads on one engine:      {:.0f}/s against {:.0f}/s on 1 thread = {:.2f}x scaling\n",
             eight, one, one > 0 ? eight / one : 0);
  return 0;
}
