// A delegation guard taken through the path lookup and dropped, beside an
// uncontended std::mutex with two std::unordered_map finds, measured in the
// same run. One guard is taken per write, so this is a hot path; the aim is
// within 3x the baseline.
//
// Scenarios (single thread, no contention):
//   baseline/mutex_two_finds  lock a std::mutex, find the inode in one
//                             std::unordered_map and the value it names in a
//                             second, unlock
//   guard/path_lookup         try_get_delegation_guard for an inode the path
//                             lookup names (its delegation Active), then drop
//                             the guard
//   guard/own_delegation      the same for the delegated inode itself (the
//                             lookup misses and the table answers)
//   floor/two_sections        what the manager's design cannot avoid: two
//                             critical sections of the project's blocking
//                             Mutex (take: two finds; give back: one find)
//                             and one reference-count increment and
//                             decrement of a shared handle
// The floor shows how much of the guard's cost is the design (a lock to take
// and a lock to give back, a shared handle) and how much the code around it.
// Keys cycle through INODES cached inodes so that the lookups touch a
// realistic spread of buckets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "client/delegation/delegation_manager.h"
#include "common/sync/blocking.h"

namespace {

using kelvane_common::types::InodeIdV1;
using tamsel_client::delegation::DelegationManager;

constexpr int REPETITIONS = 5;
constexpr std::uint64_t INODES = 1000;
constexpr InodeIdV1 DELEGATED{0x100000};

std::vector<InodeIdV1> cached_inodes() {
  std::vector<InodeIdV1> inodes;
  for (std::uint64_t i = 0; i < INODES; ++i) inodes.emplace_back(0x200000 + i * 7919);
  return inodes;
}

void BM_MutexTwoFinds(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<InodeIdV1, InodeIdV1> lookup;
  std::unordered_map<InodeIdV1, std::uint64_t> table;
  const auto inodes = cached_inodes();
  for (InodeIdV1 inode : inodes) lookup.emplace(inode, DELEGATED);
  table.emplace(DELEGATED, 0);
  std::size_t next = 0;
  for (auto _ : state) {
    InodeIdV1 inode = inodes[next];
    next = next + 1 == inodes.size() ? 0 : next + 1;
    std::lock_guard lock(mutex);
    auto covering = lookup.find(inode);
    auto delegation = table.find(covering->second);
    benchmark::DoNotOptimize(delegation->second);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GuardThroughPathLookup(benchmark::State& state) {
  auto manager = DelegationManager::create();
  manager->note_active_delegation_from_server(DELEGATED);
  const auto inodes = cached_inodes();
  {
    auto guard = manager->try_get_delegation_guard(DELEGATED);
    manager->try_cache_delegation_path(inodes, *guard);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    InodeIdV1 inode = inodes[next];
    next = next + 1 == inodes.size() ? 0 : next + 1;
    auto guard = manager->try_get_delegation_guard(inode);
    benchmark::DoNotOptimize(guard);
  }
  if (manager->delegation_references(DELEGATED) != 0u) state.SkipWithError("a reference was not returned");
  state.SetItemsProcessed(state.iterations());
}

void BM_GuardOwnDelegation(benchmark::State& state) {
  auto manager = DelegationManager::create();
  manager->note_active_delegation_from_server(DELEGATED);
  for (auto _ : state) {
    auto guard = manager->try_get_delegation_guard(DELEGATED);
    benchmark::DoNotOptimize(guard);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorTwoSections(benchmark::State& state) {
  struct Tables {
    std::unordered_map<InodeIdV1, InodeIdV1> lookup;
    std::unordered_map<InodeIdV1, std::uint64_t> table;
  };
  kelvane_common::sync::blocking::Mutex<Tables> tables;
  const auto inodes = cached_inodes();
  {
    auto held = tables.lock();
    for (InodeIdV1 inode : inodes) held->lookup.emplace(inode, DELEGATED);
    held->table.emplace(DELEGATED, 0);
  }
  auto handle = std::make_shared<int>(0);
  std::size_t next = 0;
  for (auto _ : state) {
    InodeIdV1 inode = inodes[next];
    next = next + 1 == inodes.size() ? 0 : next + 1;
    std::shared_ptr<int> copy;
    InodeIdV1 covering;
    {
      auto held = tables.lock();
      covering = held->lookup.find(inode)->second;
      ++held->table.find(covering)->second;
      copy = handle;
    }
    {
      auto held = tables.lock();
      --held->table.find(covering)->second;
    }
    copy.reset();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

double items_per_second(const tamsel_bench::Aggregates* a) {
  if (a == nullptr) return 0;
  auto it = a->median.find("items_per_second");
  return it == a->median.end() ? 0.0 : it->second;
}

double spread_percent(const tamsel_bench::Aggregates* a) {
  if (a == nullptr) return 0;
  auto mean = a->mean.find("items_per_second");
  auto stddev = a->stddev.find("items_per_second");
  if (mean == a->mean.end() || stddev == a->stddev.end() || mean->second <= 0) return 0;
  return 100.0 * stddev->second / mean->second;
}

}  // namespace

BENCHMARK(BM_MutexTwoFinds)->Name("baseline/mutex_two_finds")->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_GuardThroughPathLookup)->Name("guard/path_lookup")->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_GuardOwnDelegation)->Name("guard/own_delegation")->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_FloorTwoSections)->Name("floor/two_sections")->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  std::printf("delegation_bench: one thread, no contention; %llu inodes in the path lookup, one Active delegation; "
              "%d repetitions each; baseline std::mutex + two std::unordered_map finds\n",
              static_cast<unsigned long long>(INODES), REPETITIONS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto* baseline = reporter.find("baseline/mutex_two_finds");
  const double base = items_per_second(baseline);
  if (base <= 0) return 0;  // filtered out
  std::printf("\n%-26s %14s %8s %12s %10s\n", "scenario", "ns/op (median)", "spread", "x baseline", "aim");
  for (const char* name :
       {"baseline/mutex_two_finds", "guard/path_lookup", "guard/own_delegation", "floor/two_sections"}) {
    const auto* a = reporter.find(name);
    const double rate = items_per_second(a);
    if (rate <= 0) continue;
    std::printf("%-26s %14.1f %7.1f%% %11.2fx %10s\n", name, 1e9 / rate, spread_percent(a), base / rate,
                std::string(name) == "guard/path_lookup" ? "<= 3x" : "");
  }
  return 0;
}
