// Throughput of the CRC-64 of write data (ISA-L and the table reference)
// beside memcpy of the same buffers, measured in the same run.
//
// Each scenario runs several repetitions; the summary at the end shows the
// median rate with its spread (stddev as a percentage of the mean) and the
// ratio of each CRC routine to memcpy. The summary counts GB as 10^9 bytes;
// the per-run table above it, printed by the benchmark library, uses 2^30.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "bench/memcpy_baseline.h"
#include "common/crc/crc64.h"

namespace {

using kelvane_common::crc::crc64_ecma_refl_table;
using kelvane_common::crc::crc64_ecma_refl_with_init;

constexpr int REPETITIONS = 5;
const std::vector<std::int64_t> SIZES = {4 << 10, 32 << 10, 1 << 20};

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::vector<std::uint8_t> data(n);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

void BM_Memcpy(benchmark::State& state) {
  tamsel_bench::memcpy_baseline(state, static_cast<std::size_t>(state.range(0)));
}

void BM_Crc64Isal(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc64_ecma_refl_with_init(0, std::span<const std::uint8_t>(data)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Crc64Table(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc64_ecma_refl_table(0, std::span<const std::uint8_t>(data)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Prints as usual and keeps the median and spread of each scenario's rate.
// Bytes per second of one aggregate (0 when absent).
double value(const std::map<std::string, double>& counters) {
  auto it = counters.find("bytes_per_second");
  return it == counters.end() ? 0.0 : it->second;
}

std::string gbps(const tamsel_bench::Aggregates* a) {
  if (a == nullptr) return "-";
  const double mean = value(a->mean);
  const double spread = mean > 0 ? 100.0 * value(a->stddev) / mean : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%7.2f GB/s +-%4.1f%%", value(a->median) / 1e9, spread);
  return text;
}

}  // namespace

BENCHMARK(BM_Memcpy)->ArgsProduct({SIZES})->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_Crc64Isal)->ArgsProduct({SIZES})->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_Crc64Table)->ArgsProduct({SIZES})->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  std::printf("crc_bench: CRC-64/ECMA-182 reflected over random data; sizes 4 KiB, 32 KiB, 1 MiB; "
              "%d repetitions each; baseline memcpy of the same buffer\n",
              REPETITIONS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-8s  %-22s  %-22s %-8s  %-22s %-8s\n", "size", "memcpy (median)", "isa-l (median)",
              "/memcpy", "table (median)", "/memcpy");
  for (std::int64_t size : SIZES) {
    const std::string key = std::to_string(size);
    const auto* memcpy_rate = reporter.find("BM_Memcpy", key);
    const auto* isal = reporter.find("BM_Crc64Isal", key);
    const auto* table = reporter.find("BM_Crc64Table", key);
    if (memcpy_rate == nullptr || value(memcpy_rate->median) <= 0) continue;  // filtered out
    const double base = value(memcpy_rate->median);
    std::printf("%-8s  %-22s  %-22s %7.3fx  %-22s %7.3fx\n", key.c_str(), gbps(memcpy_rate).c_str(),
                gbps(isal).c_str(), isal ? value(isal->median) / base : 0.0, gbps(table).c_str(),
                table ? value(table->median) / base : 0.0);
  }
  return 0;
}
