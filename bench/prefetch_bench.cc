// Prefetch of a directory tree into cold caches beside the service's read
// operation reading the same bytes one file at a time, measured in the same
// run, against the local file server on loopback (plain TCP).
//
// The tree: DIRECTORIES directories under "tree", each with SMALL_FILES
// files of SMALL_BYTES and one file of LARGE_BYTES (three chunk reads).
// Scenarios, each with the server answering reads at once and again with
// every read answered 1 ms late (a server that is not on this host):
//   baseline/one_by_one  read_inode of every file of the tree through the
//                        service client, one 1 MiB range at a time, the
//                        bytes dropped (no caches, no listings)
//   facade/one_by_one    context: the same ranges through
//                        TamselFileSystem::read into fresh caches, one at a
//                        time (what prefetch does per chunk)
//   prefetch/tree        TamselFileSystem::prefetch_paths({"tree"}) into
//                        fresh caches: path resolution, every listing, every
//                        entry's attributes and every file read whole into
//                        the file-data cache, up to 32 at once
// The summary gives MiB/s of file bytes and each figure's ratio to the
// baseline. On loopback without delay the cost of filling fresh cache pages
// (allocation, page faults, copies) dominates and prefetch cannot beat bare
// reads that keep nothing; with a round trip to wait for, its 32 reads in
// flight should win by a wide margin.
//
// The server and the client share one runtime in this process. Each run of
// the caching scenarios builds new caches and a new facade over the one
// client network, so that every run starts cold while the connection and
// its congestion window stay warm (the warm-up reads open them).
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "bench/loopback_file_server.h"
#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/leaderless/leaderless.h"
#include "client/operations/file_system.h"
#include "client/service/network/client_network.h"
#include "client/service/testing/file_system_model.h"
#include "client/service/testing/local_file_server.h"
#include "common/async/runtime.h"
#include "common/metrics/testing/capturing_recorder.h"

namespace {

using namespace std::chrono_literals;
namespace service = tamsel_client::service;
namespace operations = tamsel_client::operations;
using kelvane_common::types::InodeIdV1;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
constexpr std::size_t DIRECTORIES = 8;
constexpr std::size_t SMALL_FILES = 32;
constexpr std::uint64_t SMALL_BYTES = 128 * KIB;
constexpr std::uint64_t LARGE_BYTES = 2 * MIB + MIB / 2;
constexpr int REPETITIONS = 5;

using tamsel_bench::run;

struct File {
  InodeIdV1 inode;
  std::uint64_t size;
};

struct Environment {
  Environment() : runtime(kelvane_common::async::RuntimeOptions{tamsel_bench::BENCH_RUNTIME_WORKERS, 4}) {
    auto model = std::make_shared<service::testing::FileSystemModel>();
    const auto tree = model->make_directory(1, "tree");
    for (std::size_t d = 0; d < DIRECTORIES; ++d) {
      const auto directory = model->make_directory(tree, fmt::format("d{}", d));
      for (std::size_t f = 0; f < SMALL_FILES; ++f) {
        const std::string contents(SMALL_BYTES, static_cast<char>('a' + f % 26));
        files.push_back({InodeIdV1(model->make_file(directory, fmt::format("f{:02}", f), contents)), SMALL_BYTES});
      }
      files.push_back({InodeIdV1(model->make_file(directory, "large", std::string(LARGE_BYTES, 'L'))), LARGE_BYTES});
    }
    for (const auto& file : files) total_bytes += file.size;

    loopback.emplace(runtime, std::move(model));
  }

  ~Environment() {
    loopback.reset();
    runtime.stop();
  }

  // A facade over new, empty caches and the one client network.
  std::shared_ptr<operations::TamselFileSystem> cold_file_system() {
    return tamsel_bench::new_client_stack(runtime, *loopback, /*with_scheduler=*/false).fs;
  }

  kelvane_common::async::Runtime runtime;
  std::optional<tamsel_bench::LoopbackFileServer> loopback;
  std::vector<File> files;
  std::uint64_t total_bytes = 0;
};

Environment* environment = nullptr;

// Every read of the server answered after `delay` from now on (none: at once).
void set_read_delay(std::chrono::milliseconds delay) {
  auto& server = environment->loopback->server();
  server.clear_faults();
  if (delay.count() > 0) {
    server.add_fault(service::testing::FaultRule::on(kelvane_common::proto::file_protocol::RequestOperation::kReadInode,
                                                     service::testing::Fault::delayed(delay), SIZE_MAX));
  }
}

void record(benchmark::State& state, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetIterationTime(seconds);
  state.counters["MiB_per_s"] = static_cast<double>(environment->total_bytes) / MIB / seconds;
}

asio::awaitable<bool> service_one_by_one(const service::TamselService& service, const std::vector<File>& files) {
  for (const auto& file : files) {
    for (std::uint64_t offset = 0; offset < file.size; offset += MIB) {
      const std::uint64_t length = std::min(MIB, file.size - offset);
      auto data = co_await service.read_inode(file.inode, offset, length, false, std::nullopt);
      if (!data || data->get().size() != length) co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> facade_one_by_one(std::shared_ptr<operations::TamselFileSystem> file_system,
                                        const std::vector<File>& files) {
  for (const auto& file : files) {
    for (std::uint64_t offset = 0; offset < file.size; offset += MIB) {
      const std::uint64_t length = std::min(MIB, file.size - offset);
      auto data = co_await file_system->read(file.inode, kelvane_common::types::FileOffset(offset), length,
                                             tamsel_client::cache::file::PopulationSource::Prefetch, std::nullopt);
      if (!data || data->len() != length) co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> prefetch_tree(std::shared_ptr<operations::TamselFileSystem> file_system) {
  co_await file_system->prefetch_paths({"tree"});
  co_return true;
}

void baseline_bench(benchmark::State& state, std::chrono::milliseconds delay) {
  auto& env = *environment;
  set_read_delay(delay);
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool read = run(env.runtime, service_one_by_one(*env.loopback->client(), env.files));
    record(state, start);
    if (!read) state.SkipWithError("a read failed");
  }
}

void facade_bench(benchmark::State& state, std::chrono::milliseconds delay) {
  auto& env = *environment;
  set_read_delay(delay);
  for (auto _ : state) {
    auto file_system = env.cold_file_system();
    const auto start = Clock::now();
    const bool read = run(env.runtime, facade_one_by_one(file_system, env.files));
    record(state, start);
    if (!read) state.SkipWithError("a read failed");
  }
}

void prefetch_bench(benchmark::State& state, std::chrono::milliseconds delay) {
  auto& env = *environment;
  set_read_delay(delay);
  for (auto _ : state) {
    auto file_system = env.cold_file_system();
    kelvane_common::metrics::testing::ScopedCapture metrics;
    const auto start = Clock::now();
    (void)run(env.runtime, prefetch_tree(file_system));
    record(state, start);
    const auto completed = metrics->find(kelvane_common::metrics::Kind::Counter, "client.prefetch.files_completed");
    const auto fetched = metrics->find(kelvane_common::metrics::Kind::Counter, "client.prefetch.bytes_fetched");
    const auto failed = metrics->find(kelvane_common::metrics::Kind::Counter, "client.prefetch.paths_failed");
    if (!completed || completed->counter != env.files.size() || !fetched || fetched->counter != env.total_bytes ||
        (failed && failed->counter != 0)) {
      state.SkipWithError("the tree was not prefetched whole");
    }
  }
}

constexpr std::chrono::milliseconds DELAYS[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(1)};

std::string scenario(const char* name, std::chrono::milliseconds delay) {
  return fmt::format("{}/delay_ms:{}", name, delay.count());
}

void print_summary(const tamsel_bench::AggregateReporter& reporter) {
  auto figure = [&](const std::string& name) { return reporter.median_and_cv(name, "MiB_per_s"); };
  fmt::print("\nSummary (median of {} runs, MiB/s of file bytes, spread as coefficient of variation):\n", REPETITIONS);
  for (const auto delay : DELAYS) {
    const auto [base, base_cv] = figure(scenario("baseline/one_by_one", delay));
    const auto [facade, facade_cv] = figure(scenario("facade/one_by_one", delay));
    const auto [warm, warm_cv] = figure(scenario("prefetch/tree", delay));
    fmt::print("  server read delay {} ms:\n", delay.count());
    fmt::print("    baseline/one_by_one (service reads): {:8.1f} MiB/s (cv {:.2f})\n", base, base_cv);
    fmt::print("    facade/one_by_one (into the caches): {:8.1f} MiB/s (cv {:.2f}) = {:.2f}x the baseline\n", facade,
               facade_cv, base > 0 ? facade / base : 0.0);
    fmt::print("    prefetch/tree:                       {:8.1f} MiB/s (cv {:.2f}) = {:.2f}x the baseline\n", warm,
               warm_cv, base > 0 ? warm / base : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Environment env;
  environment = &env;
  tamsel_bench::add_machine_context();
  benchmark::AddCustomContext(
      "tree", fmt::format("{} directories x ({} files of {} KiB + 1 of {} KiB) = {} files, {:.1f} MiB", DIRECTORIES,
                          SMALL_FILES, SMALL_BYTES / KIB, LARGE_BYTES / KIB, env.files.size(),
                          static_cast<double>(env.total_bytes) / MIB));
  benchmark::AddCustomContext("client", "plain TCP on loopback, one connection, congestion window up to 64");

  // Opens the connection and lets the congestion window grow.
  if (!run(env.runtime, service_one_by_one(*env.loopback->client(), env.files))) {
    fmt::print(stderr, "prefetch_bench: the warm-up reads failed\n");
    return 1;
  }

  for (const auto delay : DELAYS) {
    auto add = [delay](const char* name, void (*fn)(benchmark::State&, std::chrono::milliseconds)) {
      benchmark::RegisterBenchmark(scenario(name, delay).c_str(), [fn, delay](benchmark::State& s) { fn(s, delay); })
          ->UseManualTime()
          ->Iterations(1)
          ->Repetitions(REPETITIONS)
          ->ReportAggregatesOnly(false)
          ->Unit(benchmark::kMillisecond);
    };
    add("baseline/one_by_one", baseline_bench);
    add("facade/one_by_one", facade_bench);
    add("prefetch/tree", prefetch_bench);
  }

  return tamsel_bench::run_and_summarise(argc, argv, print_summary);
}
