/*
 * Tests insecure connections against the fixture's local mount server. The cases cover a socket
 * address that skips the resolver and resolver failures mapped to their messages. They also cover
 * a resolver whose second endpoint is never tried, and a TCP connect that stays pending until the
 * stage timeout ends it on the fixture's fake clock.
 */
#include "client/auth/mount/connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include "client/auth/iam/testing/loopback_http_server.h"
#include "client/auth/mount/testing/runtime_fixture.h"
#include "common/log/log.h"

namespace tamsel_client::auth::mount {
namespace {

using kelvane_common::network::NetworkError;
using testing::loopback_resolver;
using ConnectResult = kelvane_common::Result<std::unique_ptr<MountStream>, NetworkError>;

class MountConnectionPlain : public testing::MountServerFixture {
 protected:
  ConnectResult connect(const std::string& address, bool insecure, const MountConnectOptions& options) {
    return run(connect_to_mount_server(address, address.substr(0, address.find(':')), insecure, options));
  }
};

TEST_F(MountConnectionPlain, SocketAddressNeedsNoLookup) {
  kelvane_common::log::Capture logs;
  // loopback_resolver bumps this on each lookup, so 0 afterwards proves the resolver was not
  // called.
  int lookups = 0;
  MountConnectOptions options;
  options.resolver = loopback_resolver(server().endpoint().port(), &lookups);
  auto stream = connect(server().address(), true, options);
  ASSERT_TRUE(stream.has_value()) << stream.error().debug_text();
  EXPECT_EQ((*stream)->kind(), MountStream::Kind::Plain);
  EXPECT_EQ(lookups, 0);
  // Every duration reads 0ms because the fixture's clock is not advanced during the call.
  EXPECT_EQ(logs.count_containing("[MOUNT-TIMING] connect_to_mount_server: 0ms (dns=0ms, tcp=0ms, tls=n/a)"), 1u);
}

TEST_F(MountConnectionPlain, LookupFailures) {
  struct Case {
    std::string address;
    region::Resolver resolver;
    std::string message;
  };
  auto failing = [](std::string_view) -> kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string> {
    return kelvane_common::fail(std::string("Name or service not known"));
  };
  auto empty = [](std::string_view) -> kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string> {
    return std::vector<asio::ip::tcp::endpoint>{};
  };
  // The last two addresses reach system_resolver, whose own parse errors appear after the "Could
  // not resolve" prefix.
  for (const Case& c : std::vector<Case>{
           {"mount.test:8100", failing, "Could not resolve mount server address: Name or service not known"},
           {"mount.test:8100", empty, "No DNS records found for the mount server."},
           {"no-port-here", region::system_resolver(), "Could not resolve mount server address: invalid socket address"},
           {"mount.test:", region::system_resolver(), "Could not resolve mount server address: invalid port value"},
       }) {
    MountConnectOptions options;
    options.resolver = c.resolver;
    auto stream = connect(c.address, true, options);
    ASSERT_FALSE(stream.has_value()) << c.address;
    EXPECT_EQ(stream.error(), NetworkError::connection_failed(c.message));
  }
}

TEST_F(MountConnectionPlain, OnlyTheFirstAddressIsTried) {
  // A loopback port whose connects are refused, used as the first resolved endpoint.
  auth::iam::testing::RefusingLoopbackPort refusing;
  const auto refusing_port = static_cast<std::uint16_t>(refusing.port());
  MountConnectOptions options;
  options.resolver = [&](std::string_view) -> kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string> {
    // The refused endpoint comes first and the live server second, so any fallback would reach the
    // server.
    return std::vector{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), refusing_port), server().endpoint()};
  };
  auto stream = connect("mount.test:8100", true, options);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), NetworkError::Kind::ConnectionFailed);
  EXPECT_EQ(stream.error().text().rfind("Could not connect to mount server: ", 0), 0u) << stream.error().text();
  // The server saw no connection, which shows the second endpoint was not attempted.
  EXPECT_EQ(server().connections(), 0u);
}

// A listener with a backlog of 0 and one connection it never accepts has a
// full accept queue: the kernel drops further SYNs, so a connect to it stays
// pending, as towards a host that does not answer.
TEST_F(MountConnectionPlain, TcpConnectIsBoundedByTheStageTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // This socket takes the listener's single queue slot. Its nonblocking connect returns at once,
  // and the poll below waits for it.
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  (void)::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address);
  pollfd established{queued, POLLOUT, 0};
  // Waits up to 20 s of real time until the queued connect is writable, meaning it was
  // established.
  ASSERT_EQ(::poll(&established, 1, 20'000), 1);

  const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto future = start(connect_to_mount_server(target, "127.0.0.1", true, MountConnectOptions{}));
  // The connect's time limit is the only timer; nothing ends the wait before it.
  ASSERT_TRUE(testing::eventually([&] { return clock().next_timer() == clock().now() + MOUNT_STAGE_TIMEOUT; }));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // At 9999 ms the connect must still be pending, so the limit does not fire early.
  clock().advance(MOUNT_STAGE_TIMEOUT - std::chrono::milliseconds(1));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The last millisecond reaches the deadline exactly.
  clock().advance(std::chrono::milliseconds(1));
  ASSERT_EQ(future.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
  // whole_millis of the 10 s stage timeout gives the 10000ms in the message.
  EXPECT_EQ(future.get().error(),
            NetworkError::connection_failed("Could not connect to mount server: TCP connect timed out after 10000ms"));
  ::close(queued);
  ::close(listener);
}

}  // namespace
}  // namespace tamsel_client::auth::mount
