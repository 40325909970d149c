// What a checkout of a file or of a directory costs the caches, against the
// local file server on loopback (plain TCP), beside a bare attribute round
// trip measured in the same run.
//
// The client holds a checkout of "work", a directory of FILES files, and
// has looked every one of them up and loaded its attributes. A write open
// of a file no delegation covers ("other/x") checks that file out; a
// checkout of "other" checks out a directory unrelated to "work".
// Scenarios:
//   baseline/getattr_round_trip  one get_attributes through the service
//                                client, nothing cached (the cost of one
//                                answer the caches would otherwise give;
//                                ROUND_TRIPS in a row per run, averaged)
//   pass/write_open              one pass over "work" (lookup_inode of each
//                                name, then get_or_load_attributes of the
//                                inode it names, IN_FLIGHT at once) answered
//                                by the caches, then open_file of "other/x"
//                                for writing (not timed), then the same pass
//                                again; the aim is the second within 1.2x
//                                the first
//   pass/directory_checkout      the same around a checkout of "other" (not
//                                timed; checked in after the run)
//   write_open                   open_file of "other/x" for writing (its
//                                checkout and the load of its attributes)
//                                with N attribute entries and N directory
//                                entries of unrelated inodes cached, for
//                                each N of FILLS on a client of its own
//                                (the fill and the release are not timed);
//                                the aim is the open at 50000 within 1.5x
//                                the open at 0
//   directory_checkout           the same for a checkout of "other" (the
//                                checkin is not timed)
// The figures of one run are taken one right after the other, so that they
// meet the same load of a shared machine; the summary gives medians over
// the runs, the spread (coefficient of variation) and the median of each
// run's own ratio.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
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
#include "client/transaction/scheduler.h"
#include "common/async/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace service = tamsel_client::service;
namespace operations = tamsel_client::operations;
namespace cache = tamsel_client::cache;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FILES = 2000;
constexpr std::size_t IN_FLIGHT = 64;
constexpr std::uint32_t WRITE = 2;
constexpr int PASS_REPETITIONS = 15;
constexpr int OPEN_REPETITIONS = 31;
constexpr int ROUND_TRIPS = 20;  // one after the other per baseline run
constexpr std::uint64_t FILLS[] = {0, 10000, 50000};
// Unrelated inodes the fills cache, far from the model's own.
constexpr std::uint64_t FILL_FIRST_INODE = 1'000'000'000;
constexpr InodeIdV1 FILL_DIRECTORY{999'999'999};

using tamsel_bench::run;
// One client of the server: its caches, scheduler and facade.
using Client = tamsel_bench::ClientStack;

struct Environment {
  Environment() : runtime(kelvane_common::async::RuntimeOptions{tamsel_bench::BENCH_RUNTIME_WORKERS, 4}) {
    auto model = std::make_shared<service::testing::FileSystemModel>();
    work = InodeIdV1(model->make_directory(1, "work"));
    for (std::size_t i = 0; i < FILES; ++i) names.push_back(DirectoryEntryName(fmt::format("file-{:04}", i)));
    std::vector<std::string> texts;
    for (const auto& name : names) texts.emplace_back(name.bytes());
    (void)model->make_files(work.value(), texts);
    other = InodeIdV1(model->make_directory(1, "other"));
    x = InodeIdV1(model->make_file(other.value(), "x", "x"));
    loopback.emplace(runtime, std::move(model));
  }

  ~Environment() {
    clients.clear();
    loopback.reset();
    runtime.stop();
  }

  // A client with empty caches over the one connection.
  Client& new_client() {
    clients.push_back(std::make_unique<Client>(tamsel_bench::new_client_stack(runtime, *loopback)));
    return *clients.back();
  }

  kelvane_common::async::Runtime runtime;
  std::optional<tamsel_bench::LoopbackFileServer> loopback;
  std::vector<std::unique_ptr<Client>> clients;
  InodeIdV1 work{0};
  InodeIdV1 other{0};
  InodeIdV1 x{0};
  std::vector<DirectoryEntryName> names;
};

Environment* environment = nullptr;
Client* work_client = nullptr;  // holds the checkout of "work"

// Lookups and attribute loads of the names from `next` on, one at a time.
asio::awaitable<bool> pass_worker(std::shared_ptr<operations::TamselFileSystem> fs, InodeIdV1 directory,
                                  const std::vector<DirectoryEntryName>* names, std::atomic<std::size_t>* next) {
  for (std::size_t i = next->fetch_add(1); i < names->size(); i = next->fetch_add(1)) {
    auto found = co_await fs->lookup_inode(directory, (*names)[i], std::nullopt);
    if (!found || !found->attributes()) co_return false;
    const InodeIdV1 inode = found->attributes()->key();
    if (!co_await fs->get_or_load_attributes(inode, std::nullopt)) co_return false;
  }
  co_return true;
}

bool pass(const Client& client) {
  std::atomic<std::size_t> next{0};
  std::vector<std::future<bool>> workers;
  for (std::size_t w = 0; w < IN_FLIGHT; ++w) {
    workers.push_back(asio::co_spawn(environment->runtime.executor(),
                                     pass_worker(client.fs, environment->work, &environment->names, &next),
                                     asio::use_future));
  }
  bool all = true;
  for (auto& worker : workers) all = worker.get() && all;
  return all;
}

// Opens "other/x" for writing; the handle, when it checked the file out.
std::optional<tamsel_client::handles::FileHandle> write_open(const Client& client) {
  auto opened = run(environment->runtime, client.fs->open_file(environment->x, WRITE, std::nullopt));
  if (!opened || !opened->needs_checkin) return std::nullopt;
  return opened->file_handle;
}

bool release(const Client& client, tamsel_client::handles::FileHandle handle) {
  return static_cast<bool>(
      run(environment->runtime, client.fs->release_file(environment->x, handle, std::nullopt)));
}

// What a run grants the client away from "work", and how it gives it back.
enum class Grant : std::uint8_t { WriteOpen, DirectoryCheckout };

// Takes the grant; the undoing of it, or nothing when it failed.
std::optional<std::function<bool()>> take(const Client& client, Grant grant) {
  if (grant == Grant::WriteOpen) {
    const auto handle = write_open(client);
    if (!handle) return std::nullopt;
    return [&client, handle = *handle] { return release(client, handle); };
  }
  if (!run(environment->runtime, client.fs->checkout(environment->other, false, std::nullopt))) return std::nullopt;
  return [&client] {
    return static_cast<bool>(run(environment->runtime, client.fs->checkin(environment->other, std::nullopt)));
  };
}

DirectoryEntryName fill_name(std::uint64_t k) { return DirectoryEntryName(fmt::format("e{}", k)); }

// `count` clean attribute entries and as many clean directory entries of
// inodes nothing else touches, unless the caches still hold them all (a
// fill right before every open would leave the processor's caches cold for
// it).
void fill(const Client& client, std::uint64_t count) {
  const cache::Cache& caches = client.fs->cache();
  if (count == 0) return;
  const bool held = caches.attribute_cache.len() >= count + 1 && caches.dirent_cache.engine().len() >= count &&
                    caches.attribute_cache.get(InodeIdV1(FILL_FIRST_INODE)) &&
                    caches.attribute_cache.get(InodeIdV1(FILL_FIRST_INODE + count - 1)) &&
                    caches.dirent_cache.lookup(FILL_DIRECTORY, fill_name(0)) &&
                    caches.dirent_cache.lookup(FILL_DIRECTORY, fill_name(count - 1));
  if (held) return;
  for (std::uint64_t k = 0; k < count; ++k) {
    const InodeIdV1 inode(FILL_FIRST_INODE + k);
    tamsel_client::vfs::InodeAttributes attributes;
    attributes.inode_id = inode;
    attributes.inode_type = tamsel_client::vfs::InodeType::File;
    attributes.nlink = 1;
    (void)caches.insert_inode(inode, std::move(attributes), cache::CacheValidity::clean(1h, std::nullopt), true,
                              tamsel_client::vfs::InodeType::File, std::nullopt);
    (void)caches.dirent_cache.insert(FILL_DIRECTORY, fill_name(k), inode,
                                     cache::CacheStatus::clean());
  }
}


asio::awaitable<bool> round_trips(const service::TamselService& service, InodeIdV1 inode) {
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    if (!co_await service.get_attributes(inode, std::nullopt)) co_return false;
  }
  co_return true;
}

void baseline_bench(benchmark::State& state) {
  auto& env = *environment;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool answered = run(env.runtime, round_trips(*env.loopback->client(), env.x));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / ROUND_TRIPS;
    state.SetIterationTime(seconds);
    state.counters["ms"] = seconds * 1e3;
    if (!answered) state.SkipWithError("get_attributes failed");
  }
}

// The two passes of one run, one right after the other, so that both meet
// the same load of the machine: the ratio of each run is what the summary
// takes the median of.
void pass_bench(benchmark::State& state, Grant grant) {
  const Client& client = *work_client;
  for (auto _ : state) {
    if (!pass(client)) state.SkipWithError("the warming pass failed");
    auto start = Clock::now();
    bool passed = pass(client);
    const double cached = std::chrono::duration<double>(Clock::now() - start).count();
    const auto undo = take(client, grant);
    if (!undo) state.SkipWithError("the grant failed");
    start = Clock::now();
    passed = pass(client) && passed;
    const double after = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(cached + after);
    state.counters["cached_ms"] = cached * 1e3;
    state.counters["after_ms"] = after * 1e3;
    state.counters["ratio"] = after / cached;
    if (!passed) state.SkipWithError("a pass failed");
    if (undo && !(*undo)()) state.SkipWithError("giving the grant back failed");
  }
}

std::string entries_counter(std::uint64_t entries) { return fmt::format("entries_{}_ms", entries); }
std::string entries_ratio(std::uint64_t entries) { return fmt::format("entries_{}_ratio", entries); }

// One grant at each fill per run, each on its own client, one right after
// the other.
void grant_bench(benchmark::State& state, const std::vector<const Client*>& clients, Grant grant) {
  for (auto _ : state) {
    double total = 0;
    double none = 0;
    for (std::size_t i = 0; i < std::size(FILLS); ++i) {
      fill(*clients[i], FILLS[i]);
      const auto start = Clock::now();
      const auto undo = take(*clients[i], grant);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      total += seconds;
      if (i == 0) none = seconds;
      state.counters[entries_counter(FILLS[i])] = seconds * 1e3;
      state.counters[entries_ratio(FILLS[i])] = seconds / none;
      if (!undo) {
        state.SkipWithError("the grant failed");
      } else if (!(*undo)()) {
        state.SkipWithError("giving the grant back failed");
      }
    }
    state.SetIterationTime(total);
  }
}

void print_summary(const tamsel_bench::AggregateReporter& reporter) {
  auto figure = [&](const std::string& name, const std::string& counter) {
    return reporter.median_and_cv(name, counter);
  };
  const auto [round_trip, round_trip_cv] = figure("baseline/getattr_round_trip", "ms");
  fmt::print("\nSummary (medians of the runs, spread as coefficient of variation; ratios are medians of each "
             "run's own ratio):\n");
  fmt::print("  baseline getattr round trip:              {:8.3f} ms (cv {:.2f})\n", round_trip, round_trip_cv);
  for (const auto& [name, what] : {std::pair{"write_open", "a write open"},
                                   std::pair{"directory_checkout", "a directory checkout"}}) {
    const std::string pass_name = fmt::format("pass/{}", name);
    const auto [cached, cached_cv] = figure(pass_name, "cached_ms");
    const auto [after, after_cv] = figure(pass_name, "after_ms");
    const auto [ratio, ratio_cv] = figure(pass_name, "ratio");
    fmt::print("  pass, cached:                             {:8.3f} ms (cv {:.2f}) = {:.1f} round trips\n", cached,
               cached_cv, round_trip > 0 ? cached / round_trip : 0.0);
    fmt::print("  pass, after {:22}        {:8.3f} ms (cv {:.2f}) = {:.2f}x the cached pass (cv {:.2f}; aim: at "
               "most 1.2x)\n",
               fmt::format("{}:", what), after, after_cv, ratio, ratio_cv);
    for (const std::uint64_t entries : FILLS) {
      const auto [grant, grant_cv] = figure(name, entries_counter(entries));
      const auto [grant_ratio, grant_ratio_cv] = figure(name, entries_ratio(entries));
      fmt::print("  {:21} {:5} entries cached: {:8.3f} ms (cv {:.2f}) = {:.2f}x with none (cv {:.2f}), {:.1f} "
                 "round trips\n",
                 fmt::format("{},", what), entries, grant, grant_cv, grant_ratio, grant_ratio_cv,
                 round_trip > 0 ? grant / round_trip : 0.0);
    }
    // What each cached attribute entry, with its directory entry, adds to
    // the grant: the growth the aim below asks to be none.
    const std::uint64_t most = FILLS[std::size(FILLS) - 1];
    const double at_most = figure(name, entries_counter(most)).first;
    const double at_none = figure(name, entries_counter(0)).first;
    fmt::print("  {:21} cost of each entry cached: {:8.3f} us (an attribute and a directory entry)\n",
               fmt::format("{},", what), (at_most - at_none) * 1e3 / static_cast<double>(most));
    fmt::print("  aim: {} at {} entries within 1.5x with none\n", what, most);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Environment env;
  environment = &env;
  tamsel_bench::add_machine_context();
  benchmark::AddCustomContext("work", fmt::format("{} files, checked out, each looked up and its attributes loaded; "
                                                  "{} calls in flight per pass",
                                                  FILES, IN_FLIGHT));
  benchmark::AddCustomContext("client", "plain TCP on loopback, one connection, congestion window up to 64");

  work_client = &env.new_client();
  if (!run(env.runtime, work_client->fs->checkout(env.work, false, std::nullopt)) || !pass(*work_client)) {
    fmt::print(stderr, "checkout_scope_bench: the checkout of work or the first pass failed\n");
    return 1;
  }
  std::vector<const Client*> open_clients;
  for (std::size_t i = 0; i < std::size(FILLS); ++i) open_clients.push_back(&env.new_client());

  auto add = [](const std::string& name, int repetitions, auto body) {
    benchmark::RegisterBenchmark(name.c_str(), body)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  };
  add("baseline/getattr_round_trip", OPEN_REPETITIONS, baseline_bench);
  for (const auto& named : {std::pair{"write_open", Grant::WriteOpen},
                            std::pair{"directory_checkout", Grant::DirectoryCheckout}}) {
    const std::string name = named.first;
    const Grant grant = named.second;
    add(fmt::format("pass/{}", name), PASS_REPETITIONS, [grant](benchmark::State& s) { pass_bench(s, grant); });
    add(name, OPEN_REPETITIONS,
        [open_clients, grant](benchmark::State& s) { grant_bench(s, open_clients, grant); });
  }

  return tamsel_bench::run_and_summarise(argc, argv, print_summary);
}
