// Test support for the remote operations: the file-server fixture with a
// client that reaches the server through a local mount server (and so has
// read endpoints), and a recorder of the request data the server was
// handed.
//
// The fixture's server must have at least `read_endpoints + 1` locations.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/auth/mount/testing/local_mount_server.h"
#include "client/service/testing/file_server_fixture.h"

namespace tamsel_client::service::testing {

// Keeps the request data of every request its responders answer.
class SeenRequests {
 public:
  // `answer`, keeping each request first. Safe from any thread.
  [[nodiscard]] Responder keep(Responder answer) {
    return [this, answer = std::move(answer)](const RequestOperation& request) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      return answer(request);
    };
  }
  [[nodiscard]] std::vector<RequestOperation> all() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RequestOperation> seen_;
};

class OperationsFixture : public FileServerFixture {
 protected:
  explicit OperationsFixture(std::size_t locations) : FileServerFixture(with_locations(locations)) {}

  // A client whose mount server grants location 0 as the control endpoint
  // and locations 1 to `read_endpoints` as read endpoints.
  network::ProtocolClientNetwork mounted_client(std::size_t read_endpoints) {
    mount_server_ = std::make_unique<auth::mount::testing::LocalMountServer>(runtime().executor());
    auth::mount::testing::GrantOptions grant;
    grant.endpoint_port = std::to_string(server().endpoint(0).port());
    for (std::size_t i = 1; i <= read_endpoints; ++i) {
      grant.read_endpoints.push_back({"127.0.0.1", std::to_string(server().endpoint(i).port()), "read.local.test"});
    }
    mount_server_->set_grant(grant);
    auto [changes, changes_receiver] =
        kelvane_common::async::make_broadcast<auth::mount::AuthenticationState>(auth::mount::ENDPOINT_CHANGES_CAPACITY);
    auto [flag, flag_receiver] = leaderless::make_leaderless_flag();
    auto auth_client = run(auth::mount::AuthenticationClient::create(
        mount_server_->address(), *kelvane_common::types::MountName::parse("acct/disk"),
        std::string(auth::mount::testing::LOCAL_MOUNT_SERVER_TOKEN), std::nullopt, std::nullopt, changes,
        flag_receiver, /*insecure=*/true));
    EXPECT_TRUE(auth_client.has_value()) << auth_client.error().debug_text();
    auto options = direct_options();
    options.endpoint_source = *auth_client;
    options.endpoint_changes = changes_receiver;
    options.leaderless_reads = flag;
    return make_client(std::move(options));
  }

 private:
  static LocalFileServerOptions with_locations(std::size_t locations) {
    LocalFileServerOptions options;
    options.locations = locations;
    return options;
  }

  std::unique_ptr<auth::mount::testing::LocalMountServer> mount_server_;
};

}  // namespace tamsel_client::service::testing
