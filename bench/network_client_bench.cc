// The multiplexing network client over loopback against the test server,
// beside raw loopback TCP measured in the same run.
//
// Scenarios, over plain TCP and over TLS:
//   small/1    one request at a time (a request of one small message, an
//              answer of one small message): requests per second, p50, p99
//   small/64   64 requests in flight on the one connection: the same figures
//   mib/1, mib/4  answers carrying a 1 MiB attachment, 1 and 4 in flight:
//              bytes per second
// Baselines: raw/ping_pong (64 bytes each way on a plain socket, one at a
// time) and raw/stream_mib (1 MiB written, one byte of acknowledgement back).
// The summary gives the ratios the client is held to: small/1 against raw
// ping-pong (aim: at least 0.5 over TCP, 0.45 over TLS), small/64 against
// small/1 (aim: at least 5x), and mib against raw stream throughput (aims:
// TCP mib/1 at least 0.6; TLS mib/1 at least 0.5, mib/4 at least 0.7). Each
// figure comes with the context switches of the whole process per request
// (client and server threads together), beside those of raw ping-pong.
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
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
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/request_workers.h"
#include "common/async/runtime.h"
#include "common/network/client/multiplexing_client.h"
#include "common/network/client/oneshot_client.h"
#include "common/network/testing/test_ca.h"
#include "common/network/testing/test_server.h"
#include "common/network/tls/provider.h"

namespace {

using namespace std::chrono_literals;
namespace network = kelvane_common::network;
namespace client = kelvane_common::network::client;
namespace testing = kelvane_common::network::testing;
using Clock = std::chrono::steady_clock;
using tamsel_bench::percentile;

// Requests per timed run, used both by the small client scenarios and by raw ping-pong, so their
// rates count the same work.
constexpr std::size_t SMALL_REQUESTS = 20000;
// 1 << 20 = 1048576 bytes, the size of one attachment and of one raw stream write.
constexpr std::size_t MIB = 1 << 20;
// Because each request moves exactly one MiB, requests per second in the mib scenarios equal MiB
// per second: 400 requests in 0.5 s is 800 MiB/s.
constexpr std::size_t MIB_REQUESTS = 400;
constexpr std::size_t PING_BYTES = 64;

// Skips address resolution and the connection handshake: every location id resolves to the one
// fixed endpoint, initialisation succeeds at once, and unknown operations are dropped.
class NoHandshakeDelegate final : public client::NetworkDelegate {
 public:
  explicit NoHandshakeDelegate(asio::ip::tcp::endpoint address) : address_(address) {}
  asio::awaitable<kelvane_common::Result<asio::ip::tcp::endpoint, network::NetworkError>> get_location_address(
      network::NetworkLocationId) override {
    co_return address_;
  }
  std::optional<kelvane_common::Result<asio::ip::tcp::endpoint, network::NetworkError>> location_address_now(
      network::NetworkLocationId) override {
    // Returns the same address as get_location_address, without suspending, whatever the location
    // id.
    return kelvane_common::Result<asio::ip::tcp::endpoint, network::NetworkError>(address_);
  }
  asio::awaitable<kelvane_common::Result<void, network::NetworkError>> initialize_connection(
      client::OneshotNetworkClient&, network::NetworkLocationId, std::uint64_t) override {
    co_return kelvane_common::Result<void, network::NetworkError>{};
  }
  asio::awaitable<void> handle_unknown_operation(std::vector<network::raw::DecodedResponse>,
                                                 network::NetworkRequestId) override {
    co_return;
  }

 private:
  asio::ip::tcp::endpoint address_;
};

// The request carries only its operation id, which the server handler uses to pick the answer: 0
// gives the attachment, anything else gives an echo.
kelvane_common::network::raw::RequestBatch small_request(std::uint64_t operation_id) {
  auto message = std::make_shared<network::raw::RequestMessage>();
  message->protobuf_message.set_operation_id(operation_id);
  return network::raw::make_batch<kelvane_common::proto::file_protocol::RequestOperation>({message});
}

// One client against one server, plain or TLS.
struct Setup {
  std::unique_ptr<testing::TestServer> server;
  std::shared_ptr<client::MultiplexingNetworkClient> client;
};

// Holds one runtime shared by both test servers, both clients and the raw peer; tcp_setup and
// tls_setup differ only in the TLS settings.
struct Environment {
  Environment() : runtime(kelvane_common::async::RuntimeOptions{4, 4}) {
    // The attachment answer is built once and shared by every reply.
    auto attachment = testing::response_with_attachment(1, MIB);
    auto handler = [attachment](const testing::ServerRequestBatch& batch) {
      // Decided by the first message of the batch alone; at(0) throws on an empty batch.
      if (batch.messages.at(0).protobuf_message.operation_id() == 0) {
        return testing::ServerAction::answer({attachment});
      }
      return testing::ServerAction::answer(testing::echo_responses(batch));
    };
    for (bool tls : {false, true}) {
      testing::TestServerOptions options;
      options.handler = handler;
      // The certificate is issued for the same name the client sets as tls_server_name below, and
      // the client's trust anchors are this same test CA.
      if (tls) options.tls_identity = ca.issue_leaf(testing::LeafOptions::for_name("files.test"));
      Setup setup;
      setup.server = std::make_unique<testing::TestServer>(runtime.executor(), std::move(options));
      client::MultiplexingNetworkClient::Options client_options;
      client_options.protocol = network::raw::RawProtocol::create(100, kelvane_common::context::ContextFactory(std::nullopt));
      // A window of 64 allows the 64 requests of small/64 to be in flight on the one connection.
      client_options.request_window_size = 64;
      client_options.delegate = std::make_shared<NoHandshakeDelegate>(setup.server->endpoint());
      client_options.executor = runtime.executor();
      if (tls) {
        client_options.tls_server_name = "files.test";
        client_options.tls_config_override = network::tls::TlsClientConfig::create_with_test_anchors(
            *network::tls::generate_default_provider(), std::vector{ca.certificate_pem()});
      }
      // The result of create is unwrapped with *, and the client is kept in tcp_setup or tls_setup
      // according to the loop's flag.
      setup.client = *client::MultiplexingNetworkClient::create(std::move(client_options));
      (tls ? tls_setup : tcp_setup) = std::move(setup);
    }
    start_raw_server();
  }

  ~Environment() {
    // For each setup the client is released first, then its server is stopped, waited on until
    // idle and destroyed; the runtime is stopped only after both setups and the raw acceptor are
    // done.
    for (Setup* setup : {&tcp_setup, &tls_setup}) {
      setup->client.reset();
      setup->server->stop();
      setup->server->wait_until_idle();
      setup->server.reset();
    }
    std::error_code ignored;
    // Closing with an error_code does not throw; the pending accept then fails, and the empty
    // handler below swallows that exception.
    raw_acceptor->close(ignored);
    runtime.stop();
  }

  // A raw peer: echoes ping-pong bytes, or swallows a MiB and acknowledges
  // it with one byte (the client says which by its first byte).
  void start_raw_server() {
    // Port 0 lets the operating system choose a free port, which is read back on the next line for
    // the raw benchmarks.
    raw_acceptor.emplace(runtime.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    raw_endpoint = raw_acceptor->local_endpoint();
    asio::co_spawn(
        runtime.executor(),
        [](asio::ip::tcp::acceptor& acceptor) -> asio::awaitable<void> {
          for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            // Disables Nagle's algorithm, so the 64-byte echoes and the one-byte acknowledgements
            // go out at once instead of being delayed.
            socket.set_option(asio::ip::tcp::no_delay(true));
            asio::co_spawn(
                socket.get_executor(),
                [](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
                  // A whole MiB is allocated for every connection, even in ping mode, where only
                  // the first 64 bytes are used.
                  std::vector<char> buffer(MIB);
                  char mode = 0;
                  co_await asio::async_read(socket, asio::buffer(&mode, 1), asio::use_awaitable);
                  // 'p' selects 64-byte units echoed back; any other first byte selects 1 MiB
                  // units, each answered with one byte.
                  const std::size_t unit = mode == 'p' ? PING_BYTES : MIB;
                  // The loop never ends by itself: when the peer closes, a read throws, and the
                  // handler passed with this coroutine discards the exception.
                  for (;;) {
                    co_await asio::async_read(socket, asio::buffer(buffer.data(), unit), asio::use_awaitable);
                    if (mode == 'p') {
                      co_await asio::async_write(socket, asio::buffer(buffer.data(), unit), asio::use_awaitable);
                    } else {
                      co_await asio::async_write(socket, asio::buffer("a", 1), asio::use_awaitable);
                    }
                  }
                }(std::move(socket)),
                [](std::exception_ptr) {});
          }
        }(*raw_acceptor),
        [](std::exception_ptr) {});
  }

  testing::TestCa ca;
  kelvane_common::async::Runtime runtime;
  Setup tcp_setup;
  Setup tls_setup;
  std::optional<asio::ip::tcp::acceptor> raw_acceptor;
  asio::ip::tcp::endpoint raw_endpoint;
};

// Points to the Environment built in main, so the registered benchmark functions can reach the
// clients and the runtime.
Environment* environment = nullptr;

std::mutex results_mutex;
std::map<std::string, double> rates;  // requests or bytes per second, last repetition wins the max

// Kept beside rates by record_rate, so each name's switch count belongs to its fastest repetition.
std::map<std::string, double> switches;  // context switches per request, of the best repetition

// Switches are replaced only when the new rate is at least the best so far. With repetitions of
// 100, 120 and 110 per second, the rate kept is 120 and the switches come from the second run. The
// first call always records, because rates[name] starts at 0.
void record_rate(const std::string& name, double rate, double switches_per_request) {
  std::lock_guard lock(results_mutex);
  if (rate >= rates[name]) switches[name] = switches_per_request;
  rates[name] = std::max(rates[name], rate);
}

// Voluntary and involuntary context switches of every thread of the process.
double process_context_switches() {
  rusage usage{};
  // RUSAGE_SELF sums all threads of the process, so the count includes the runtime's server
  // threads as well as the client's.
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// `total` requests with `in_flight` workers; latencies in microseconds.
std::vector<double> run_requests(client::MultiplexingNetworkClient& client, std::size_t total, std::size_t in_flight,
                                 std::uint64_t operation_id, bool& failed) {
  // A request counts as successful only when an outcome comes back and reports is_received; each
  // request has its own 30-second deadline.
  auto send = [&client, operation_id]() -> asio::awaitable<bool> {
    auto outcome = co_await client.send_request(kelvane_common::context::Deadline::from_now(30s),
                                                network::NetworkLocationId{0}, small_request(operation_id));
    co_return outcome && outcome->is_received();
  };
  // failed is passed by reference to run_in_flight, which sets it; callers read it after the call.
  return tamsel_bench::run_in_flight(environment->runtime.executor(), total, in_flight, send, failed);
}

void client_bench(benchmark::State& state, const std::string& name, bool tls, std::size_t in_flight, bool mib) {
  auto& setup = tls ? environment->tls_setup : environment->tcp_setup;
  const std::size_t total = mib ? MIB_REQUESTS : SMALL_REQUESTS;
  bool failed = false;
  // Before timing, sends in_flight requests with the same operation id, so the connection is open
  // before the timed run. failed is not reset afterwards, so a failure here also marks the
  // measured run.
  run_requests(*setup.client, in_flight, in_flight, mib ? 0 : 1, failed);  // warm: the pool is open
  for (auto _ : state) {
    const double switches_before = process_context_switches();
    auto start = Clock::now();
    // Operation id 0 asks for the 1 MiB attachment and id 1 for a small echo, matching the server
    // handler.
    auto latencies = run_requests(*setup.client, total, in_flight, mib ? 0 : 1, failed);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Context switches of the whole process over the run, divided by the requests sent: 40000
    // switches over 20000 requests gives 2.0.
    const double switches_per_request = (process_context_switches() - switches_before) / static_cast<double>(total);
    // Required by UseManualTime in main; with Iterations(1) this loop body runs exactly once per
    // repetition.
    state.SetIterationTime(seconds);
    if (failed) state.SkipWithError("a request failed");
    const double rate = static_cast<double>(total) / seconds;
    state.counters["req_per_s"] = rate;
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["cs_per_req"] = switches_per_request;
    // For mib runs, rate is already in MiB per second, because each request carries one MiB.
    if (mib) state.counters["MiB_per_s"] = rate;
    record_rate(name, rate, switches_per_request);
  }
}

// Uses blocking calls on a private io_context; the leading 'p' puts the raw peer in echo mode
// before the timed loop.
void raw_ping_pong(benchmark::State& state, const std::string& name) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(environment->raw_endpoint);
  socket.set_option(asio::ip::tcp::no_delay(true));
  asio::write(socket, asio::buffer("p", 1));
  std::vector<char> buffer(PING_BYTES, 'x');
  for (auto _ : state) {
    const double switches_before = process_context_switches();
    auto start = Clock::now();
    for (std::size_t i = 0; i < SMALL_REQUESTS; ++i) {
      asio::write(socket, asio::buffer(buffer));
      // asio::read returns only after all 64 bytes are back, so each pass is one full round trip.
      asio::read(socket, asio::buffer(buffer));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double switches_per_request =
        (process_context_switches() - switches_before) / static_cast<double>(SMALL_REQUESTS);
    state.SetIterationTime(seconds);
    state.counters["req_per_s"] = static_cast<double>(SMALL_REQUESTS) / seconds;
    state.counters["cs_per_req"] = switches_per_request;
    record_rate(name, static_cast<double>(SMALL_REQUESTS) / seconds, switches_per_request);
  }
}

// The leading 'm' puts the raw peer in stream mode, where each MiB written is acknowledged with a
// single byte before the next one is sent.
void raw_stream(benchmark::State& state, const std::string& name) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(environment->raw_endpoint);
  socket.set_option(asio::ip::tcp::no_delay(true));
  asio::write(socket, asio::buffer("m", 1));
  std::vector<char> buffer(MIB, 'x');
  char ack = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < MIB_REQUESTS; ++i) {
      asio::write(socket, asio::buffer(buffer));
      asio::read(socket, asio::buffer(&ack, 1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = static_cast<double>(MIB_REQUESTS) / seconds;
    // Context switches are not measured for the stream, so 0 is recorded for it.
    record_rate(name, static_cast<double>(MIB_REQUESTS) / seconds, 0);
  }
}

// rfind(prefix, 0) == 0 tests whether the name starts with prefix. The first matching key in map
// order is returned, and a name that was never recorded gives 0.
double rate_of(const std::string& prefix) {
  for (const auto& [name, rate] : rates) {
    if (name.rfind(prefix, 0) == 0) return rate;
  }
  return 0;
}

double switches_of(const std::string& prefix) {
  for (const auto& [name, count] : switches) {
    if (name.rfind(prefix, 0) == 0) return count;
  }
  return 0;
}

void print_summary() {
  fmt::print("\nSummary (best repetition; requests or MiB per second; cs = context switches per request):\n");
  const double ping = rate_of("raw/ping_pong");
  const double stream = rate_of("raw/stream_mib");
  fmt::print("  raw loopback TCP: ping-pong {:.0f}/s ({:.1f} cs), stream {:.0f} MiB/s (1 MiB + 1-byte ack)\n", ping,
             switches_of("raw/ping_pong"), stream);
  for (const char* transport : {"tcp", "tls"}) {
    // Selects the aim text for each transport: 0.5 or 0.45 for small/1, and 0.6 or 0.5 for mib/1.
    // The mib/4 aim is printed only for TLS.
    const bool tcp = std::string_view(transport) == "tcp";
    const double one = rate_of(fmt::format("{}/small/1", transport));
    const double many = rate_of(fmt::format("{}/small/64", transport));
    const double mib1 = rate_of(fmt::format("{}/mib/1", transport));
    const double mib4 = rate_of(fmt::format("{}/mib/4", transport));
    fmt::print("  {}: small/1 {:.0f}/s = {:.2f}x raw ping-pong (aim >= {}), {:.1f} cs\n", transport, one, one / ping,
               tcp ? "0.5" : "0.45", switches_of(fmt::format("{}/small/1", transport)));
    fmt::print("  {}: small/64 {:.0f}/s = {:.1f}x small/1 (aim >= 5), {:.2f} cs\n", transport, many, many / one,
               switches_of(fmt::format("{}/small/64", transport)));
    fmt::print("  {}: mib/1 {:.0f} MiB/s = {:.2f} of raw stream (aim >= {}), mib/4 {:.0f} MiB/s = {:.2f} of raw "
               "stream{}\n",
               transport, mib1, mib1 / stream, tcp ? "0.6" : "0.5", mib4, mib4 / stream, tcp ? "" : " (aim >= 0.7)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Built on main's stack before registration and destroyed when main returns, after
  // benchmark::Shutdown, so it outlives every benchmark run.
  Environment env;
  environment = &env;
  benchmark::AddCustomContext("machine", fmt::format("{} hardware threads; client runtime 4 workers, shared with "
                                                     "the server", std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("small", fmt::format("{} requests per run, one message of a few bytes each way",
                                                   SMALL_REQUESTS));
  benchmark::AddCustomContext("mib", fmt::format("{} requests per run, answer carries a 1 MiB attachment", MIB_REQUESTS));
  benchmark::AddCustomContext("client", "1 connection per location, request window 64, arena 100 x 2 MiB");

  // Each benchmark runs once per repetition, three repetitions, with manual timing. The wrapper
  // captures the registered name, so record_rate files results under that name and print_summary
  // can find them.
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), [name, fn](benchmark::State& s) { fn(s, name); })->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(
        benchmark::kMillisecond);
  };
  add("raw/ping_pong", [](benchmark::State& s, const std::string& n) { raw_ping_pong(s, n); });
  add("raw/stream_mib", [](benchmark::State& s, const std::string& n) { raw_stream(s, n); });
  for (bool tls : {false, true}) {
    const std::string transport = tls ? "tls" : "tcp";
    add(transport + "/small/1", [tls](benchmark::State& s, const std::string& n) { client_bench(s, n, tls, 1, false); });
    add(transport + "/small/64", [tls](benchmark::State& s, const std::string& n) { client_bench(s, n, tls, 64, false); });
    add(transport + "/mib/1", [tls](benchmark::State& s, const std::string& n) { client_bench(s, n, tls, 1, true); });
    add(transport + "/mib/4", [tls](benchmark::State& s, const std::string& n) { client_bench(s, n, tls, 4, true); });
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Runs after every benchmark has finished, reading only the rates and switches that record_rate
  // collected during the runs.
  print_summary();
  benchmark::Shutdown();
  return 0;
}
