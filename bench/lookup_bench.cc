// Answers from the caches beside a plain std::unordered_map find over the
// same number of keys, measured in the same run.
//
// Scenarios (KEYS names in the root directory, each with a clean positive
// entry and clean attributes cached; the service is never asked):
//   baseline/unordered_map_find   find one of KEYS inode ids
//   lookup/cached                 TamselFileSystem::lookup_inode of one of the
//                                 names, no user, the result dropped
//   attributes/cached             TamselFileSystem::get_or_load_attributes of
//                                 one of the inodes, the reference dropped
// Each operation runs inside one coroutine on an io_context, as callers run
// them; the summary gives ns per operation and the ratio to the baseline.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "aggregate_reporter.h"
#include "client/cache/cache.h"
#include "client/operations/file_system.h"
#include "client/operations/testing/scripted_service.h"

namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
namespace operations = tamsel_client::operations;
namespace cache = tamsel_client::cache;

// Each scenario cycles through these KEYS keys in order, so consecutive operations touch different
// entries; with 100000 keys, index 99999 is followed by 0 again.
constexpr std::uint64_t KEYS = 100000;
// Key k is inode FIRST_CHILD + k throughout the file: k = 0 is inode 2 and k = 99999 is inode
// 100001, so names[k] and the inode id built from k always refer to the same entry.
constexpr std::uint64_t FIRST_CHILD = 2;

// names[k] is the directory entry name whose cached child is inode FIRST_CHILD + k, which lets
// lookups index names and attribute loads compute the id from the same counter.
struct Setup {
  std::shared_ptr<operations::TamselFileSystem> fs;
  std::vector<DirectoryEntryName> names;
};

// Fills the caches before the facade exists: each of the KEYS names gets a clean directory entry
// under ROOT and clean attributes for its child, so the timed loops find everything already
// cached.
Setup cached_directory() {
  cache::CacheBuilder builder;
  // Twice KEYS, so the KEYS entries put in fill at most half of each cache.
  builder.attribute_capacity = 2 * KEYS;
  builder.directory_entry_capacity = 2 * KEYS;
  builder.expiry = std::chrono::hours(1);  // nothing expires during the run
  // build returns a wrapper that is dereferenced below; only the first member of the status pair
  // is used.
  auto caches = builder.build(InodeIdV1::ROOT, tamsel_client::filesystem_status::FileSystemStatus::create().first);
  Setup setup;
  for (std::uint64_t k = 0; k < KEYS; ++k) {
    // Zero-padded to six digits: k = 42 gives "file-000042", and the largest k, 99999, still fits
    // in six digits.
    const InodeIdV1 child(FIRST_CHILD + k);
    setup.names.push_back(DirectoryEntryName::from_text(fmt::format("file-{:06}", k)));
    (void)caches->dirent_cache.insert(InodeIdV1::ROOT, setup.names.back(), child, cache::CacheStatus::clean());
    // The attributes name ROOT as parent under the same text as the directory entry, so both
    // caches describe the same link.
    auto attributes = operations::testing::file_attributes(child, {{InodeIdV1::ROOT, fmt::format("file-{:06}", k)}});
    (void)caches->insert_inode(child, std::move(attributes), cache::CacheValidity::clean(std::chrono::hours(1), {}),
                               true, tamsel_client::vfs::InodeType::File, std::nullopt);
  }
  // Nothing is scripted on this service, so the scenarios depend on hits in the caches filled
  // above.
  operations::testing::ScriptedService service;
  // The third argument is nullptr, where new_client_stack passes the transaction scheduler, so
  // this facade has none.
  setup.fs = operations::TamselFileSystem::create(
      *std::move(caches), tamsel_client::service::OwnedTamselServiceClient::create(service), nullptr,
      tamsel_client::delegation::DelegationManager::create(), tamsel_client::leaderless::make_leaderless_flag().first,
      std::make_shared<operations::ClientDirectory>());
  return setup;
}

// Uses the same KEYS inode ids and the same cycling order as the cached scenarios, which keeps the
// ratio printed in the summary like for like.
void baseline_unordered_map_find(benchmark::State& state) {
  std::unordered_map<InodeIdV1, std::uint64_t> map;
  for (std::uint64_t k = 0; k < KEYS; ++k) map.emplace(InodeIdV1(FIRST_CHILD + k), k);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto it = map.find(InodeIdV1(FIRST_CHILD + i));
    // Keeps the compiler from discarding the find, whose result is otherwise unused.
    benchmark::DoNotOptimize(it);
    if (++i == KEYS) i = 0;
  }
  // Items per second then equals operations per second, matching the cached scenarios, which set
  // the same counter.
  state.SetItemsProcessed(state.iterations());
}

asio::awaitable<void> lookups(const Setup& setup, benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto result = co_await setup.fs->lookup_inode(InodeIdV1::ROOT, setup.names[i], std::nullopt);
    // The result is checked for both an error and a not-found answer, because either would mean
    // the lookup did not come from the cache.
    if (!result || !result->is_found()) state.SkipWithError("a cached lookup failed");
    benchmark::DoNotOptimize(result);
    if (++i == KEYS) i = 0;
  }
}

asio::awaitable<void> attribute_loads(const Setup& setup, benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Inode FIRST_CHILD + i is the child of names[i], so this walks the same entries as lookups.
    auto result = co_await setup.fs->get_or_load_attributes(InodeIdV1(FIRST_CHILD + i), std::nullopt);
    if (!result) state.SkipWithError("a cached attribute load failed");
    benchmark::DoNotOptimize(result);
    if (++i == KEYS) i = 0;
  }
}

// Loop is a coroutine function such as lookups or attribute_loads, given as a template argument so
// that one wrapper serves both scenarios.
template <auto Loop>
void in_coroutine(benchmark::State& state) {
  // Built before the state loop starts inside Loop, so filling the caches is not part of the timed
  // region; each run gets fresh caches.
  const Setup setup = cached_directory();
  asio::io_context io;
  // The whole state loop runs inside this one coroutine, so each iteration pays a co_await like a
  // real caller does.
  asio::co_spawn(io, Loop(setup, state), asio::detached);
  // Runs on the benchmark thread and returns once the spawned coroutine has finished, which means
  // after the state loop ends.
  io.run();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("machine", fmt::format("{} hardware threads (shared with other work)",
                                                     std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("caches", fmt::format("{} names in one directory, entries and attributes cached", KEYS));
  // Each benchmark runs five times; ReportAggregatesOnly reports only the aggregate rows, not each
  // repetition.
  constexpr int REPETITIONS = 5;
  benchmark::RegisterBenchmark("baseline/unordered_map_find", baseline_unordered_map_find)
      ->Repetitions(REPETITIONS)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("lookup/cached", in_coroutine<lookups>)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("attributes/cached", in_coroutine<attribute_loads>)
      ->Repetitions(REPETITIONS)
      ->ReportAggregatesOnly(true);

  benchmark::Initialize(&argc, argv);
  // Any argument that benchmark::Initialize did not consume makes the program exit with status 1
  // before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto ns_per_op = [&](const std::string& name) -> double {
    const auto* found = reporter.find(name);
    // Gives 0 when the reporter has no entry for the name, for example when a filter left that
    // benchmark out.
    return found == nullptr ? 0 : found->real_time;
  };
  const double baseline = ns_per_op("baseline/unordered_map_find");
  const double lookup = ns_per_op("lookup/cached");
  const double attributes = ns_per_op("attributes/cached");
  fmt::print("\nSummary (medians of {} repetitions, {} keys):\n", REPETITIONS, KEYS);
  fmt::print("  baseline unordered_map find:   {:.1f} ns\n", baseline);
  // The ratio is guarded against a zero baseline: lookup 120 ns against a 20 ns baseline prints
  // 6.0x, and a missing baseline prints 0.
  fmt::print("  cached lookup_inode:           {:.1f} ns = {:.1f}x baseline\n", lookup,
             baseline > 0 ? lookup / baseline : 0);
  fmt::print("  cached get_or_load_attributes: {:.1f} ns = {:.1f}x baseline\n", attributes,
             baseline > 0 ? attributes / baseline : 0);
  return 0;
}
