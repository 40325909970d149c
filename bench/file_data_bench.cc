// The file-data cache's data path beside memcpy of the same bytes, measured
// in the same run.
//
// Scenarios (1 MiB = 32 pages of 32 KiB):
//   read          a read of 1 MiB fully cached (views on 32 pages), the views
//                 copied out into a buffer (aim: at least 0.7x memcpy's rate)
//   dirty_insert  reservations and a dirty insert of 1 MiB into fresh pages
//                 (aim: within 1.5x memcpy's time)
//   cow_write     a dirty write of 1 MiB over pages a live flush snapshot
//                 holds, so every page is copied first (aim: within 2.5x)
//   flush_batch   take_flush_batch of 1 MiB of contiguous dirty pages, which
//                 copies nothing (aim: under 0.25x memcpy's time)
//   append        4 KiB appends up to 16 MiB: the cost per append of the last
//                 MiB against the first (aim: at most 1.2x)
// Baseline: memcpy of 1 MiB between two buffers.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "bench/memcpy_baseline.h"
#include "client/cache/file/file_data_cache.h"

namespace {

using namespace std::chrono_literals;
using tamsel_client::cache::CacheStatus;
using tamsel_client::cache::file::DataRef;
using tamsel_client::cache::file::DataReservation;
using tamsel_client::cache::file::FileDataCache;
using tamsel_client::cache::file::PopulationSource;
using tamsel_client::vfs::RequestNonce;
using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;
using Clock = std::chrono::steady_clock;

constexpr int REPETITIONS = 5;
constexpr std::size_t MIB = 1 << 20;
constexpr std::size_t APPEND = 4096;
constexpr std::size_t APPEND_TOTAL = 16 * MIB;

std::vector<std::byte> pattern(std::size_t length) {
  std::vector<std::byte> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = std::byte(i * 7 + 1);
  return bytes;
}

std::vector<DataReservation> reserve(const FileDataCache& cache, InodeIdV1 inode, std::uint64_t offset,
                                     std::uint64_t length) {
  asio::io_context io;
  std::optional<std::vector<DataReservation>> out;
  asio::co_spawn(io, cache.reserve_dirty(inode, offset, length), [&](std::exception_ptr e, auto result) {
    if (e || !result) throw std::runtime_error("reservation failed");
    out = std::move(*result);
  });
  io.run();
  if (!out) throw std::runtime_error("reservation did not complete");
  return std::move(*out);
}

void dirty_write(const FileDataCache& cache, const DataRef& file, std::uint64_t offset,
                 const std::vector<std::byte>& bytes, std::uint64_t nonce) {
  auto reservations = reserve(cache, file.key().inode_id, offset, bytes.size());
  const std::uint64_t size =
      std::max(file.read()->metadata()->current_file_size.value_or(0), offset + bytes.size());
  cache.insert(file, std::move(reservations), offset, bytes, size, CacheStatus::dirty(RequestNonce{nonce}),
               PopulationSource::DirtyWrite);
}

// Flushes the whole file without sending anything, so its pages become
// clean and evictable.
void flush_clean(const FileDataCache& cache, const DataRef& file) {
  const auto info = cache.snapshot_for_flush(file);
  if (!info) return;
  FileOffset start(0);
  std::vector<std::pair<FileOffset, FileOffset>> ranges;
  while (auto batch = cache.take_flush_batch(file, start, 254)) {
    ranges.emplace_back(start, batch->next_offset);
    start = batch->next_offset;
  }
  for (const auto& [from, to] : ranges) cache.mark_flush_range_clean(file, info->nonce, from, to);
}

void BM_Memcpy(benchmark::State& state) { tamsel_bench::memcpy_baseline(state, MIB); }

void BM_ReadCached(benchmark::State& state) {
  FileDataCache cache(12800, 3600s);
  const DataRef file = *cache.get_or_create_ref(InodeIdV1(7));
  dirty_write(cache, file, 0, pattern(MIB), 1);
  std::vector<std::byte> destination(MIB);
  for (auto _ : state) {
    auto [chain, size] = cache.read(file, 0, MIB);
    chain.write_into_buffer(destination);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}

void BM_DirtyInsertFresh(benchmark::State& state) {
  FileDataCache cache(12800, 3600s);
  const auto bytes = pattern(MIB);
  std::uint64_t inode = 100;
  std::uint64_t nonce = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // A new file each time, in a shard with room: the pages are fresh.
    const DataRef file = *cache.get_or_create_ref(InodeIdV1(++inode));
    state.ResumeTiming();
    dirty_write(cache, file, 0, bytes, nonce++);
    state.PauseTiming();
    flush_clean(cache, file);
    (void)cache.invalidate_evictable();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}

void BM_CowWrite(benchmark::State& state) {
  FileDataCache cache(12800, 3600s);
  const DataRef file = *cache.get_or_create_ref(InodeIdV1(9));
  const auto bytes = pattern(MIB);
  std::uint64_t nonce = 1;
  dirty_write(cache, file, 0, bytes, nonce++);
  for (auto _ : state) {
    state.PauseTiming();
    // A live flush snapshot holds every page: the write copies each first.
    flush_clean(cache, file);
    dirty_write(cache, file, 0, bytes, nonce++);
    const auto info = cache.snapshot_for_flush(file);
    auto batch = cache.take_flush_batch(file, FileOffset(0), 254);
    state.ResumeTiming();
    dirty_write(cache, file, 0, bytes, nonce++);
    state.PauseTiming();
    cache.mark_flush_range_clean(file, info->nonce, FileOffset(0), batch->next_offset);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}

void BM_TakeFlushBatch(benchmark::State& state) {
  FileDataCache cache(12800, 3600s);
  const DataRef file = *cache.get_or_create_ref(InodeIdV1(11));
  const auto bytes = pattern(MIB);
  std::uint64_t nonce = 1;
  for (auto _ : state) {
    state.PauseTiming();
    dirty_write(cache, file, 0, bytes, nonce++);
    const auto info = cache.snapshot_for_flush(file);
    state.ResumeTiming();
    auto batch = cache.take_flush_batch(file, FileOffset(0), 254);
    benchmark::DoNotOptimize(batch);
    state.PauseTiming();
    cache.mark_flush_range_clean(file, info->nonce, FileOffset(0), batch->next_offset);
    batch.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}

// One iteration appends 16 MiB in 4 KiB writes to a new file; the counters
// give the nanoseconds per append over the first and the last MiB.
void BM_Append(benchmark::State& state) {
  FileDataCache cache(12800, 3600s);
  const auto bytes = pattern(APPEND);
  std::uint64_t inode = 1000;
  double first_total = 0;
  double last_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Inode ids of one shard would share its 800 slots; 16 MiB needs 512.
    const DataRef file = *cache.get_or_create_ref(InodeIdV1(++inode));
    state.ResumeTiming();
    std::uint64_t nonce = 1;
    Clock::time_point mark = Clock::now();
    for (std::size_t offset = 0; offset < APPEND_TOTAL; offset += APPEND) {
      dirty_write(cache, file, offset, bytes, nonce++);
      if ((offset + APPEND) % MIB == 0) {
        const Clock::time_point now = Clock::now();
        const double per_append = std::chrono::duration<double, std::nano>(now - mark).count() / (MIB / APPEND);
        if (offset + APPEND == MIB) first_total += per_append;
        if (offset + APPEND == APPEND_TOTAL) last_total += per_append;
        mark = now;
      }
    }
    state.PauseTiming();
    flush_clean(cache, file);
    (void)cache.invalidate_evictable();
    state.ResumeTiming();
  }
  state.counters["first_mib_ns_per_append"] = first_total / static_cast<double>(state.iterations());
  state.counters["last_mib_ns_per_append"] = last_total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Memcpy)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadCached)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirtyInsertFresh)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_CowWrite)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_TakeFlushBatch)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_Append)->Iterations(3)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  std::printf("file_data_bench: file-data cache data path, 1 MiB = 32 pages of 32 KiB; 16 MiB of 4 KiB appends; "
              "%d repetitions each; baseline memcpy of 1 MiB\n",
              REPETITIONS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto* memcpy_run = reporter.find("BM_Memcpy");
  if (memcpy_run == nullptr || memcpy_run->real_time <= 0) return 0;
  const double base = memcpy_run->real_time;
  const double base_cpu = reporter.cpu_time("BM_Memcpy");
  std::printf("\n%-14s %12s %12s %8s %12s %12s %8s  %s\n", "scenario", "wall (ns)", "memcpy", "ratio", "cpu (ns)",
              "memcpy cpu", "ratio", "aim (time ratio)");
  struct Row {
    const char* name;
    const char* function;
    const char* aim;
  } rows[] = {
      {"read", "BM_ReadCached", "<= 1.43 (rate >= 0.7x)"},
      {"dirty_insert", "BM_DirtyInsertFresh", "<= 1.5"},
      {"cow_write", "BM_CowWrite", "<= 2.5"},
      {"flush_batch", "BM_TakeFlushBatch", "<= 0.25"},
  };
  for (const Row& row : rows) {
    const auto* run = reporter.find(row.function);
    if (run == nullptr) continue;
    const double cpu = reporter.cpu_time(row.function);
    std::printf("%-14s %12.0f %12.0f %7.3fx %12.0f %12.0f %7.3fx  %s\n", row.name, run->real_time, base,
                run->real_time / base, cpu, base_cpu, base_cpu > 0 ? cpu / base_cpu : 0.0, row.aim);
  }
  if (const auto* append = reporter.find("BM_Append")) {
    const double first = append->median.at("first_mib_ns_per_append");
    const double last = append->median.at("last_mib_ns_per_append");
    std::printf("%-14s %14.0f %14.0f %9.3fx  %s\n", "append", last, first, last / first,
                "last MiB per append / first MiB <= 1.2");
  }
  return 0;
}
