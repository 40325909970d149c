/*
 * Tests TLS connections against a local mount server whose leaf certificate is issued per case.
 * The client trusts only the test CA through an injected TLS configuration. The table covers IP
 * and DNS name matching, a mismatched name and an untrusted issuer. A second test covers an
 * invalid server name and a handshake that stalls until the stage timeout fires on the fake clock.
 * Each test tears down the server and the runtime, then drains the fake clock's remaining timers.
 */
#include "client/auth/mount/connection.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "client/auth/mount/testing/runtime_fixture.h"
#include "common/log/log.h"
#include "common/network/testing/test_ca.h"
#include "common/network/tls/provider.h"

namespace tamsel_client::auth::mount {
namespace {

using kelvane_common::network::NetworkError;
using kelvane_common::network::testing::LeafOptions;
using kelvane_common::network::testing::TestCa;
using testing::LocalMountServer;
using testing::MountServerOptions;
using testing::MountServerReply;
using testing::loopback_resolver;
using ConnectResult = kelvane_common::Result<std::unique_ptr<MountStream>, NetworkError>;

// Builds options whose TLS configuration has the given CA as its only trust anchor, built anew for
// every connection like the production default.
MountConnectOptions trusting(const TestCa& ca, region::Resolver resolver) {
  MountConnectOptions options;
  options.resolver = std::move(resolver);
  // The PEM is captured by value, so the options do not depend on ca staying alive.
  options.tls_config = [pem = ca.certificate_pem()] {
    std::vector<std::string> anchors{pem};
    return kelvane_common::network::tls::TlsClientConfig::create_with_test_anchors(
        *kelvane_common::network::tls::generate_default_provider(), anchors);
  };
  return options;
}

TEST(MountConnectionTlsCases, NamesAndAuthorities) {
  TestCa ca;
  TestCa stranger("Untrusted Test CA");
  struct Case {
    std::string label;
    TestCa* issuer;
    LeafOptions leaf;
    bool by_name;  // connect as "mount.test:<port>" (else "127.0.0.1:<port>")
    bool passes;
  };
  std::vector<Case> cases{
      {"ip address in certificate", &ca, LeafOptions::for_ip("127.0.0.1"), false, true},
      {"dns name in certificate", &ca, LeafOptions::for_name("mount.test"), true, true},
      {"wrong dns name", &ca, LeafOptions::for_name("other.test"), true, false},
      {"name certificate for an ip address", &ca, LeafOptions::for_name("mount.test"), false, false},
      {"untrusted authority", &stranger, LeafOptions::for_name("mount.test"), true, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own fake clock and runtime, so timers and threads from one case cannot
    // reach the next.
    kelvane_common::time::ScopedFakeClock clock;
    kelvane_common::async::Runtime runtime({2, 2});
    {
      MountServerOptions options;
      options.tls = c.issuer->issue_leaf(c.leaf);
      LocalMountServer server(runtime.executor(), options);
      const std::string address =
          (c.by_name ? std::string("mount.test") : std::string("127.0.0.1")) + ":" + std::to_string(server.endpoint().port());
      kelvane_common::log::Capture logs;
      std::promise<ConnectResult> done;
      // The callback captures done by reference, so it must run before this block's stack frame
      // ends.
      kelvane_common::async::spawn(
          runtime.executor(),
          connect_to_mount_server(address, address.substr(0, address.find(':')), false,
                                  trusting(ca, loopback_resolver(server.endpoint().port()))),
          [&](kelvane_common::async::TaskResult<ConnectResult> result) { done.set_value(std::move(*result)); });
      auto future = done.get_future();
      if (future.wait_for(testing::REAL_TIME_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << c.label << ": connect did not finish";
        // Aborts instead of returning, because the still-running task's callback would later set a
        // promise that no longer exists.
        std::abort();
      }
      ConnectResult stream = future.get();
      // The TLS path logs exactly one timing line, without tls=n/a, whether or not the handshake
      // succeeds.
      EXPECT_EQ(logs.count_containing("[MOUNT-TIMING] connect_to_mount_server: "), 1u) << c.label;
      EXPECT_EQ(logs.count_containing("tls=n/a"), 0u) << c.label;
      if (c.passes) {
        EXPECT_TRUE(stream.has_value()) << c.label << ": " << stream.error().debug_text();
        if (stream) {
          EXPECT_EQ((*stream)->kind(), MountStream::Kind::Tls);
        }
      } else if (stream) {
        ADD_FAILURE() << c.label << ": connected";
      } else {
        EXPECT_EQ(stream.error().kind(), NetworkError::Kind::ConnectionFailed);
        // Every failing case surfaces as a connect failure, whatever the verification problem was.
        EXPECT_EQ(stream.error().text().rfind("Could not connect to mount server: ", 0), 0u) << stream.error().text();
      }
      // The server stops first, then the runtime, then every pending fake-clock timer is fired
      // until none remain.
      server.stop();
    }
    runtime.stop();
    while (clock->advance_to_next_timer()) {
    }
  }
}

TEST(MountConnectionTlsCases, InvalidServerNameAndStalledHandshake) {
  TestCa ca;
  kelvane_common::time::ScopedFakeClock clock;
  kelvane_common::async::Runtime runtime({2, 2});
  {
    MountServerOptions options;
    options.tls = ca.issue_leaf(LeafOptions::for_ip("127.0.0.1"));
    LocalMountServer server(runtime.executor(), options);
    auto run = [&](std::string address, std::string name) {
      // The promise lives in a shared_ptr held by the callback, so it survives after run returns
      // its future.
      auto done = std::make_shared<std::promise<ConnectResult>>();
      kelvane_common::async::spawn(runtime.executor(),
                                   connect_to_mount_server(address, name, false,
                                                           trusting(ca, loopback_resolver(server.endpoint().port()))),
                                   [done](kelvane_common::async::TaskResult<ConnectResult> result) {
                                     done->set_value(std::move(*result));
                                   });
      return done->get_future();
    };
    // The invalid name is rejected before any handshake, so this completes without the clock
    // moving.
    auto invalid = run(server.address(), "bad name!");
    ASSERT_EQ(invalid.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
    EXPECT_EQ(invalid.get().error(), NetworkError::connection_failed("Invalid server name 'bad name!': invalid dns name"));

    // The server reads the client's hello but does not answer it.
    server.push_reply(MountServerReply::stall_handshake());
    // A baseline so the wait below can tell when this connection's hello has arrived.
    const std::size_t before = server.bytes_received();
    auto stalled = run(server.address(), "127.0.0.1");
    // The client's hello has arrived: the handshake's time limit is the only timer.
    ASSERT_TRUE(testing::eventually([&] {
      return server.bytes_received() > before && clock->next_timer() == clock->now() + MOUNT_STAGE_TIMEOUT;
    }));
    EXPECT_NE(stalled.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    // Exactly one stage timeout moves the clock onto the handshake deadline.
    clock->advance(MOUNT_STAGE_TIMEOUT);
    ASSERT_EQ(stalled.wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
    EXPECT_EQ(stalled.get().error(),
              NetworkError::connection_failed("Could not connect to mount server: TLS handshake timed out after 10000ms"));
    server.stop();
  }
  runtime.stop();
  while (clock->advance_to_next_timer()) {
  }
}

}  // namespace
}  // namespace tamsel_client::auth::mount
