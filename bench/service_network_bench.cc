// Pings through the client network's retrying sender (slot, operation id,
// congestion window, 10-second attempt deadline) against the local file
// server over loopback, beside raw loopback ping-pong of the same bytes
// measured in the same run.
//
// Scenarios, over plain TCP and over TLS:
//   ping/1    one ping at a time: requests per second, p50, p99
//   ping/64   64 pings in flight (the congestion window grown to 64 first)
// Baselines: raw/ping_pong: the encoded ping request batch written and the
// encoded reply batch read back on a plain socket, one at a time; and
// transport/1, transport/64: the same ping batch sent straight through the
// client network's multiplexing client (no slot, window or retry), which
// shows what the sender itself costs.
// The summary gives the ratios the client network is held to: ping/1
// against raw ping-pong (aim: at least 0.5) and ping/64 against ping/1
// (aim: at least 5x).
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/request_workers.h"
#include "client/service/network/client_network.h"
#include "client/service/testing/local_file_server.h"
#include "common/async/runtime.h"
#include "common/network/raw/raw_encoder.h"
#include "common/network/testing/test_ca.h"
#include "common/network/tls/config.h"
#include "common/network/tls/provider.h"

namespace {

using namespace std::chrono_literals;
namespace network = kelvane_common::network;
namespace fp = kelvane_common::proto::file_protocol;
namespace service = tamsel_client::service;
using Clock = std::chrono::steady_clock;
using tamsel_bench::percentile;

// Pings per timed run; the rate is PINGS / seconds, so 20000 pings in 0.5 s give 40000/s.
constexpr std::size_t PINGS = 20000;

// Sets only the client timestamp; ping_sizes and run_transport add an operation id themselves.
fp::RequestOperation ping_request() {
  fp::RequestOperation request;
  request.mutable_ping()->set_client_send_timestamp_ns(1700000000000000000ull);
  return request;
}

// The bytes of one ping batch and of its reply, as the codec frames them.
std::pair<std::size_t, std::size_t> ping_sizes() {
  // Encodes one ping as a one-message batch under network request id 7, and a reply carrying both
  // timestamps. The raw peer then moves exactly the framed bytes of one ping round trip. The
  // buffer is cleared between the two encodings, and the request size is captured first.
  auto request = std::make_shared<network::raw::RequestMessage>();
  request->protobuf_message = ping_request();
  request->protobuf_message.set_operation_id(3141590000ull);
  request->protobuf_message.set_slot(0);
  std::vector<std::uint8_t> bytes;
  (void)network::raw::RawEncoder<fp::RequestOperation>::encode_into_buffer(network::NetworkRequestId{7}, {request},
                                                                           bytes);
  const std::size_t request_size = bytes.size();
  auto reply = std::make_shared<network::raw::Message<fp::ResponseOperation>>();
  reply->protobuf_message.set_operation_id(3141590000ull);
  reply->protobuf_message.mutable_ping_response()->set_client_send_timestamp_ns(1700000000000000000ull);
  reply->protobuf_message.mutable_ping_response()->set_server_receive_timestamp_ns(1700000000000000001ull);
  bytes.clear();
  (void)network::raw::RawEncoder<fp::ResponseOperation>::encode_into_buffer(network::NetworkRequestId{7}, {reply},
                                                                            bytes);
  return {request_size, bytes.size()};
}

// The client is optional so the destructor can close and drop it before its server is stopped.
struct Setup {
  std::unique_ptr<service::testing::LocalFileServer> server;
  std::optional<service::network::ProtocolClientNetwork> client;
};

// Builds two setups on the one shared runtime, plain TCP and TLS, each with a server of its own.
// `ca` is declared before `runtime`, so it is built first and destroyed last.
struct Environment {
  Environment() : runtime(kelvane_common::async::RuntimeOptions{4, 4}) {
    for (bool tls : {false, true}) {
      service::testing::LocalFileServerOptions server_options;
      server_options.record_requests = false;
      // The leaf's name must equal tls_server_name set below, or the TLS client's name check
      // fails.
      if (tls) server_options.tls = ca.issue_leaf(network::testing::LeafOptions::for_name("data.local.test"));
      Setup setup;
      setup.server = std::make_unique<service::testing::LocalFileServer>(runtime.executor(), std::move(server_options));
      service::network::ClientNetworkOptions options;
      options.file_system_id = kelvane_common::types::FileSystemId(0xff);
      options.client_version = 806;
      options.hostname = "bench-host";
      options.attachment_buffers = 8;
      // The client's endpoint source is the server's endpoint 0; every send below targets
      // NetworkLocationId{0}.
      options.endpoint_source = setup.server->endpoint(0);
      options.executor = runtime.executor();
      if (tls) {
        options.tls_server_name = "data.local.test";
        options.tls_config_override = network::tls::TlsClientConfig::create_with_test_anchors(
            *network::tls::generate_default_provider(), std::vector{ca.certificate_pem()});
      }
      setup.client.emplace(service::network::get_client_network(std::move(options)));
      (tls ? tls_setup : tcp_setup) = std::move(setup);
    }
    // The sizes must be known before the raw peer starts, because its coroutine takes them by
    // value.
    sizes = ping_sizes();
    start_raw_server();
  }

  // Shutdown order: take the background task handle, close and drop the client, then poll every
  // millisecond until no task runs. Only then stop the server. The runtime stops last, after the
  // servers are idle and gone, so no work is left on it.
  ~Environment() {
    for (Setup* setup : {&tcp_setup, &tls_setup}) {
      auto tasks = setup->client->background_tasks();
      setup->client->close();
      setup->client.reset();
      while (tasks->running() > 0) std::this_thread::sleep_for(1ms);
      setup->server->stop();
    }
    std::error_code ignored;
    // Closing the acceptor fails the pending async_accept; the empty completion handler swallows
    // the exception and the accept loop ends.
    raw_acceptor->close(ignored);
    // Connections left open when the runtime stops would leak: wait for the closes.
    (void)tcp_setup.server->wait_until_idle();
    (void)tls_setup.server->wait_until_idle();
    tcp_setup.server.reset();
    tls_setup.server.reset();
    runtime.stop();
  }

  // A raw peer: reads one request's bytes, writes one reply's bytes.
  void start_raw_server() {
    // Port 0 lets the system choose a free port; raw_endpoint keeps it for raw_ping_pong.
    raw_acceptor.emplace(runtime.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    raw_endpoint = raw_acceptor->local_endpoint();
    asio::co_spawn(
        runtime.executor(),
        [](asio::ip::tcp::acceptor& acceptor, std::pair<std::size_t, std::size_t> sizes) -> asio::awaitable<void> {
          for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            // no_delay keeps small replies from waiting behind unacknowledged data.
            socket.set_option(asio::ip::tcp::no_delay(true));
            asio::co_spawn(
                socket.get_executor(),
                [](asio::ip::tcp::socket socket, std::pair<std::size_t, std::size_t> sizes) -> asio::awaitable<void> {
                  std::vector<char> in(sizes.first);
                  std::vector<char> out(sizes.second, 'r');
                  // Each connection reads exactly one request's bytes and writes one reply's
                  // bytes, until a read or write fails when the connection closes.
                  for (;;) {
                    co_await asio::async_read(socket, asio::buffer(in), asio::use_awaitable);
                    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
                  }
                }(std::move(socket), sizes),
                [](std::exception_ptr) {});
          }
        }(*raw_acceptor, sizes),
        [](std::exception_ptr) {});
  }

  network::testing::TestCa ca;
  kelvane_common::async::Runtime runtime;
  Setup tcp_setup;
  Setup tls_setup;
  std::pair<std::size_t, std::size_t> sizes;
  std::optional<asio::ip::tcp::acceptor> raw_acceptor;
  asio::ip::tcp::endpoint raw_endpoint;
};

Environment* environment = nullptr;

std::mutex results_mutex;
// Guarded by results_mutex. record_rate keeps the best rate per name; operator[] first inserts 0,
// so the first positive rate always lands.
std::map<std::string, double> rates;  // the best repetition

void record_rate(const std::string& name, double rate) {
  std::lock_guard lock(results_mutex);
  rates[name] = std::max(rates[name], rate);
}

// `total` pings from `in_flight` workers; latencies in microseconds.
std::vector<double> run_pings(const service::network::ProtocolClientNetwork& client, std::size_t total,
                              std::size_t in_flight, bool& failed) {
  // The lambda captures `client` by reference; run_in_flight returns only after every worker ends.
  // A ping counts as answered when the retrying send yields a value.
  auto send = [&client]() -> asio::awaitable<bool> {
    auto outcome = co_await client.send_request_with_retry(network::NetworkLocationId{0}, "ping", ping_request(),
                                                           std::nullopt, std::nullopt);
    co_return outcome.has_value();
  };
  return tamsel_bench::run_in_flight(environment->runtime.executor(), total, in_flight, send, failed);
}

// The same pings straight through the multiplexing client, each under an
// operation id of its own (as the sender's are), so the server does the same
// work for both.
std::vector<double> run_transport(const service::network::ProtocolClientNetwork& client, std::size_t total,
                                  std::size_t in_flight, bool& failed) {
  // A static counter shared by all transport runs, so every request gets an operation id of its
  // own, as the sender gives its pings. Each send has its own 10 s deadline.
  static std::atomic<std::uint64_t> next_operation_id{1000000000000ull};
  auto send = [&client]() -> asio::awaitable<bool> {
    auto message = std::make_shared<network::raw::RequestMessage>();
    message->protobuf_message = ping_request();
    message->protobuf_message.set_operation_id(next_operation_id.fetch_add(1));
    auto outcome = co_await client.parts().network_client->send_request(
        kelvane_common::context::Deadline::from_now(10s), network::NetworkLocationId{0},
        network::raw::make_batch<fp::RequestOperation>({std::move(message)}));
    co_return outcome && outcome->is_received();
  };
  return tamsel_bench::run_in_flight(environment->runtime.executor(), total, in_flight, send, failed);
}

using RunPings = std::vector<double> (*)(const service::network::ProtocolClientNetwork&, std::size_t, std::size_t,
                                         bool&);

// Times `PINGS` pings of `run` over `client`, after a warm-up that opens the
// connection and lets the window grow to its maximum.
void pings_bench(benchmark::State& state, const std::string& name, RunPings run,
                 const service::network::ProtocolClientNetwork& client, std::size_t in_flight) {
  bool failed = false;
  // The untimed warm-up of 2000 pings uses the same in_flight, so the connection is open and the
  // window has grown before timing. Its `failed` is overwritten by the timed run.
  run(client, 2000, in_flight, failed);
  for (auto _ : state) {
    auto start = Clock::now();
    auto latencies = run(client, PINGS, in_flight, failed);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (failed) state.SkipWithError("a ping failed");
    const double rate = static_cast<double>(PINGS) / seconds;
    state.counters["req_per_s"] = rate;
    // percentile sorts `latencies` in place, so the p99 call reuses the sorted vector. With 20000
    // samples, p99 is index 19800.
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    record_rate(name, rate);
  }
}

void transport_bench(benchmark::State& state, const std::string& name, std::size_t in_flight) {
  // Transport runs use only the TCP client.
  pings_bench(state, name, run_transport, *environment->tcp_setup.client, in_flight);
}

void ping_bench(benchmark::State& state, const std::string& name, bool tls, std::size_t in_flight) {
  pings_bench(state, name, run_pings, *(tls ? environment->tls_setup : environment->tcp_setup).client, in_flight);
}

// A blocking socket on an io_context of its own, outside the shared runtime. Each round writes the
// whole request and reads the whole reply before the next, timed per round and in total.
void raw_ping_pong(benchmark::State& state, const std::string& name) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(environment->raw_endpoint);
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> request(environment->sizes.first, 'q');
  std::vector<char> reply(environment->sizes.second);
  std::vector<double> latencies;
  latencies.reserve(PINGS);
  for (auto _ : state) {
    latencies.clear();
    auto start = Clock::now();
    for (std::size_t i = 0; i < PINGS; ++i) {
      auto one = Clock::now();
      asio::write(socket, asio::buffer(request));
      asio::read(socket, asio::buffer(reply));
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - one).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["req_per_s"] = static_cast<double>(PINGS) / seconds;
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    record_rate(name, static_cast<double>(PINGS) / seconds);
  }
}

double rate_of(const std::string& name) {
  auto found = rates.find(name);
  // 0 for a scenario that did not run, for example one left out by a command-line filter.
  return found == rates.end() ? 0 : found->second;
}

void print_summary() {
  fmt::print("\nSummary (best repetition; requests per second):\n");
  // Ratios use the best repetition of each scenario. For example, ping/1 at 30000/s against raw at
  // 50000/s is 0.60, meeting the 0.5 aim, and ping/64 at 180000/s is 6.0x ping/1.
  const double raw = rate_of("raw/ping_pong");
  fmt::print("  raw loopback ping-pong of the same bytes ({} B out, {} B back): {:.0f}/s\n",
             environment->sizes.first, environment->sizes.second, raw);
  const double transport_one = rate_of("tcp/transport/1");
  const double transport_many = rate_of("tcp/transport/64");
  fmt::print("  multiplexing client alone (tcp): 1 in flight {:.0f}/s = {:.2f} of raw, 64 in flight {:.0f}/s\n",
             transport_one, transport_one / raw, transport_many);
  // The sender's own cost: each TCP ping rate divided by the transport rate at the same number in
  // flight.
  fmt::print("  sender over the client alone (tcp): ping/1 {:.2f}, ping/64 {:.2f}\n",
             rate_of("tcp/ping/1") / transport_one, rate_of("tcp/ping/64") / transport_many);
  for (const char* transport : {"tcp", "tls"}) {
    const double one = rate_of(fmt::format("{}/ping/1", transport));
    const double many = rate_of(fmt::format("{}/ping/64", transport));
    fmt::print("  {}: ping/1 {:.0f}/s = {:.2f} of raw ping-pong (aim >= 0.5), ping/64 {:.0f}/s = {:.1f}x ping/1 "
               "(aim >= 5)\n",
               transport, one, one / raw, many, many / one);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Lives on main's stack until return, after Shutdown. The global pointer gives the benchmark
  // functions access to it.
  Environment env;
  environment = &env;
  benchmark::AddCustomContext("machine", fmt::format("{} hardware threads; runtime of 4 workers shared by the client "
                                                     "network and the local file server",
                                                     std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("pings", fmt::format("{} per run through send_request_with_retry (slot, operation id, "
                                                   "congestion window 1..64, 10 s deadline)",
                                                   PINGS));
  benchmark::AddCustomContext("client", "1 connection per location, request window 64");

  auto add = [](const std::string& name, auto fn) {
    // `name` is captured by value, so each callback records under its own name. Time is manual,
    // with one iteration per repetition and three repetitions.
    benchmark::RegisterBenchmark(name.c_str(), [name, fn](benchmark::State& s) { fn(s, name); })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
  };
  add("raw/ping_pong", [](benchmark::State& s, const std::string& n) { raw_ping_pong(s, n); });
  add("tcp/transport/1", [](benchmark::State& s, const std::string& n) { transport_bench(s, n, 1); });
  add("tcp/transport/64", [](benchmark::State& s, const std::string& n) { transport_bench(s, n, 64); });
  for (bool tls : {false, true}) {
    const std::string transport = tls ? "tls" : "tcp";
    add(transport + "/ping/1", [tls](benchmark::State& s, const std::string& n) { ping_bench(s, n, tls, 1); });
    add(transport + "/ping/64", [tls](benchmark::State& s, const std::string& n) { ping_bench(s, n, tls, 64); });
  }

  // Initialize runs after registration so command-line filters apply to the scenarios above.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The summary reads `rates`, which record_rate filled during the runs, rather than reporter
  // output.
  print_summary();
  benchmark::Shutdown();
  return 0;
}
