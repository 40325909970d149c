// The transaction executor beside the work it cannot avoid, measured in the
// same run.
//
// Scenarios:
//   execute_attributes  `execute` over 2000 attribute-only pending
//                       transactions against a service that acknowledges at
//                       once: building the batches, the submission task,
//                       and marking the attributes clean
//                       (aim: within 3x the encoding below)
//   encode_attributes   baseline: the same 2000 commands turned into their
//                       wire form and serialized, nothing else
//   build_flush_8mib    `execute` over one write of 8 MiB dirty in one file,
//                       timed until the last submission reached the service
//                       (answered later): the flush batches built from page
//                       snapshots (aim: under 0.25x memcpy's time: nothing
//                       is copied)
//   execute_flush_8mib  the same to its end, with every range marked clean
//                       (no aim; shown beside the same baseline)
//   memcpy_8mib         baseline: memcpy of 8 MiB between two buffers
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "client/cache/cache.h"
#include "client/service/testing/unimplemented_service.h"
#include "client/transaction/executor.h"

namespace {

using kelvane_common::types::InodeIdV1;
using tamsel_client::cache::Cache;
using tamsel_client::cache::CacheValidity;
using tamsel_client::operations::FileSystemTransaction;
using tamsel_client::transaction::PendingCommands;
using tamsel_client::transaction::TransactionExecutor;
using Clock = std::chrono::steady_clock;

constexpr int REPETITIONS = 5;
constexpr std::size_t TRANSACTIONS = 2000;
constexpr std::size_t FLUSH_BYTES = 8 << 20;
constexpr std::size_t PAGE = 32768;

// Acknowledges every commit at once, with one journal nonce per batch.
// With `last_call`, it notes when the latest commit arrived and answers
// after one trip through the executor, so that the cleaning of every
// submission follows the building of all of them.
class AcknowledgingService : public tamsel_client::service::testing::UnimplementedService {
 public:
  explicit AcknowledgingService(std::shared_ptr<Clock::time_point> last_call = nullptr)
      : last_call_(std::move(last_call)) {}
  [[nodiscard]] std::unique_ptr<tamsel_client::service::TamselService> clone_box() const override {
    return std::make_unique<AcknowledgingService>(*this);
  }
  tamsel_client::service::ServiceResult<std::vector<tamsel_client::vfs::JournalNonce>> commit_unconditional(
      std::vector<tamsel_client::service::UnconditionalTransactionBatch>& batches, std::uint64_t) const override {
    if (last_call_) {
      *last_call_ = Clock::now();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    std::vector<tamsel_client::vfs::JournalNonce> nonces(batches.size(), tamsel_client::vfs::JournalNonce{1, 1});
    co_return nonces;
  }

 private:
  std::shared_ptr<Clock::time_point> last_call_;
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

struct Setup {
  Setup() : status(tamsel_client::filesystem_status::FileSystemStatus::create()) {
    tamsel_client::cache::CacheBuilder builder;
    builder.file_data_capacity = 16 * 1024;
    cache.emplace(*builder.build(InodeIdV1{1}, status.first));
  }

  [[nodiscard]] TransactionExecutor executor(std::shared_ptr<Clock::time_point> last_call = nullptr) const {
    return {tamsel_client::service::OwnedTamselServiceClient::create(AcknowledgingService(std::move(last_call))),
            status.first, std::make_shared<std::atomic<std::uint64_t>>(0), *cache};
  }

  FileSystemTransaction setattr(InodeIdV1 inode) const {
    tamsel_client::vfs::InodeAttributes attributes;
    attributes.inode_id = inode;
    attributes.size = 10;
    auto ref = cache->insert_inode(inode, attributes, CacheValidity::dirty({1}), false,
                                   tamsel_client::vfs::InodeType::File, std::nullopt);
    if (!ref) throw std::runtime_error("attribute cache refused an insert");
    FileSystemTransaction tx = FileSystemTransaction::empty({1});
    tx.add_attributes(std::move(*ref), attributes);
    return tx;
  }

  std::pair<tamsel_client::filesystem_status::FileSystemStatus, tamsel_client::filesystem_status::FailureReceiver>
      status;
  std::optional<Cache> cache;
  asio::io_context io;
};

void BM_ExecuteAttributes(benchmark::State& state) {
  Setup setup;
  auto executor = setup.executor();
  for (auto _ : state) {
    std::vector<PendingCommands> batch;
    batch.reserve(TRANSACTIONS);
    for (std::size_t i = 0; i < TRANSACTIONS; ++i) {
      batch.push_back(PendingCommands::initialize(setup.setattr(InodeIdV1{100 + i}), std::nullopt));
    }
    const auto start = Clock::now();
    auto result = run(setup.io, executor.execute(std::move(batch), 1));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!result) throw std::runtime_error("execute failed");
    (void)setup.cache->invalidate();
  }
}

void BM_EncodeAttributes(benchmark::State& state) {
  Setup setup;
  std::string wire;
  for (auto _ : state) {
    std::vector<FileSystemTransaction> transactions;
    transactions.reserve(TRANSACTIONS);
    for (std::size_t i = 0; i < TRANSACTIONS; ++i) transactions.push_back(setup.setattr(InodeIdV1{100 + i}));
    const auto start = Clock::now();
    for (const auto& tx : transactions) {
      auto command = tx.into_wire();
      if (!command) throw std::runtime_error("encoding failed");
      command->SerializeToString(&wire);
      benchmark::DoNotOptimize(wire.data());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Clean, so that the entries can be evicted for the next round.
    for (const auto& tx : transactions) tx.mark_cache_clean(*setup.cache, tamsel_client::vfs::JournalNonce{1, 1});
    transactions.clear();
    (void)setup.cache->invalidate();
  }
}

// One write of 8 MiB in one file, executed. With `build_only` the
// iteration time runs until the last submission reached the service, which
// answers later: the building of the flush batches alone.
void execute_flush(benchmark::State& state, bool build_only) {
  Setup setup;
  auto last_call = std::make_shared<Clock::time_point>();
  auto executor = setup.executor(build_only ? last_call : nullptr);
  const InodeIdV1 inode{7};
  std::vector<std::byte> bytes(FLUSH_BYTES);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 7 + 1);
  std::uint64_t nonce = 1;
  for (auto _ : state) {
    auto ref = *setup.cache->file_data_cache->get_or_create_ref(inode);
    auto reservations = run(setup.io, setup.cache->file_data_cache->reserve_dirty(inode, 0, FLUSH_BYTES));
    if (!reservations) throw std::runtime_error("reservation failed");
    setup.cache->file_data_cache->insert(ref, std::move(*reservations), 0, bytes, FLUSH_BYTES,
                                         tamsel_client::cache::CacheStatus::dirty({nonce}),
                                         tamsel_client::cache::file::PopulationSource::DirtyWrite);
    std::vector<PendingCommands> batch;
    batch.push_back(PendingCommands::initialize(
        FileSystemTransaction({nonce}, tamsel_client::operations::write::WriteFileData{inode, FLUSH_BYTES}),
        std::move(ref)));
    ++nonce;
    const auto start = Clock::now();
    auto result = run(setup.io, executor.execute(std::move(batch), 1));
    const auto end = build_only ? *last_call : Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!result) throw std::runtime_error("execute failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FLUSH_BYTES));
}

void BM_BuildFlush8MiB(benchmark::State& state) { execute_flush(state, true); }
void BM_ExecuteFlush8MiB(benchmark::State& state) { execute_flush(state, false); }

void BM_Memcpy8MiB(benchmark::State& state) {
  std::vector<std::byte> source(FLUSH_BYTES, std::byte{1});
  std::vector<std::byte> destination(FLUSH_BYTES);
  for (auto _ : state) {
    const auto start = Clock::now();
    std::memcpy(destination.data(), source.data(), FLUSH_BYTES);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FLUSH_BYTES));
}

BENCHMARK(BM_EncodeAttributes)->UseManualTime()->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecuteAttributes)->UseManualTime()->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memcpy8MiB)->UseManualTime()->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_BuildFlush8MiB)->UseManualTime()->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecuteFlush8MiB)->UseManualTime()->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  std::printf("executor_bench: execute over %zu attribute-only changes vs encoding them; execute over one write of "
              "%zu MiB (%zu pages of 32 KiB) vs memcpy of the same; service acknowledges at once; %d repetitions\n",
              TRANSACTIONS, FLUSH_BYTES >> 20, FLUSH_BYTES / PAGE, REPETITIONS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  struct Row {
    const char* name;
    const char* function;
    const char* baseline;
    const char* aim;
  } rows[] = {
      {"execute_attributes", "BM_ExecuteAttributes", "BM_EncodeAttributes", "<= 3"},
      {"build_flush_8mib", "BM_BuildFlush8MiB", "BM_Memcpy8MiB", "< 0.25"},
      {"execute_flush_8mib", "BM_ExecuteFlush8MiB", "BM_Memcpy8MiB", "(no aim: building, committing, cleaning)"},
  };
  std::printf("\n%-20s %14s %14s %9s  %s\n", "scenario", "median (ns)", "baseline (ns)", "ratio", "aim");
  for (const Row& row : rows) {
    const auto* run = reporter.find(row.function);
    const auto* base = reporter.find(row.baseline);
    if (run == nullptr || base == nullptr || base->real_time <= 0) continue;
    std::printf("%-20s %14.0f %14.0f %8.3fx  %s\n", row.name, run->real_time, base->real_time,
                run->real_time / base->real_time, row.aim);
  }
  return 0;
}
