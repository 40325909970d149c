// Test support for the mount-server client: a fake clock, a small Runtime
// and a LocalMountServer, with helpers to run a coroutine to its end and to
// step the fake clock exactly when the code under test waits on it.
//
// The clock outlives the runtime (both held by RuntimeFixture), which
// outlives the server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "client/auth/mount/testing/local_mount_server.h"
#include "client/region/resolver.h"
#include "common/async/testing/runtime_fixture.h"

namespace tamsel_client::auth::mount::testing {

using kelvane_common::async::testing::as_optional;
using kelvane_common::async::testing::eventually;
using kelvane_common::async::testing::REAL_TIME_LIMIT;

// Names every host as the loopback address with the given port, counting
// the lookups in `calls` when given.
inline region::Resolver loopback_resolver(std::uint16_t port, int* calls = nullptr) {
  return [port, calls](std::string_view) -> kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string> {
    if (calls) ++*calls;
    return std::vector{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)};
  };
}

class MountServerFixture : public kelvane_common::async::testing::RuntimeFixture {
 protected:
  explicit MountServerFixture(MountServerOptions options = {})
      : server_(std::make_unique<LocalMountServer>(runtime().executor(), std::move(options))) {}

  ~MountServerFixture() override { server_.reset(); }

  LocalMountServer& server() { return *server_; }

 private:
  std::unique_ptr<LocalMountServer> server_;
};

}  // namespace tamsel_client::auth::mount::testing
