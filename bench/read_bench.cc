// A warm read through the read operation beside memcpy of the same bytes,
// measured in the same run.
//
// Scenarios:
//   warm_read   the read of a 1 MiB range the file-data cache holds whole
//               (attributes cached, 32 pages of 32 KiB): the operation's
//               attribute step, cache read and checks, returning views on
//               the pages without copying and without a request
//   memcpy      baseline: memcpy of 1 MiB between two buffers
// The warm read should cost a small fraction of the copy: its result
// references the cached pages, so its cost does not grow with the bytes.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "bench/memcpy_baseline.h"
#include "client/cache/cache.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/leaderless/leaderless.h"
#include "client/operations/read.h"
#include "client/service/testing/unimplemented_service.h"

namespace {

using namespace std::chrono_literals;
using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;
using tamsel_client::cache::CacheStatus;
using tamsel_client::cache::file::PopulationSource;

constexpr int REPETITIONS = 5;
constexpr std::size_t MIB = 1 << 20;
constexpr InodeIdV1 FILE_ID{7};

std::vector<std::byte> pattern(std::size_t length) {
  std::vector<std::byte> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = std::byte(i * 7 + 1);
  return bytes;
}

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` on `io` to its end.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, as_optional(std::move(task)), [&](std::exception_ptr failure, std::optional<T> value) {
    if (failure) std::rethrow_exception(failure);
    out = std::move(value);
  });
  io.restart();
  io.run();
  if (!out) throw std::runtime_error("task did not complete");
  return std::move(*out);
}

void BM_Memcpy(benchmark::State& state) { tamsel_bench::memcpy_baseline(state, MIB); }

void BM_WarmRead(benchmark::State& state) {
  asio::io_context io;
  auto cache = *tamsel_client::cache::CacheBuilder{}.build(
      InodeIdV1::ROOT, tamsel_client::filesystem_status::FileSystemStatus::create().first);
  // Nothing is asked of the service: a request would fail the run.
  const tamsel_client::service::testing::UnimplementedService service;
  const auto leaderless = tamsel_client::leaderless::make_leaderless_flag().first;

  tamsel_client::vfs::InodeAttributes attributes;
  attributes.inode_id = FILE_ID;
  attributes.size = MIB;
  if (!cache.insert_inode(FILE_ID, attributes, tamsel_client::cache::CacheValidity::never_expires(), true,
                          tamsel_client::vfs::InodeType::File, std::nullopt)) {
    throw std::runtime_error("attributes not cached");
  }
  const auto& data = *cache.file_data_cache;
  auto pages = run(io, data.reserve_dirty(FILE_ID, 0, MIB));
  auto block_map = data.get_or_create_ref(FILE_ID, run(io, data.reserve_metadata(FILE_ID)));
  if (!pages || !block_map) throw std::runtime_error("cache set-up failed");
  const auto bytes = pattern(MIB);
  data.insert(*block_map, std::move(*pages), 0, bytes, MIB, CacheStatus::dirty(tamsel_client::vfs::RequestNonce{1}),
              PopulationSource::UserRequest);

  for (auto _ : state) {
    auto result = run(io, tamsel_client::operations::read::read(cache, service, leaderless, FILE_ID, FileOffset(0),
                                                                MIB, PopulationSource::UserRequest, std::nullopt));
    if (!result || result->len() != MIB) throw std::runtime_error("warm read failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}

BENCHMARK(BM_Memcpy)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_WarmRead)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  std::printf("read_bench: a warm 1 MiB read (32 cached pages, views) through the read operation; "
              "%d repetitions each; baseline memcpy of 1 MiB\n",
              REPETITIONS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto* base = reporter.find("BM_Memcpy");
  const auto* warm = reporter.find("BM_WarmRead");
  if (base == nullptr || warm == nullptr || base->real_time <= 0) return 0;
  std::printf("\n%-10s %14s %14s %8s\n", "scenario", "median (ns)", "memcpy (ns)", "ratio");
  std::printf("%-10s %14.0f %14.0f %7.3fx\n", "warm_read", warm->real_time, base->real_time,
              warm->real_time / base->real_time);
  return 0;
}
