/*
 * Tests how the connection task opens its stream, against a loopback address, with a fake clock
 * and a captured log. FixedDelegate lets the handshake succeed or fail with a chosen error, and
 * ConnectionTest builds options for a single connection with a window of 4, then drives the
 * io_context until a condition holds. One test dials a port whose acceptor is already closed and
 * steps the fake clock one timer at a time. It then checks the back-off delays it reads from the
 * log and the ten-second warning. The other test shows that a handshake error outside the retried
 * kinds ends `create` with that error.
 */
#include "common/async/testing/run.h"
#include "common/network/client/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/network/client/oneshot_client.h"
#include "common/time/clock.h"

namespace kelvane_common::network::client {
namespace {

using namespace std::chrono_literals;

// Addresses one endpoint; its handshake fails with `handshake_error` when set.
class FixedDelegate final : public NetworkDelegate {
 public:
  explicit FixedDelegate(std::optional<NetworkError> handshake_error) : handshake_error_(std::move(handshake_error)) {}
  // The connection takes its address from its options, so this lookup only answers with an error.
  asio::awaitable<Result<asio::ip::tcp::endpoint, NetworkError>> get_location_address(NetworkLocationId) override {
    co_return fail(NetworkError::no_such_location("unused"));
  }
  asio::awaitable<Result<void, NetworkError>> initialize_connection(OneshotNetworkClient&, NetworkLocationId,
                                                                    std::uint64_t) override {
    // The chosen error is what the connection task meets after the TCP dial succeeds, before the
    // connection has ever been open.
    if (handshake_error_) co_return fail(*handshake_error_);
    co_return Result<void, NetworkError>{};
  }
  asio::awaitable<void> handle_unknown_operation(std::vector<raw::DecodedResponse>, NetworkRequestId) override {
    co_return;
  }

 private:
  std::optional<NetworkError> handshake_error_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionOptions options(asio::ip::tcp::endpoint address, std::optional<NetworkError> handshake_error = {}) {
    return ConnectionOptions{.index = 0,
                             .location = NetworkLocationId{0},
                             .address = address,
                             .delegate = std::make_shared<FixedDelegate>(std::move(handshake_error)),
                             .tls_server_name = std::nullopt,
                             .protocol = raw::RawProtocol::create(1, context::ContextFactory(std::nullopt)),
                             .request_window = RequestWindow(4),
                             .context_factory = context::ContextFactory(std::nullopt),
                             .tls_config = nullptr,
                             .executor = io_.get_executor()};
  }

  template <typename Done>
  void run_until(Done done) {
    // The test stops at once if the helper reports that the condition was never reached.
    ASSERT_TRUE(kelvane_common::async::testing::run_until(io_, done));
  }

  // The delays of the "retrying in" records, in order.
  std::vector<std::string> retry_delays() const {
    std::vector<std::string> delays;
    const std::string marker = "Failed to open connection, retrying in ";
    for (const auto& record : logs_.records()) {
      // Records without the marker, such as the ten-second warning, are skipped.
      auto at = record.message.find(marker);
      if (at == std::string::npos) continue;
      auto rest = record.message.substr(at + marker.size());
      // Keeps the text between the marker and the first colon: for "...retrying in 40ms: <error>"
      // this yields "40ms".
      delays.push_back(rest.substr(0, rest.find(':')));
    }
    return delays;
  }

  log::Capture logs_;
  asio::io_context io_;
  // Back-off sleeps wait on this clock, so the tests move time forward by hand instead of waiting
  // in real time.
  time::ScopedFakeClock clock_;
};

TEST_F(ConnectionTest, RefusedDialsBackOffWithoutEndAndWarnEveryTenSeconds) {
  asio::ip::tcp::endpoint closed;
  {
    // Port 0 picks a free port, and the acceptor is destroyed at the end of the block, so every
    // dial to `closed` is refused.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    closed = acceptor.local_endpoint();
  }
  bool returned = false;
  // Refused dials are retried without limit, so this handler should never run; `returned` records
  // whether it did.
  asio::co_spawn(io_, Connection::create(options(closed)),
                 [&](std::exception_ptr, Result<Connection, NetworkError>) { returned = true; });
  for (std::size_t failures = 1; failures <= 12; ++failures) {
    // Waits until the n-th failure has been logged, then fires the back-off timer that delays the
    // next attempt.
    run_until([&] { return retry_delays().size() == failures; });
    clock_->advance_to_next_timer();
  }
  // The delay starts at 10 ms and doubles up to 2.56 s; the next doubling, 5.12 s, is capped at 5
  // s.
  EXPECT_EQ(retry_delays(), (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms",
                                                      "1.28s", "2.56s", "5s", "5s", "5s"}));
  // The 11th failure comes 10.11 s into the run, the 12th 15.11 s: one warning.
  EXPECT_EQ(logs_.count_containing("Unable to open a connection for 10 seconds to 127.0.0.1:"), 1u);
  // The run ends at 15.11 s, before a 20-second warning could be due.
  EXPECT_EQ(logs_.count_containing("Unable to open a connection for 20 seconds"), 0u);
  EXPECT_TRUE(logs_.contains("Failed to connect to 127.0.0.1:"));
  EXPECT_FALSE(returned);
}

TEST_F(ConnectionTest, NonRetryableErrorBeforeTheFirstOpenEndsTheConnection) {
  // A listening acceptor lets the dial complete even though nothing accepts, so the failure comes
  // from the handshake.
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  std::optional<Result<Connection, NetworkError>> created;
  asio::co_spawn(io_, Connection::create(options(acceptor.local_endpoint(), NetworkError::unsupported_version("v9"))),
                 [&](std::exception_ptr, Result<Connection, NetworkError> result) { created.emplace(std::move(result)); });
  run_until([&] { return created.has_value(); });
  ASSERT_FALSE(created->has_value());
  // unsupported_version is not one of the retried errors and comes before the first open, so it
  // ends the task and `create` returns it unchanged.
  EXPECT_EQ(created->error(), NetworkError::unsupported_version("v9"));
  EXPECT_TRUE(logs_.contains("Fatal error opening connection to 127.0.0.1:"));
}

}  // namespace
}  // namespace kelvane_common::network::client
