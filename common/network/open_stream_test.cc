/*
 * Tests open_stream against real loopback sockets and an in-process TLS test server. It covers
 * socket options after a plain dial, refused and wrong-family dials, the five-second dial deadline
 * under a fake clock, a verified TLS session that carries data, a handshake left hanging, TLS name
 * failures, and a server name without configuration. The fixture captures logs and metrics for
 * each test; metric finds one captured entry by kind, name and single label, and expect_one_dial
 * checks that a dial left exactly one histogram sample and one attempt count. The test CA issues
 * the server leaves and also anchors the client configuration, so only certificates it issued
 * verify.
 */
#include "common/network/open_stream.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fstream>

#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/testing/capturing_recorder.h"
#include "common/network/tcp_stream.h"
#include "common/async/testing/run.h"
#include "common/network/testing/test_ca.h"
#include "common/network/testing/tls_test_server.h"
#include "common/network/tls/tls_stream.h"
#include "common/time/clock.h"

namespace kelvane_common::network {
namespace {

using testing::LeafOptions;
using kelvane_common::async::testing::run_to_completion;
using testing::TestCa;
using testing::TlsServerOptions;
using testing::TlsTestServer;

// Starts at -1 so a failed getsockopt, already flagged by the EXPECT, cannot pass as a real value.
int int_option(int fd, int level, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, option, &value, &size), 0);
  return value;
}

// What the kernel grants for a 2 MiB buffer: the request capped by the
// system's maximum (Asio reports the kernel's doubled figure halved back).
int granted_buffer_size(const char* max_file) {
  int max = SOCKET_BUFFER_SIZE;
  std::ifstream(max_file) >> max;
  return std::min(SOCKET_BUFFER_SIZE, max);
}

using metrics::Kind;

class OpenStreamTest : public ::testing::Test {
 protected:
  // The captured metric of that kind, name and one label; nullopt when absent.
  std::optional<metrics::testing::Captured> metric(Kind kind, std::string_view name, std::string key,
                                                   std::string value) {
    // Returns the first match; the labels must equal the single given pair exactly, so an entry
    // with extra labels never matches.
    for (auto& captured : metrics_->captured()) {
      if (captured.kind == kind && captured.name == name &&
          captured.labels == metrics::Labels{{std::move(key), std::move(value)}}) {
        return captured;
      }
    }
    return std::nullopt;
  }

  // The dial's histogram sample count and the attempt counter for `result`.
  void expect_one_dial(const std::string& result) {
    auto dial = metric(Kind::Histogram, "client.network.tcp_dial_us", "result", result);
    ASSERT_TRUE(dial.has_value()) << result;
    EXPECT_EQ(dial->samples.size(), 1u);
    EXPECT_EQ(dial->target, "kelvane_common::network::client");
    auto attempts = metric(Kind::Counter, "client.network.connection_attempts_total", "outcome",
                           result == "ok" ? "ok" : "fail");
    ASSERT_TRUE(attempts.has_value());
    EXPECT_EQ(attempts->counter, 1u);
    // Counting every entry under either dial metric name proves that no other result label was
    // registered, such as both an "ok" and a "fail" histogram.
    std::size_t dial_metrics = 0;
    for (const auto& captured : metrics_->captured()) {
      dial_metrics += captured.name == "client.network.tcp_dial_us" ||
                      captured.name == "client.network.connection_attempts_total";
    }
    EXPECT_EQ(dial_metrics, 2u);
  }

  Result<OpenedStream, NetworkError> open(asio::ip::tcp::endpoint address, std::optional<std::string> name,
                                          std::shared_ptr<const tls::TlsClientConfig> config = nullptr) {
    // A null config falls back to the fixture's, so this helper cannot call open_stream with a
    // name and no configuration; the last test calls open_stream directly for that case.
    return run_to_completion(io_, open_stream(address, std::move(name), config ? config : config_, io_.get_executor()));
  }

  asio::io_context io_;
  TestCa ca_;
  // Declared after ca_ because its initializer reads ca_'s certificate, and members are
  // initialized in declaration order.
  std::shared_ptr<const tls::TlsClientConfig> config_ = tls::TlsClientConfig::create_with_test_anchors(
      *tls::generate_default_provider(), std::vector{ca_.certificate_pem()});
  log::Capture logs_;
  metrics::testing::ScopedCapture metrics_;
};

TEST_F(OpenStreamTest, PlainTcpStreamWithTunedSocket) {
  // Port 0 lets the system pick a free port; the connect completes through the listen backlog
  // without any accept.
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  auto opened = open(acceptor.local_endpoint(), std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
  auto* tcp = dynamic_cast<TcpStream*>(opened->stream.get());
  ASSERT_NE(tcp, nullptr);
  // The remote address read after the connect equals the listener's endpoint.
  EXPECT_EQ(opened->remote_address, acceptor.local_endpoint());
  ASSERT_TRUE(opened->local_address.has_value());
  EXPECT_EQ(opened->local_address, tcp->local_endpoint());

  auto& socket = tcp->socket();
  asio::ip::tcp::no_delay no_delay;
  socket.get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
  asio::socket_base::receive_buffer_size receive;
  socket.get_option(receive);
  // The expected figures come from the /proc maxima, since the kernel caps the 2 MiB request.
  EXPECT_EQ(receive.value(), granted_buffer_size("/proc/sys/net/core/rmem_max"));
  asio::socket_base::send_buffer_size send;
  socket.get_option(send);
  EXPECT_EQ(send.value(), granted_buffer_size("/proc/sys/net/core/wmem_max"));
#ifdef __linux__
  int fd = socket.native_handle();
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
#endif
  expect_one_dial("ok");
  const std::string address = format_address(acceptor.local_endpoint());
  EXPECT_TRUE(logs_.contains("Opening connection to " + address));
  // No setup warning was logged, so every socket option took effect.
  EXPECT_FALSE(logs_.contains("Failed to"));
}

TEST_F(OpenStreamTest, DialFailures) {
  // The listener closes when its block ends, leaving a port that nothing listens on, so the dial
  // is refused.
  asio::ip::tcp::endpoint closed;
  {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    closed = acceptor.local_endpoint();
  }
  auto refused = open(closed, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NetworkError::Kind::ConnectionFailed);
  EXPECT_EQ(refused.error().text(),
            fmt::format("Failed to connect to {}: Os {{ code: {}, message: \"Connection refused\" }}",
                        format_address(closed), ECONNREFUSED));
  expect_one_dial("refused");
  // Clears the captured metrics so the second dial is counted on its own.
  metrics_->clear();

  // The socket is always IPv4.
  asio::ip::tcp::endpoint v6(asio::ip::address_v6::loopback(), closed.port());
  // The IPv4 socket cannot reach ::1; only the prefix up to the code is checked.
  auto v6_result = open(v6, std::nullopt);
  ASSERT_FALSE(v6_result.has_value());
  EXPECT_EQ(v6_result.error().kind(), NetworkError::Kind::ConnectionFailed);
  EXPECT_EQ(v6_result.error().text().rfind(fmt::format("Failed to connect to [::1]:{}: Os {{ code: ", closed.port()), 0),
            0u)
      << v6_result.error().text();
  // An error that is neither refusal nor time-out is labeled "other".
  expect_one_dial("other");
}

TEST_F(OpenStreamTest, DialGivesUpAfterFiveSeconds) {
  // With the fake clock, the deadline comes only when the test moves the clock.
  kelvane_common::time::ScopedFakeClock clock;
  // A listener whose accept queue is full drops further connection requests,
  // so the next dial stays pending.
  asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::v4());
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  // A backlog of 0, with two connects queued by hand, fills the accept queue.
  acceptor.listen(0);
  std::vector<asio::ip::tcp::socket> queued;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking connects started by hand: Asio's own would wait for them.
    queued.emplace_back(io_, asio::ip::tcp::v4(), ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    auto peer = acceptor.local_endpoint();
    (void)::connect(queued.back().native_handle(), peer.data(), static_cast<socklen_t>(peer.size()));
  }

  auto result = asio::co_spawn(io_, open_stream(acceptor.local_endpoint(), std::nullopt, nullptr, io_.get_executor()),
                               asio::use_future);
  while (clock->pending_timers() == 0) io_.run_one();
  // The loop above ran until the dial's deadline timer was armed; 4999 ms later, the dial must
  // still be pending.
  clock->advance(std::chrono::milliseconds(4999));
  io_.poll();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The last millisecond reaches the deadline, and the loop below runs until the coroutine
  // returns.
  clock->advance(std::chrono::milliseconds(1));
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();

  auto opened = result.get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), NetworkError::connection_failed(fmt::format(
                                "Connection to {} timed out after 5 seconds", format_address(acceptor.local_endpoint()))));
  expect_one_dial("timeout");
  // Under the fake clock, the recorded dial time is exactly 5,000,000 microseconds.
  EXPECT_EQ(metric(Kind::Histogram, "client.network.tcp_dial_us", "result", "timeout")->samples,
            std::vector<double>{5'000'000.0});
  // The deadline timer is gone once the race has ended.
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(OpenStreamTest, TlsStreamVerifiedForTheServerName) {
  // The leaf is issued for server.test, so verification succeeds only under that name.
  TlsTestServer server(io_.get_executor(), TlsServerOptions(ca_.issue_leaf(LeafOptions::for_name("server.test"))));
  auto opened = open(server.endpoint(), "server.test");
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
  auto* tls_stream = dynamic_cast<tls::TlsStream*>(opened->stream.get());
  ASSERT_NE(tls_stream, nullptr);
  EXPECT_EQ(tls_stream->cipher_suite(), "TLS_AES_128_GCM_SHA256");
  asio::ip::tcp::no_delay no_delay;
  // TCP options stay visible through the socket under the TLS layer.
  tls_stream->socket().get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
  expect_one_dial("ok");
  EXPECT_EQ(metric(Kind::Histogram, "client.network.tls_handshake_us", "result", "ok")->samples.size(), 1u);
  EXPECT_TRUE(logs_.contains(fmt::format(
      "TLS stream opened to {} with TLS version Some(TLSv1_3) and cipher suite Some(TLS_AES_128_GCM_SHA256)",
      format_address(server.endpoint()))));

  // Writes "ping" and reads four bytes back through the TLS stream, so a match proves the session
  // carries data both ways.
  std::string echoed = run_to_completion(io_, [&]() -> asio::awaitable<std::string> {
    std::string text = "ping";
    asio::const_buffer out[] = {asio::buffer(text)};
    EXPECT_TRUE((co_await opened->stream->write_all(out)).has_value());
    char in[4];
    std::size_t got = 0;
    while (got < sizeof in) {
      auto n = co_await opened->stream->read_some(asio::buffer(in + got, sizeof in - got));
      // Stops on a read error or end of stream, so the comparison below then fails instead of the
      // loop hanging.
      if (!n || *n == 0) break;
      got += *n;
    }
    co_return std::string(in, got);
  }());
  EXPECT_EQ(echoed, "ping");
}

TEST_F(OpenStreamTest, HandshakeHasNoTimeLimitOfItsOwn) {
  kelvane_common::time::ScopedFakeClock clock;
  TlsServerOptions options(ca_.issue_leaf(LeafOptions::for_name("server.test")));
  // In this mode the server accepts the connection but, as the checks below show, never completes
  // the handshake.
  options.mode = TlsServerOptions::Mode::AcceptOnly;
  TlsTestServer silent(io_.get_executor(), options);
  auto result = asio::co_spawn(io_, open_stream(silent.endpoint(), "server.test", config_, io_.get_executor()),
                               asio::use_future);
  while (silent.connections_accepted() == 0 || clock->pending_timers() != 0) io_.run_one();
  // The loop above waited until the server accepted and the dial's deadline timer had cleared; ten
  // minutes on, the handshake is still pending because nothing times it.
  clock->advance(std::chrono::minutes(10));
  io_.poll();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  expect_one_dial("ok");
  // A handshake that is still pending has recorded no metric yet.
  EXPECT_FALSE(metric(Kind::Histogram, "client.network.tls_handshake_us", "result", "fail").has_value());

  silent.stop();  // the peer goes away: the handshake fails at last
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
  auto opened = result.get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text().rfind(
                fmt::format("TLS failure when connecting to {} (as server_domain=server.test): TlsError {{ ",
                            format_address(silent.endpoint())),
                0),
            0u)
      << opened.error().text();
  // The failed handshake is recorded once it ends.
  EXPECT_TRUE(metric(Kind::Histogram, "client.network.tls_handshake_us", "result", "fail").has_value());
}

TEST_F(OpenStreamTest, TlsFailuresAreConnectionFailed) {
  TlsTestServer server(io_.get_executor(), TlsServerOptions(ca_.issue_leaf(LeafOptions::for_name("server.test"))));
  const std::string address = format_address(server.endpoint());
  struct Case {
    std::string name;
    std::string expected_prefix;
    const char* detail;
  };
  // Two names parse but do not match the leaf, so they fail in the handshake; the other three
  // (empty, containing a space, and a bracketed address) fail to parse as DNS names.
  const Case cases[] = {
      {"other.test", "TLS failure when connecting to " + address + " (as server_domain=other.test): TlsError { ",
       "hostname mismatch"},
      {"127.0.0.1", "TLS failure when connecting to " + address + " (as server_domain=127.0.0.1): TlsError { ",
       "IP address mismatch"},
      {"", "Invalid DNS name for TLS: ", ""},
      {"bad name", "Invalid DNS name for TLS: bad name", ""},
      {"[::1]", "Invalid DNS name for TLS: [::1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(server.endpoint(), c.name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), NetworkError::Kind::ConnectionFailed);
    EXPECT_EQ(opened.error().text().rfind(c.expected_prefix, 0), 0u) << opened.error().text();
    // An empty detail always matches, since find("") returns 0.
    EXPECT_NE(opened.error().text().find(c.detail), std::string::npos) << opened.error().text();
  }
  // A TLS failure follows a good dial; a name that does not parse never starts a handshake.
  EXPECT_EQ(metric(Kind::Counter, "client.network.connection_attempts_total", "outcome", "ok")->counter, 5u);
  // Only the two mismatch cases reach the handshake.
  EXPECT_EQ(metric(Kind::Histogram, "client.network.tls_handshake_us", "result", "fail")->samples.size(), 2u);
  EXPECT_FALSE(metric(Kind::Histogram, "client.network.tls_handshake_us", "result", "ok").has_value());
}

TEST_F(OpenStreamTest, ServerNameWithoutConfigurationIsABrokenInvariant) {
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  // Calls open_stream directly with a null configuration, which the fixture's open helper would
  // have replaced with config_.
  EXPECT_THROW((void)run_to_completion(io_, open_stream(acceptor.local_endpoint(), "server.test", nullptr,
                                                         io_.get_executor())),
               error::BrokenInvariant);
}

}  // namespace
}  // namespace kelvane_common::network
