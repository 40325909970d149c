#include "common/network/tls/tls_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <thread>

#include "common/async/testing/run.h"
#include "common/network/testing/test_ca.h"
#include "common/network/testing/tls_test_server.h"

namespace kelvane_common::network::tls {
namespace {

using network::testing::LeafOptions;
using kelvane_common::async::testing::run_to_completion;
using network::testing::TestCa;
using network::testing::TlsServerOptions;
using network::testing::TlsTestServer;
using ConnectResult = Result<std::unique_ptr<TlsStream>, std::string>;

// `send_buffer`: SO_SNDBUF of the client's socket; 0: the system's default.
asio::awaitable<ConnectResult> connect_to(asio::ip::tcp::endpoint endpoint, std::shared_ptr<const TlsClientConfig> config,
                                          std::string name, int send_buffer = 0) {
  asio::ip::tcp::socket socket(asio::make_strand(co_await asio::this_coro::executor));
  socket.open(endpoint.protocol());
  if (send_buffer != 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  auto server_name = ServerName::parse(name);
  EXPECT_TRUE(server_name.has_value()) << name;
  co_return co_await TlsStream::connect(std::move(socket), std::move(config), *server_name);
}

// One byte there and back: once the echo server answers, it has finished its
// side of the handshake and recorded what it saw.
asio::awaitable<bool> echo_one_byte(TlsStream& stream) {
  char byte = 'x';
  asio::const_buffer out[] = {asio::buffer(&byte, 1)};
  if (!(co_await stream.write_all(out))) co_return false;
  char in = 0;
  auto n = co_await stream.read_some(asio::buffer(&in, 1));
  co_return n.has_value() && *n == 1 && in == 'x';
}

class TlsStreamTest : public ::testing::Test {
 protected:
  bool echo(TlsStream& stream) { return run_to_completion(io_, echo_one_byte(stream)); }

  ConnectResult connect(const TlsTestServer& server, const std::string& name,
                        std::shared_ptr<const TlsClientConfig> with = nullptr, int send_buffer = 0) {
    return run_to_completion(io_, connect_to(server.endpoint(), with ? with : config_, name, send_buffer));
  }

  asio::io_context io_;
  TestCa ca_;
  std::shared_ptr<const TlsClientConfig> config_ =
      TlsClientConfig::create_with_test_anchors(*generate_default_provider(), std::vector{ca_.certificate_pem()});
};

TEST_F(TlsStreamTest, VerifiesTheChainAndTheServerName) {
  TestCa untrusted("Untrusted Test CA");
  struct Case {
    const char* what;
    TestCa& issuer;
    LeafOptions leaf;
    std::string name;
    std::optional<std::string> sni;  // expected SNI on success
    const char* verification;        // expected verification text on failure, nullptr for success
  };
  Case cases[] = {
      {"right name", ca_, LeafOptions::for_name("server.test"), "server.test", "server.test", nullptr},
      {"name with trailing dot", ca_, LeafOptions::for_name("server.test"), "server.test.", "server.test", nullptr},
      {"IP literal", ca_, LeafOptions::for_ip("127.0.0.1"), "127.0.0.1", std::nullopt, nullptr},
      {"wrong name", ca_, LeafOptions::for_name("server.test"), "other.test", {}, "hostname mismatch"},
      {"wrong IP", ca_, LeafOptions::for_ip("127.0.0.2"), "127.0.0.1", {}, "IP address mismatch"},
      {"IP literal against a name-only certificate", ca_, LeafOptions::for_name("127.0.0.1"), "127.0.0.1", {},
       "IP address mismatch"},
      {"expired", ca_, LeafOptions::for_name("server.test").make_expired(), "server.test", {}, "certificate has expired"},
      {"untrusted CA", untrusted, LeafOptions::for_name("server.test"), "server.test", {},
       "self-signed certificate in certificate chain"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsTestServer server(io_.get_executor(), TlsServerOptions(c.issuer.issue_leaf(c.leaf)));
    auto result = connect(server, c.name);
    if (c.verification == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error();
      ASSERT_TRUE(echo(**result));
      EXPECT_EQ(server.last_server_name(), c.sni);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(c.verification), std::string::npos) << result.error();
      EXPECT_EQ(result.error().rfind("TlsError { message: ", 0), 0u) << result.error();
    }
  }
}

TEST_F(TlsStreamTest, OffersAes128GcmFirstAndReportsWhatWasNegotiated) {
  auto identity = ca_.issue_leaf(LeafOptions::for_name("server.test"));
  // The server takes the client's preference, so the offer order decides.
  const std::string server_suites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
  TlsServerOptions tls13_options(identity);
  tls13_options.tls13_cipher_suites = server_suites;
  TlsTestServer tls13(io_.get_executor(), tls13_options);
  auto stream = connect(tls13, "server.test");
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE(echo(**stream));
  EXPECT_EQ((*stream)->protocol_version(), "TLSv1_3");
  EXPECT_EQ((*stream)->cipher_suite(), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(tls13.last_cipher_suite(), "TLS_AES_128_GCM_SHA256");

  // OpenSSL's own order would have led to another suite.
  CryptoProvider openssl_order;
  openssl_order.tls13_cipher_suites = default_tls13_cipher_suites();
  ASSERT_NE(openssl_order.tls13_cipher_suites.front().id, TLS_AES_128_GCM_SHA256);
  auto plain = connect(tls13, "server.test",
                       TlsClientConfig::create_with_test_anchors(openssl_order, std::vector{ca_.certificate_pem()}));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ((*plain)->cipher_suite(), openssl_order.tls13_cipher_suites.front().name);

  TlsServerOptions tls12_options(identity);
  tls12_options.max_version = TLS1_2_VERSION;
  TlsTestServer tls12(io_.get_executor(), tls12_options);
  auto old = connect(tls12, "server.test");
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ((*old)->protocol_version(), "TLSv1_2");
  EXPECT_EQ((*old)->cipher_suite().value_or("").rfind("TLS_ECDHE_", 0), 0u);

  // TLS 1.2 without forward secrecy or an AEAD is not offered.
  TlsServerOptions weak_options(identity);
  weak_options.max_version = TLS1_2_VERSION;
  weak_options.tls12_cipher_list = "AES128-SHA:AES256-SHA256";
  TlsTestServer weak(io_.get_executor(), weak_options);
  EXPECT_FALSE(connect(weak, "server.test").has_value());
}

TEST_F(TlsStreamTest, RefusesAServerOfferingOnlyTls11) {
  TlsServerOptions options(ca_.issue_leaf(LeafOptions::for_name("server.test")));
  options.min_version = TLS1_VERSION;
  options.max_version = TLS1_1_VERSION;
  TlsTestServer server(io_.get_executor(), options);
  auto result = connect(server, "server.test");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("protocol"), std::string::npos) << result.error();
}

TEST_F(TlsStreamTest, ShutdownSendsCloseNotifyAndKeepsReading) {
  TlsTestServer server(io_.get_executor(), TlsServerOptions(ca_.issue_leaf(LeafOptions::for_name("server.test"))));
  auto stream = connect(server, "server.test");
  ASSERT_TRUE(stream.has_value()) << stream.error();
  std::string echoed = run_to_completion(io_, [&]() -> asio::awaitable<std::string> {
    std::string a = "hello ", b = "world";
    asio::const_buffer pieces[] = {asio::buffer(a), asio::buffer(b)};
    EXPECT_TRUE((co_await (*stream)->write_all(pieces)).has_value());
    EXPECT_TRUE((co_await (*stream)->flush()).has_value());
    EXPECT_TRUE((co_await (*stream)->shutdown()).has_value());
    std::string out;
    char buffer[3];
    for (;;) {
      auto n = co_await (*stream)->read_some(asio::buffer(buffer));
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      out.append(buffer, *n);
    }
    co_return out;
  }());
  EXPECT_EQ(echoed, "hello world");
  EXPECT_TRUE((*stream)->remote_endpoint().has_value());
  (*stream)->close();
  EXPECT_FALSE((*stream)->remote_endpoint().has_value());
}

// A TLS 1.2 server that asks for renegotiation again and again, on a
// connection the client only reads: each refusal goes out from the read
// side as it is made, so nothing piles up waiting for a write that never
// comes, and the data behind the flood still arrives.
TEST_F(TlsStreamTest, RenegotiationFloodIsRefusedFromTheReadSide) {
  constexpr std::size_t HELLO_REQUESTS = 20000;
  TlsServerOptions options(ca_.issue_leaf(LeafOptions::for_name("server.test")));
  options.mode = TlsServerOptions::Mode::HelloRequestFlood;
  options.max_version = TLS1_2_VERSION;
  options.hello_requests = HELLO_REQUESTS;
  TlsTestServer server(io_.get_executor(), options);
  auto stream = connect(server, "server.test");
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ((*stream)->protocol_version(), "TLSv1_2");

  std::string received = run_to_completion(io_, [&]() -> asio::awaitable<std::string> {
    std::string out;
    char buffer[16];
    while (out.size() < 4) {
      auto n = co_await (*stream)->read_some(asio::buffer(buffer));
      EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
      if (!n || *n == 0) break;
      out.append(buffer, *n);
    }
    co_return out;
  }());
  EXPECT_EQ(received, "done");
  EXPECT_EQ(server.hello_requests_sent(), HELLO_REQUESTS);
  // One alert record (at least 7 bytes) per request reached the server
  // while the client never wrote.
  ASSERT_TRUE(kelvane_common::async::testing::run_until(
      io_, [&] { return server.bytes_received_after_flood() >= 7 * HELLO_REQUESTS; }))
      << server.bytes_received_after_flood() << " bytes";
  (*stream)->close();
}

#ifdef __linux__
// The same flood to a server that reads nothing: the client's refusals back
// up until its read waits for room in the socket, which only the peer could
// make. Cancelling the read (as the reader's shutdown does) ends it with
// operation_aborted whenever the cancellation comes: once the refusals back
// up, or at each step of the read (emitted from the step itself, or posted
// to run once the read waits), and the read ends at its next step at the
// latest.
TEST_F(TlsStreamTest, AReadWaitingToSendRefusalsEndsWhenCancelled) {
  using Step = TlsStream::ReadStep;
  struct Case {
    const char* what;
    std::optional<Step> at;  // none: from outside, once the refusals back up
    bool posted;             // emitted by a handler queued behind the step
  };
  const Case cases[] = {
      {"once the refusals back up", std::nullopt, false},
      {"between two sends", Step::Sent, false},
      {"behind a send", Step::Sent, true},
      {"about to wait for room", Step::WaitingForRoom, false},
      {"while waiting for room", Step::WaitingForRoom, true},
      {"about to read", Step::WaitingForData, false},
      {"while reading", Step::WaitingForData, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServerOptions options(ca_.issue_leaf(LeafOptions::for_name("server.test")));
    options.mode = TlsServerOptions::Mode::HelloRequestFlood;
    options.max_version = TLS1_2_VERSION;
    options.hello_requests = 1'000'000;  // more than ever goes out before both sides back up
    options.receive_buffer = 4096;
    TlsTestServer server(io_.get_executor(), options);
    auto stream = connect(server, "server.test", nullptr, 4096);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    const int fd = (*stream)->socket().native_handle();

    asio::cancellation_signal cancel;
    bool fired = false;    // the step was met (and the emission made or queued)
    bool emitted = false;
    int steps_after = 0;  // steps the read met once cancelled
    auto emit = [&] {
      emitted = true;
      cancel.emit(asio::cancellation_type::terminal);
    };
    (*stream)->set_read_step_hook([&](Step step) {
      if (emitted) {
        ++steps_after;
      } else if (!fired && c.at == step) {
        fired = true;
        if (c.posted) {
          asio::post((*stream)->get_executor(), emit);
        } else {
          emit();
        }
      }
    });
    std::optional<Result<std::size_t, std::error_code>> read;
    asio::co_spawn(
        (*stream)->get_executor(),
        [&]() -> asio::awaitable<void> {
          char buffer[16];
          read.emplace(co_await (*stream)->read_some(asio::buffer(buffer), cancel.slot()));
        },
        asio::detached);
    if (!c.at) {
      // Refusals the client could not hand to the peer sit in its socket.
      auto unsent = [fd] {
        int queued = 0;
        return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
      };
      ASSERT_TRUE(kelvane_common::async::testing::run_until(io_, [&] { return read.has_value() || unsent() > 1024; }))
          << unsent() << " bytes unsent";
      ASSERT_FALSE(read.has_value()) << "the read ended by itself";
      emit();
    }
    ASSERT_TRUE(kelvane_common::async::testing::run_until(io_, [&] { return read.has_value(); }));
    ASSERT_TRUE(emitted) << "the read ended by itself";
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(read->error(), asio::error::operation_aborted);
    EXPECT_LE(steps_after, 1) << "the read went on after its cancellation";
    (*stream)->set_read_step_hook(nullptr);
    (*stream)->close();
  }
}
#endif

// Both ends of our own stream: what the server wrote arrives, then a TCP
// close without close_notify fails the read with stream_truncated (an
// orderly end would read 0).
TEST_F(TlsStreamTest, ServerRoleAndATruncatedStream) {
  asio::ssl::context server_context(asio::ssl::context::tls_server);
  auto identity = ca_.issue_leaf(LeafOptions::for_name("server.test"));
  server_context.use_certificate_chain(asio::buffer(identity.certificate_pem));
  server_context.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});

  auto outcome = run_to_completion(io_, [&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket accepted(asio::make_strand(executor));
    std::optional<bool> served;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<bool> {
          co_await acceptor.async_accept(accepted, asio::use_awaitable);
          auto server = co_await TlsStream::accept(std::move(accepted), server_context.native_handle());
          if (!server) co_return false;
          std::string data = "abc";
          asio::const_buffer piece[] = {asio::buffer(data)};
          if (!(co_await (*server)->write_all(piece))) co_return false;
          (*server)->close();
          co_return true;
        },
        [&](std::exception_ptr, bool ok) { served = ok; });
    auto client = co_await connect_to(acceptor.local_endpoint(), config_, "server.test");
    if (!client) co_return "connect: " + client.error();
    std::string out;
    char buffer[8];
    for (;;) {
      auto n = co_await (*client)->read_some(asio::buffer(buffer));
      if (!n) co_return out + " / " + n.error().message() + (served == true ? "" : " / server side failed");
      if (*n == 0) co_return out + " / end";
      out.append(buffer, *n);
    }
  }());
  EXPECT_EQ(outcome, "abc / " + std::error_code(asio::ssl::error::stream_truncated).message());
}

// One vectored write of small and large pieces (small ones share a record,
// large ones are encrypted where they lie) arrives whole and in order, and
// a read into a large buffer takes several records at once.
TEST_F(TlsStreamTest, VectoredWriteOfSmallAndLargePiecesArrivesInOrder) {
  asio::ssl::context server_context(asio::ssl::context::tls_server);
  auto identity = ca_.issue_leaf(LeafOptions::for_name("server.test"));
  server_context.use_certificate_chain(asio::buffer(identity.certificate_pem));
  server_context.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});

  std::vector<std::vector<char>> pieces;
  std::string expected;
  for (std::size_t size : {3u, 100000u, 5u, 4096u, 4097u, 300001u, 1u, 70000u}) {
    std::vector<char> piece(size);
    for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (expected.size() + i) % 23);
    expected.append(piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  struct Outcome {
    std::string received;
    std::size_t largest_read = 0;
  };
  auto outcome = run_to_completion(io_, [&]() -> asio::awaitable<Outcome> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket accepted(asio::make_strand(executor));
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await acceptor.async_accept(accepted, asio::use_awaitable);
          auto server = co_await TlsStream::accept(std::move(accepted), server_context.native_handle());
          if (!server) co_return;
          std::vector<asio::const_buffer> out;
          for (const auto& piece : pieces) out.push_back(asio::buffer(piece));
          (void)co_await (*server)->write_all(out);
          (void)co_await (*server)->shutdown();
        },
        asio::detached);
    Outcome result;
    auto client = co_await connect_to(acceptor.local_endpoint(), config_, "server.test");
    if (!client) co_return result;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto n = co_await (*client)->read_some(asio::buffer(buffer));
      if (!n || *n == 0) co_return result;
      result.received.append(buffer.data(), *n);
      result.largest_read = std::max(result.largest_read, *n);
    }
  }());
  EXPECT_EQ(outcome.received.size(), expected.size());
  EXPECT_TRUE(outcome.received == expected);
  // More than one record's 16 KiB in one read.
  EXPECT_GT(outcome.largest_read, 16384u);
}

// One task writes while another reads the same stream, on its strand, with
// the io_context running on two threads.
TEST(TlsStreamConcurrency, ReaderAndWriterTasksShareOneStream) {
  asio::io_context io;
  TestCa ca;
  auto config = TlsClientConfig::create_with_test_anchors(*generate_default_provider(), std::vector{ca.certificate_pem()});
  TlsTestServer server(io.get_executor(), TlsServerOptions(ca.issue_leaf(LeafOptions::for_name("server.test"))));
  auto work = asio::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });

  auto stream = asio::co_spawn(io, connect_to(server.endpoint(), config, "server.test"), asio::use_future).get();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  TlsStream& s = **stream;

  // Writes larger than the stream's 1 MiB encryption step, of an odd size.
  constexpr std::size_t CHUNK = 1100001;
  constexpr int CHUNKS = 4;
  auto writer = asio::co_spawn(
      s.get_executor(),
      [&]() -> asio::awaitable<bool> {
        std::vector<char> chunk(CHUNK);
        for (int i = 0; i < CHUNKS; ++i) {
          std::fill(chunk.begin(), chunk.end(), static_cast<char>(i));
          asio::const_buffer piece[] = {asio::buffer(chunk)};
          if (!(co_await s.write_all(piece))) co_return false;
        }
        co_return (co_await s.shutdown()).has_value();
      },
      asio::use_future);
  auto reader = asio::co_spawn(
      s.get_executor(),
      [&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
        std::vector<char> buffer(10000);
        std::size_t total = 0;
        bool in_order = true;
        for (;;) {
          auto n = co_await s.read_some(asio::buffer(buffer));
          if (!n || *n == 0) co_return std::pair{total, in_order && n.has_value()};
          for (std::size_t i = 0; i < *n; ++i) in_order &= buffer[i] == static_cast<char>((total + i) / CHUNK);
          total += *n;
        }
      },
      asio::use_future);
  EXPECT_TRUE(writer.get());
  auto [total, in_order] = reader.get();
  EXPECT_EQ(total, CHUNK * CHUNKS);
  EXPECT_TRUE(in_order);

  asio::post(s.get_executor(), asio::use_future([&] { stream->reset(); })).get();
  server.stop();
  work.reset();
  io.stop();
  a.join();
  b.join();
}

}  // namespace
}  // namespace kelvane_common::network::tls
