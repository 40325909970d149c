// read_inode of 1 MiB through the protocol client (slot, operation id,
// congestion window, retrying sender, reply checks, the single attachment
// handed back without a copy) against a file-protocol peer on loopback,
// beside raw loopback stream throughput measured in the same run.
//
// Scenarios, over plain TCP and over TLS:
//   read/1    one 1 MiB read at a time
//   read/8    eight 1 MiB reads in flight
// Baseline: raw/stream_mib: on a plain socket, the encoded read request
// written and 1 MiB (the size of the encoded reply) read back, one at a
// time.
// The summary gives each figure as a ratio of the raw stream; the aim is
// read/8 on plain TCP at least 0.5 of it.
//
// The peer is the network test server, answering the mount handshake and
// every read with one shared 1 MiB block (no copy per reply). The local file
// server is not used: its reply cache keeps every reply with its
// attachments (up to 65,536 of them), so each 1 MiB reply lands in fresh
// memory and the figures would measure page faults. The peer runs in the
// same process and on the same runtime as the client.
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "bench/raw_stream.h"
#include "bench/request_workers.h"
#include "client/service/network/client_network.h"
#include "client/service/network/frame.h"
#include "common/async/runtime.h"
#include "common/network/raw/message.h"
#include "common/network/raw/raw_encoder.h"
#include "common/network/testing/test_ca.h"
#include "common/network/testing/test_server.h"
#include "common/network/tls/config.h"
#include "common/network/tls/provider.h"

namespace {

using namespace std::chrono_literals;
namespace network = kelvane_common::network;
namespace fp = kelvane_common::proto::file_protocol;
namespace service = tamsel_client::service;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MIB = service::network::MAXIMUM_READ_SIZE;
constexpr std::size_t READS = 400;
constexpr int REPETITIONS = 5;

fp::RequestOperation read_request() {
  fp::RequestOperation request;
  auto* read = request.mutable_read_inode();
  read->mutable_inode_location()->set_inode_id(42);
  read->set_length(MIB);
  return request;
}

// The bytes of one read batch and of its reply, as the codec frames them.
std::pair<std::size_t, std::size_t> read_sizes() {
  auto request = std::make_shared<network::raw::RequestMessage>();
  request->protobuf_message = read_request();
  request->protobuf_message.set_operation_id(3141590000ull);
  request->protobuf_message.set_slot(0);
  std::vector<std::uint8_t> bytes;
  (void)network::raw::RawEncoder<fp::RequestOperation>::encode_into_buffer(network::NetworkRequestId{7}, {request},
                                                                           bytes);
  const std::size_t request_size = bytes.size();
  auto reply = std::make_shared<network::raw::Message<fp::ResponseOperation>>();
  reply->protobuf_message.set_operation_id(3141590000ull);
  reply->attachments.push_back(network::raw::Attachment::of(
      network::raw::FrozenChain::of(kelvane_common::bytes::SharedBytes::from_vector(std::vector<std::byte>(MIB)))));
  bytes.clear();
  (void)network::raw::RawEncoder<fp::ResponseOperation>::encode_into_buffer(network::NetworkRequestId{7}, {reply},
                                                                            bytes);
  return {request_size, bytes.size()};
}

struct Setup {
  std::unique_ptr<network::testing::TestServer> server;
  std::optional<service::network::ProtocolClientNetwork> client;
};

struct Environment {
  Environment() : runtime(kelvane_common::async::RuntimeOptions{4, 4}) {
    const auto block = kelvane_common::bytes::SharedBytes::from_vector(std::vector<std::byte>(MIB, std::byte{0x5a}));
    for (bool tls : {false, true}) {
      network::testing::TestServerOptions server_options;
      if (tls) server_options.tls_identity = ca.issue_leaf(network::testing::LeafOptions::for_name("data.local.test"));
      server_options.handler = [block](const network::testing::ServerRequestBatch& batch) {
        std::vector<network::testing::ServerResponse> replies;
        for (const auto& message : batch.messages) {
          auto reply = std::make_shared<network::raw::Message<fp::ResponseOperation>>();
          reply->protobuf_message.set_operation_id(message.protobuf_message.operation_id());
          if (message.protobuf_message.has_read_inode()) {
            reply->attachments.push_back(network::raw::Attachment::of(network::raw::FrozenChain::of(block)));
          }
          replies.push_back(std::move(reply));
        }
        return network::testing::ServerAction::answer(std::move(replies));
      };
      Setup setup;
      setup.server = std::make_unique<network::testing::TestServer>(runtime.executor(), std::move(server_options));
      service::network::ClientNetworkOptions options;
      options.file_system_id = kelvane_common::types::FileSystemId(0xff);
      options.client_version = 806;
      options.hostname = "bench-host";
      options.endpoint_source = setup.server->endpoint();
      options.executor = runtime.executor();
      if (tls) {
        options.tls_server_name = "data.local.test";
        options.tls_config_override = network::tls::TlsClientConfig::create_with_test_anchors(
            *network::tls::generate_default_provider(), std::vector{ca.certificate_pem()});
      }
      setup.client.emplace(service::network::get_client_network(std::move(options)));
      (tls ? tls_setup : tcp_setup) = std::move(setup);
    }
    sizes = read_sizes();
    raw.emplace(runtime.executor(), sizes.first, sizes.second);
  }

  ~Environment() {
    for (Setup* setup : {&tcp_setup, &tls_setup}) {
      auto tasks = setup->client->background_tasks();
      setup->client->close();
      setup->client.reset();
      while (tasks->running() > 0) std::this_thread::sleep_for(1ms);
      setup->server->stop();
    }
    raw->stop();
    // Connections left open when the runtime stops would leak: wait for the closes.
    tcp_setup.server->wait_until_idle();
    tls_setup.server->wait_until_idle();
    tcp_setup.server.reset();
    tls_setup.server.reset();
    runtime.stop();
  }

  network::testing::TestCa ca;
  kelvane_common::async::Runtime runtime;
  Setup tcp_setup;
  Setup tls_setup;
  std::pair<std::size_t, std::size_t> sizes;
  std::optional<tamsel_bench::RawStreamPeer> raw;
};

Environment* environment = nullptr;

// `READS` reads of 1 MiB from `in_flight` workers; latencies in microseconds.
std::vector<double> run_reads(const service::network::ProtocolClientNetwork& client, std::size_t total,
                              std::size_t in_flight, bool& failed) {
  auto send = [&client]() -> asio::awaitable<bool> {
    auto data = co_await client.read_inode(kelvane_common::types::InodeIdV1(42), 0, MIB, false, std::nullopt);
    co_return data.has_value() && data->get().size() == MIB;
  };
  return tamsel_bench::run_in_flight(environment->runtime.executor(), total, in_flight, send, failed);
}

void read_bench(benchmark::State& state, bool tls, std::size_t in_flight) {
  const auto& client = *(tls ? environment->tls_setup : environment->tcp_setup).client;
  bool failed = false;
  // Warm-up: opens the connection and lets the congestion window grow.
  run_reads(client, 64, in_flight, failed);
  for (auto _ : state) {
    auto start = Clock::now();
    auto latencies = run_reads(client, READS, in_flight, failed);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (failed) state.SkipWithError("a read failed");
    state.counters["MiB_per_s"] = static_cast<double>(READS) / seconds;
    state.counters["p50_us"] = tamsel_bench::percentile(latencies, 0.50);
    state.counters["p99_us"] = tamsel_bench::percentile(latencies, 0.99);
  }
}

void raw_stream(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = environment->raw->seconds_for(READS);
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = static_cast<double>(READS) / seconds;
  }
}

void print_summary(const tamsel_bench::AggregateReporter& reporter) {
  auto figure = [&](const std::string& name) { return reporter.median_and_cv(name, "MiB_per_s"); };
  fmt::print("\nSummary (median of {} runs, MiB/s, spread as coefficient of variation):\n", REPETITIONS);
  const auto [raw, raw_cv] = figure("raw/stream_mib");
  fmt::print("  raw loopback TCP stream ({} B request, {} B back): {:.0f} MiB/s (cv {:.2f})\n",
             environment->sizes.first, environment->sizes.second, raw, raw_cv);
  for (const char* transport : {"tcp", "tls"}) {
    for (std::size_t in_flight : {1, 8}) {
      const auto [rate, cv] = figure(fmt::format("{}/read/{}", transport, in_flight));
      fmt::print("  {}/read/{}: {:.0f} MiB/s (cv {:.2f}) = {:.2f} of raw stream{}\n", transport, in_flight, rate, cv,
                 raw > 0 ? rate / raw : 0.0,
                 std::string(transport) == "tcp" && in_flight == 8 ? " (aim >= 0.5)" : "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Environment env;
  environment = &env;
  benchmark::AddCustomContext("machine", fmt::format("{} hardware threads; runtime of 4 workers shared by the client "
                                                     "and the peer",
                                                     std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("reads", fmt::format("{} reads of 1 MiB per run through read_inode", READS));
  benchmark::AddCustomContext("client", "1 connection per location, request window 64, arena 100 x 2 MiB");

  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(REPETITIONS)
        ->ReportAggregatesOnly(false)
        ->Unit(benchmark::kMillisecond);
  };
  add("raw/stream_mib", [](benchmark::State& s) { raw_stream(s); });
  for (bool tls : {false, true}) {
    const std::string transport = tls ? "tls" : "tcp";
    for (std::size_t in_flight : {1, 8}) {
      add(fmt::format("{}/read/{}", transport, in_flight),
          [tls, in_flight](benchmark::State& s) { read_bench(s, tls, in_flight); });
    }
  }

  return tamsel_bench::run_and_summarise(argc, argv, print_summary);
}
