// Encoding and strict decoding of file-protocol messages, beside memcpy of the
// same bytes measured in the same run.
//
// Scenarios: a ResponseOperation carrying a directory page of 100 entries with
// attributes, and a commit RequestOperation of 100 commands. Each reports
// messages per second (items) and bytes per second; the summary at the end
// gives each median beside the memcpy median and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "common/proto/file_protocol.h"

namespace {

using namespace kelvane_common::proto::file_protocol;
namespace codec = kelvane_common::proto;

// ENTRIES is the number of entries in the directory page and COMMANDS the number of commands in
// the commit request; main also prints both in the custom context, beside the encoded sizes they
// produce.
constexpr int ENTRIES = 100;
constexpr int COMMANDS = 100;

// Sets every scalar attribute field and one backpointer, with values that change with `i` so that
// entries do not encode alike. Each fifth index is a directory with mode 040755 and the rest are
// files with 0100644; for example i = 10 gives a directory of size 4096 * 10 + 17 = 40977.
void fill_attributes(InodeAttributes& attributes, int i) {
  attributes.set_inode_id(1000 + i);
  attributes.set_inode_type(i % 5 == 0 ? Directory : File);
  attributes.set_size(4096ull * i + 17);
  attributes.set_ctime(1700000000 + i);
  attributes.set_mtime(1700000000 + i);
  attributes.set_atime(1700000000 + i);
  attributes.set_btime(1690000000);
  attributes.set_uid(1000);
  attributes.set_gid(1000);
  attributes.set_mode(i % 5 == 0 ? 040755 : 0100644);
  attributes.set_nlink(1);
  attributes.set_ctime_nanos(123456789);
  attributes.set_mtime_nanos(123456789);
  attributes.set_atime_nanos(987654321);
  attributes.set_btime_nanos(5);
  // The backpointer's name is the same "file-NNNN.dat" name that directory_page gives the entry
  // for this `i`, under parent 1.
  auto* backpointer = attributes.add_backpointers();
  backpointer->set_name(fmt::format("file-{:04}.dat", i));
  backpointer->set_parent_id(1);
}

// Builds a page of ENTRIES entries with offsets 1..100 and inode ids 1000..1099, each with full
// attributes and a journal nonce.
ResponseOperation directory_page() {
  ResponseOperation response;
  response.set_operation_id(123456);
  auto* page = response.mutable_read_directory_response();
  for (int i = 0; i < ENTRIES; ++i) {
    auto* entry = page->add_entries();
    entry->set_name(fmt::format("file-{:04}.dat", i));
    entry->set_offset(i + 1);
    entry->mutable_inode_location()->set_inode_id(1000 + i);
    fill_attributes(*entry->mutable_attributes(), i);
    entry->mutable_journal_nonce()->set_epoch(3);
    entry->mutable_journal_nonce()->set_nonce(50000 + i);
  }
  // Marked truncated, with next_offset 101 following the last entry's offset of 100, so the page
  // has a continuation.
  page->set_is_truncated(true);
  page->set_next_offset(ENTRIES + 1);
  page->set_offset_verifier(0);
  return response;
}

// The commands cycle on i % 3: a data write, a link together with a set-attributes, or a
// set-attributes alone. For 100 commands that gives 34 writes (i = 0, 3, ..., 99), 33 links and 33
// lone set-attributes.
RequestOperation commit_request() {
  RequestOperation request;
  request.set_operation_id(654321);
  request.set_slot(17);
  request.set_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  for (int i = 0; i < COMMANDS; ++i) {
    auto* command = request.add_commands();
    switch (i % 3) {
      case 0: {
        auto* write = command->mutable_write_data();
        write->mutable_inode_location()->set_inode_id(1000 + i);
        // Write `i` covers [32768 * i, 32768 * (i + 1)) and sets the file size to its end; for
        // example i = 3 gives offset 98304, length 32768 and new size 131072.
        write->set_offset(32768ull * i);
        write->set_length(32768);
        write->set_new_file_size(32768ull * (i + 1));
        write->set_prepend_zeroes(0);
        write->set_crc64(0x995DC9BBDF1939FAull + i);
        break;
      }
      case 1: {
        auto* link = command->mutable_link_inode();
        link->set_inode_id(1000 + i);
        link->mutable_parent_location()->set_inode_id(1);
        link->set_name(fmt::format("file-{:04}.dat", i));
        link->set_is_create(true);
        link->set_inode_type(File);
        auto* set = command->add_set_attributes();
        set->mutable_inode_location()->set_inode_id(1000 + i);
        fill_attributes(*set->mutable_attributes(), i);
        break;
      }
      default: {
        auto* set = command->add_set_attributes();
        set->mutable_inode_location()->set_inode_id(1000 + i);
        fill_attributes(*set->mutable_attributes(), i);
        break;
      }
    }
  }
  return request;
}

// The buffer is sized once from encoded_len, outside the loop, so the timed loop only encodes into
// storage that already exists. DoNotOptimize and ClobberMemory keep the compiler from discarding
// the writes. The bytes reported per iteration are the encoded size.
template <typename M>
void encode_bench(benchmark::State& state, const M& message) {
  std::vector<std::uint8_t> buffer(codec::encoded_len(message));
  for (auto _ : state) {
    auto written = codec::encode_into(message, buffer);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// `decode_fn` is the strict decoder under test, and each iteration decodes the same bytes. A falsy
// result marks the run as skipped, so a decoder that rejects the message produces no misleading
// rate.
template <typename Decode>
void decode_bench(benchmark::State& state, const std::vector<std::uint8_t>& bytes, Decode decode_fn) {
  for (auto _ : state) {
    auto decoded = decode_fn(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Plain protobuf ParseFromArray into a message constructed inside the loop, so construction is
// timed too. Beside decode_strict it shows what the strict decoder costs on top of parsing. The
// size is cast to int because ParseFromArray takes an int length.
template <typename M>
void parse_only_bench(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    M message;
    benchmark::DoNotOptimize(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The destination is allocated once, before the loop, so each iteration times only the copy of the
// same encoded bytes the other scenarios in its group use.
void memcpy_bench(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Medians against memcpy of the same bytes.
void print_summary(const tamsel_bench::AggregateReporter& reporter) {
  // Ratio is time over memcpy time; for example 2000 ns against 100 ns prints 20.0.
  fmt::print("\nMedians against memcpy of the same bytes (ratio = time / memcpy time):\n");
  // The group is the name up to the first '/', so "commit/encode" is compared with
  // "commit/memcpy". Groups without a memcpy row are skipped, and so is the memcpy row itself,
  // found by comparing addresses.
  for (const auto& [name, runs] : reporter.all()) {
    const std::string group = name.substr(0, name.find('/'));
    const auto* baseline = reporter.find(group + "/memcpy");
    if (baseline == nullptr || baseline == &runs) continue;
    fmt::print("  {:<40} {:>12.0f} ns   memcpy {:>8.0f} ns   ratio {:>8.1f}\n", name, runs.real_time,
               baseline->real_time, runs.real_time / baseline->real_time);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so the capture-free lambdas registered below can refer to these and they live through
  // every run. The bytes are encoded once, so the decode and parse scenarios read exactly what
  // encoding produces.
  static const ResponseOperation page = directory_page();
  static const RequestOperation commit = commit_request();
  static const std::vector<std::uint8_t> page_bytes = codec::encode_to_vector(page);
  static const std::vector<std::uint8_t> commit_bytes = codec::encode_to_vector(commit);

  benchmark::AddCustomContext("directory_page", fmt::format("{} entries with attributes, {} bytes encoded",
                                                            ENTRIES, page_bytes.size()));
  benchmark::AddCustomContext("commit", fmt::format("{} commands, {} bytes encoded", COMMANDS, commit_bytes.size()));

  // Five repetitions of at least 0.2 s each, with only the aggregates reported.
  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2);
  };
  add("directory_page/encode", [](benchmark::State& s) { encode_bench(s, page); });
  add("directory_page/decode_strict", [](benchmark::State& s) { decode_bench(s, page_bytes, decode_response_operation); });
  add("directory_page/parse_libprotobuf_only", [](benchmark::State& s) { parse_only_bench<ResponseOperation>(s, page_bytes); });
  add("directory_page/memcpy", [](benchmark::State& s) { memcpy_bench(s, page_bytes); });
  add("commit/encode", [](benchmark::State& s) { encode_bench(s, commit); });
  add("commit/decode_strict", [](benchmark::State& s) { decode_bench(s, commit_bytes, decode_request_operation); });
  add("commit/parse_libprotobuf_only", [](benchmark::State& s) { parse_only_bench<RequestOperation>(s, commit_bytes); });
  add("commit/memcpy", [](benchmark::State& s) { memcpy_bench(s, commit_bytes); });

  return tamsel_bench::run_and_summarise(argc, argv, print_summary);
}
