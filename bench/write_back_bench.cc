// The write-back path end to end: dirty file data in the caches, then one
// sync that commits it over loopback to the local file server (its
// in-memory file system applies every write), beside the raw loopback
// stream in the same run.
//
// Scenarios:
//   sync_64mib_16_files  64 MiB dirty over 16 files (4 MiB each), queued as
//                        one write per file; the time of the sync: the
//                        executor's flush batches, the commits with their
//                        CRC, the server applying them, the caches marked
//                        clean (aim: at least 0.4x the raw stream)
//   raw/stream_mib       baseline: 1 MiB written on a plain socket, one byte
//                        of acknowledgement back, one round at a time
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_file_server.h"
#include "bench/raw_stream.h"
#include "client/cache/cache.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/service/network/client_network.h"
#include "client/service/testing/file_system_model.h"
#include "client/service/testing/local_file_server.h"
#include "client/transaction/scheduler.h"
#include "common/async/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace service = tamsel_client::service;
using kelvane_common::types::InodeIdV1;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MIB = 1 << 20;
constexpr std::size_t FILES = 16;
constexpr std::size_t FILE_BYTES = 4 * MIB;
constexpr std::size_t RAW_ROUNDS = 256;
constexpr int REPETITIONS = 5;

using tamsel_bench::run;

struct Environment {
  Environment() : runtime(kelvane_common::async::RuntimeOptions{4, 4}) {
    model = std::make_shared<service::testing::FileSystemModel>();
    for (std::size_t i = 0; i < FILES; ++i) files.push_back(InodeIdV1(model->make_file(1, fmt::format("f{}", i))));
    loopback.emplace(runtime, model);

    auto [status, failures] = tamsel_client::filesystem_status::FileSystemStatus::create();
    tamsel_client::cache::CacheBuilder builder;
    cache.emplace(*builder.build(InodeIdV1(1), status));
    // The commits need this client's delegation on the files: the root's.
    if (!run(runtime, loopback->client()->checkout(InodeIdV1(1), false, std::nullopt))) {
      throw std::runtime_error("checkout of the root failed");
    }
    scheduler = tamsel_client::transaction::TransactionScheduler::create(
        runtime.executor(), *cache, loopback->clone_client(), status, 2, tamsel_bench::BENCH_FILE_SYSTEM);
    raw.emplace(runtime.executor(), MIB, 1);
    bytes.resize(FILE_BYTES);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 13 + 5);
  }

  ~Environment() {
    scheduler.reset();
    raw->stop();
    loopback.reset();
    runtime.stop();
  }

  // Makes 4 MiB of every file dirty and queues one write per file.
  void dirty_every_file() {
    for (const auto& inode : files) {
      auto ref = *cache->file_data_cache->get_or_create_ref(inode);
      auto reservations = run(runtime, cache->file_data_cache->reserve_dirty(inode, 0, FILE_BYTES));
      if (!reservations) throw std::runtime_error("reservation failed");
      const tamsel_client::vfs::RequestNonce nonce{++next_nonce};
      cache->file_data_cache->insert(ref, std::move(*reservations), 0, bytes, FILE_BYTES,
                                     tamsel_client::cache::CacheStatus::dirty(nonce),
                                     tamsel_client::cache::file::PopulationSource::DirtyWrite);
      auto queued = scheduler->queue_transaction(
          tamsel_client::operations::FileSystemTransaction(
              nonce, tamsel_client::operations::write::WriteFileData{inode, FILE_BYTES}),
          std::move(ref));
      if (!queued) throw std::runtime_error("queueing failed: " + queued.error().debug_text());
    }
  }

  kelvane_common::async::Runtime runtime;
  std::shared_ptr<service::testing::FileSystemModel> model;
  std::vector<InodeIdV1> files;
  std::optional<tamsel_bench::LoopbackFileServer> loopback;
  std::optional<tamsel_client::cache::Cache> cache;
  std::shared_ptr<tamsel_client::transaction::TransactionScheduler> scheduler;
  std::optional<tamsel_bench::RawStreamPeer> raw;
  std::vector<std::byte> bytes;
  std::uint64_t next_nonce = 0;
};

Environment* environment = nullptr;
std::map<std::string, std::vector<double>> rates;  // MiB per second, one per repetition

void BM_Sync64MiB(benchmark::State& state) {
  for (auto _ : state) {
    environment->dirty_every_file();
    const auto start = Clock::now();
    auto synced = run(environment->runtime, environment->scheduler->sync(std::nullopt, false));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!synced) {
      state.SkipWithError(("sync failed: " + synced.error().debug_text()).c_str());
      return;
    }
    const auto written = environment->model->inode(environment->files.back().value());
    if (!written || written->attributes.size() != FILE_BYTES) state.SkipWithError("the server does not hold the data");
    rates["sync_64mib_16_files"].push_back(static_cast<double>(FILES * FILE_BYTES) / MIB / seconds);
  }
}

void BM_RawStream(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = environment->raw->seconds_for(RAW_ROUNDS);
    state.SetIterationTime(seconds);
    rates["raw/stream_mib"].push_back(static_cast<double>(RAW_ROUNDS) / seconds);
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

BENCHMARK(BM_RawStream)->Name("raw/stream_mib")->UseManualTime()->Iterations(1)->Repetitions(REPETITIONS);
BENCHMARK(BM_Sync64MiB)->Name("sync_64mib_16_files")->UseManualTime()->Iterations(1)->Repetitions(REPETITIONS);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Environment env;
  environment = &env;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double raw = median(rates["raw/stream_mib"]);
  const double sync = median(rates["sync_64mib_16_files"]);
  std::printf("\nwrite-back, median of %d repetitions (MiB/s)\n", REPETITIONS);
  std::printf("  raw loopback TCP stream (1 MiB + 1-byte ack): %.0f\n", raw);
  std::printf("  sync of 64 MiB over 16 files: %.0f = %.2f of raw stream (aim >= 0.4)\n", sync,
              raw > 0 ? sync / raw : 0.0);
  environment = nullptr;
  return 0;
}
