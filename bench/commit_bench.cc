// The commit of flushed file data over loopback against the local file
// server, beside raw loopback stream throughput measured in the same run.
//
// Each commit is what one submission of the transaction executor sends: one
// batch holding one write of 1 MiB, its attachment a chain of 32 snapshots
// of 32 KiB cached pages, checksummed (CRC-64) on the way out. The server
// answers each batch with a CommitResponse.
//
// Scenarios (plain TCP):
//   commit/1         one commit at a time: MiB per second, p50, p99
//   commit/4         four commits in flight (four submission tasks)
//   commit_nocrc/4   the same with checksums switched off: what the CRC costs
// Baselines: raw/stream_mib (1 MiB written on a plain socket, one byte of
// acknowledgement back, one at a time) and raw/crc_mib (the CRC-64 of 1 MiB
// in memory).
// The summary gives the ratio the commit is held to: commit against raw
// stream throughput (aim: at least 0.4), medians and best repetitions.
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_stream.h"
#include "bench/request_workers.h"
#include "client/cache/file/file_data_cache.h"
#include "client/service/network/client_network.h"
#include "client/service/testing/local_file_server.h"
#include "common/async/runtime.h"
#include "common/bytes/cow.h"
#include "common/crc/crc64.h"

namespace {

using namespace std::chrono_literals;
namespace service = tamsel_client::service;
namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::bytes::chain::ChainBuffer;
using kelvane_common::bytes::chain::ChainBufferItem;
using kelvane_common::bytes::cow::CowBuffer;
using kelvane_common::bytes::view::BufferView;
using Clock = std::chrono::steady_clock;
using tamsel_bench::percentile;

// Every commit carries 1 MiB, so COMMITS divided by the elapsed seconds is already MiB per second;
// PAGES_PER_COMMIT is 1048576 / 32768 = 32 pages.
constexpr std::size_t MIB = 1 << 20;
constexpr std::size_t PAGE = 32768;
constexpr std::size_t PAGES_PER_COMMIT = MIB / PAGE;
constexpr std::size_t COMMITS = 400;

// Everything the scenarios share is built once in main and reached through the global pointer
// below; members are initialised in declaration order, so runtime exists before the body uses its
// executor.
struct Environment {
  Environment() : runtime(kelvane_common::async::RuntimeOptions{4, 4}), data_cache(1024, 30s) {
    service::testing::LocalFileServerOptions server_options;
    server_options.record_requests = false;
    server = std::make_unique<service::testing::LocalFileServer>(runtime.executor(), std::move(server_options));
    // The responder answers every commit with a journal nonce of epoch 1; fetch_add returns the
    // old value, so the first reply gets nonce 1, the next 2, and the atomic counter keeps
    // concurrent replies from both clients distinct.
    server->set_responder(fp::RequestOperation::REQUEST_DATA_NOT_SET, [this](const fp::RequestOperation&) {
      service::testing::Reply reply;
      auto* nonce = reply.response.mutable_commit_response()->mutable_journal_nonce();
      nonce->set_epoch(1);
      nonce->set_nonce(journal.fetch_add(1) + 1);
      return reply;
    });
    // The two clients differ only in crc_disabled: the pass with crc true fills client and the
    // pass with false fills client_without_crc, so commit/4 against commit_nocrc/4 isolates the
    // checksum cost.
    for (bool crc : {true, false}) {
      service::network::ClientNetworkOptions options;
      options.file_system_id = kelvane_common::types::FileSystemId(0xff);
      options.client_version = 806;
      options.hostname = "bench-host";
      options.attachment_buffers = 8;
      options.endpoint_source = server->endpoint(0);
      options.executor = runtime.executor();
      options.crc_disabled = !crc;
      (crc ? client : client_without_crc).emplace(service::network::get_client_network(std::move(options)));
    }
    // The fixed seed gives the same page contents on every run; each page holds 32768 random bytes
    // written over a CowBuffer of the same size.
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < PAGES_PER_COMMIT; ++i) {
      std::vector<std::byte> bytes(PAGE);
      for (auto& byte : bytes) byte = static_cast<std::byte>(random());
      pages.emplace_back(PAGE).write_over(0, bytes);
    }
    raw.emplace(runtime.executor(), MIB, 1);
  }

  // Teardown runs in reverse of dependency: clients first, then the server and the raw peer, and
  // the runtime last because every other part runs on its executor.
  ~Environment() {
    for (auto* one : {&client, &client_without_crc}) {
      // The background-task handle is taken before the client is reset, so the loop below can
      // still wait for those tasks after the client is gone.
      auto tasks = (*one)->background_tasks();
      (*one)->close();
      one->reset();
      while (tasks->running() > 0) std::this_thread::sleep_for(1ms);
    }
    server->stop();
    raw->stop();
    (void)server->wait_until_idle();
    server.reset();
    runtime.stop();
  }

  // One batch of one 1 MiB write, as a flush hands it over: snapshots of
  // the file's cached pages.
  std::vector<service::UnconditionalTransactionBatch> one_mib_batch() {
    // Page i lands at chain offset i * PAGE (page 3 at 98304), so the 32 snapshot views cover
    // offsets 0 up to MIB with no gap or overlap.
    ChainBuffer chain;
    for (std::size_t i = 0; i < PAGES_PER_COMMIT; ++i) {
      chain.apply_over_internal(i * PAGE, ChainBufferItem::user_data(BufferView::of(pages[i].snapshot(), 0, PAGE)));
    }
    // Every commit targets inode 2 at offset 0 with MIB bytes, and the batch is built afresh per
    // commit because the chain is moved into it.
    const kelvane_common::types::InodeIdV1 inode(2);
    service::UnconditionalData data{*data_cache.get_or_create_ref(inode),
                                    tamsel_client::vfs::RequestNonce{1},
                                    std::nullopt,
                                    {inode, kelvane_common::types::FileOffset(0), MIB, 0, MIB},
                                    std::move(chain)};
    // Exactly one batch with one transaction, which is why the sender below counts a commit as
    // good only when it gets exactly one nonce back.
    std::vector<service::UnconditionalTransactionBatch> batches(1);
    batches[0].transactions.emplace_back(std::move(data));
    return batches;
  }

  kelvane_common::async::Runtime runtime;
  tamsel_client::cache::file::FileDataCache data_cache;
  std::atomic<std::uint64_t> journal{0};
  std::unique_ptr<service::testing::LocalFileServer> server;
  std::optional<service::network::ProtocolClientNetwork> client;
  std::optional<service::network::ProtocolClientNetwork> client_without_crc;
  std::vector<CowBuffer> pages;
  std::optional<tamsel_bench::RawStreamPeer> raw;
};

// Set in main before any benchmark runs; the scenario functions dereference it without checking.
Environment* environment = nullptr;

// The mutex guards writes to rates; rate_of reads without it, which relies on print_summary
// running only after all benchmarks have finished.
std::mutex results_mutex;
std::map<std::string, std::vector<double>> rates;  // MiB per second, one per repetition

void record_rate(const std::string& name, double rate) {
  std::lock_guard lock(results_mutex);
  rates[name].push_back(rate);
}

// The median and the best repetition of `name`.
std::pair<double, double> rate_of(const std::string& name) {
  auto found = rates.find(name);
  if (found == rates.end() || found->second.empty()) return {0, 0};
  auto runs = found->second;
  std::sort(runs.begin(), runs.end());
  return {runs[runs.size() / 2], runs.back()};
}

// Runs total commits with at most in_flight outstanding through the shared helper, which sets
// failed when a send reports false and returns the per-commit latencies used for the percentiles.
std::vector<double> run_commits(const service::network::ProtocolClientNetwork& client, std::size_t total,
                                std::size_t in_flight, bool& failed) {
  // The lambda holds the client by reference; that is sound because run_in_flight finishes before
  // run_commits returns.
  auto send = [&client]() -> asio::awaitable<bool> {
    auto batches = environment->one_mib_batch();
    auto nonces = co_await client.commit_unconditional(batches, 1);
    co_return nonces.has_value() && nonces->size() == 1;
  };
  return tamsel_bench::run_in_flight(environment->runtime.executor(), total, in_flight, send, failed);
}

// The warm-up of 50 commits is untimed, but it shares failed with the timed runs, so a failure
// during warm-up also marks the measured iteration as an error.
void commit_bench(benchmark::State& state, const std::string& name, bool crc, std::size_t in_flight) {
  const auto& client = *(crc ? environment->client : environment->client_without_crc);
  bool failed = false;
  run_commits(client, 50, in_flight, failed);  // connects, grows the window
  for (auto _ : state) {
    auto start = Clock::now();
    auto latencies = run_commits(client, COMMITS, in_flight, failed);
    // Manual time is the wall clock for all 400 commits: 400 commits in 0.8 s gives 500 MiB per
    // second.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    // The iteration is flagged, but the counters and the recorded rate below are still written.
    if (failed) state.SkipWithError("a commit failed");
    const double rate = static_cast<double>(COMMITS) / seconds;
    state.counters["MiB_per_s"] = rate;
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    record_rate(name, rate);
  }
}

void raw_stream(benchmark::State& state, const std::string& name) {
  for (auto _ : state) {
    const double seconds = environment->raw->seconds_for(COMMITS);
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = static_cast<double>(COMMITS) / seconds;
    record_rate(name, static_cast<double>(COMMITS) / seconds);
  }
}

// Each CRC call starts from the previous result, so the 400 calls form one dependent chain, and
// DoNotOptimize keeps that chain from being discarded.
void raw_crc(benchmark::State& state, const std::string& name) {
  std::vector<std::uint8_t> bytes(MIB, 0x5a);
  std::uint64_t crc = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < COMMITS; ++i) crc = kelvane_common::crc::crc64_ecma_refl_with_init(crc, bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(crc);
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = static_cast<double>(COMMITS) / seconds;
    record_rate(name, static_cast<double>(COMMITS) / seconds);
  }
}

// Ratios compare median to median and best to best against the raw loopback stream, in the same
// MiB-per-second units.
void print_summary() {
  fmt::print("\nSummary (MiB per second: median of the repetitions, best in brackets):\n");
  const auto [stream, stream_best] = rate_of("raw/stream_mib");
  const auto [crc, crc_best] = rate_of("raw/crc_mib");
  fmt::print("  raw loopback TCP stream (1 MiB + 1-byte ack): {:.0f} ({:.0f}); CRC-64 in memory: {:.0f} ({:.0f})\n",
             stream, stream_best, crc, crc_best);
  for (const char* scenario : {"tcp/commit/1", "tcp/commit/4", "tcp/commit_nocrc/4"}) {
    const auto [rate, best] = rate_of(scenario);
    fmt::print("  {}: {:.0f} ({:.0f}) = {:.2f} of raw stream ({:.2f} best to best; aim >= 0.4)\n", scenario, rate,
               best, rate / stream, best / stream_best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Lives on main's stack, so it outlives every benchmark run and is torn down only when main
  // returns.
  Environment env;
  environment = &env;
  benchmark::AddCustomContext("machine", fmt::format("{} hardware threads; runtime of 4 workers shared by the client "
                                                     "network and the local file server",
                                                     std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("commits", fmt::format("{} per run, each one batch of one 1 MiB write (32 page "
                                                     "snapshots of 32 KiB) through commit_unconditional",
                                                     COMMITS));
  benchmark::AddCustomContext("client", "1 connection, request window 64, congestion window 1..64");

  // The name is captured and passed back in as the key for record_rate. Manual time with one
  // iteration makes each repetition exactly one timed run of COMMITS, so each scenario records 5
  // rates.
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), [name, fn](benchmark::State& s) { fn(s, name); })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
  };
  add("raw/stream_mib", [](benchmark::State& s, const std::string& n) { raw_stream(s, n); });
  add("raw/crc_mib", [](benchmark::State& s, const std::string& n) { raw_crc(s, n); });
  add("tcp/commit/1", [](benchmark::State& s, const std::string& n) { commit_bench(s, n, true, 1); });
  add("tcp/commit/4", [](benchmark::State& s, const std::string& n) { commit_bench(s, n, true, 4); });
  add("tcp/commit_nocrc/4", [](benchmark::State& s, const std::string& n) { commit_bench(s, n, false, 4); });

  // Registration comes before Initialize so that command-line filters apply to these benchmarks; a
  // scenario that is filtered out records no rates.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Printed only after RunSpecifiedBenchmarks has returned, so every repetition's rate is already
  // in the map.
  print_summary();
  benchmark::Shutdown();
  return 0;
}
