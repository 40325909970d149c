// Test support for the client network: a fake clock, a small Runtime and a
// LocalFileServer, with helpers to build a client network against it, to
// run coroutines to their end, and to step the fake clock exactly when the
// code under test waits on it.
//
// The clock outlives the runtime (both held by RuntimeFixture), which
// outlives the server. Clients built by a test must be dropped (or closed) before the
// fixture goes away; tests keep them as locals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "client/service/network/client_network.h"
#include "client/service/testing/local_file_server.h"
#include "common/async/testing/runtime_fixture.h"
#include "common/time/clock.h"

namespace tamsel_client::service::testing {

using kelvane_common::async::testing::as_optional;
using kelvane_common::async::testing::eventually;
using kelvane_common::async::testing::REAL_TIME_LIMIT;

class FileServerFixture : public kelvane_common::async::testing::RuntimeFixture {
 protected:
  explicit FileServerFixture(LocalFileServerOptions options = {}, std::size_t workers = 2)
      : RuntimeFixture(workers), server_(std::make_unique<LocalFileServer>(runtime().executor(), std::move(options))) {}

  ~FileServerFixture() override {
    // Background tasks wait in channels that nothing else closes: they must
    // see their cancellation before the runtime stops, or their frames leak.
    for (auto& tasks : tasks_) {
      tasks->cancel();
      EXPECT_TRUE(eventually([&] { return tasks->running() == 0; })) << "background tasks did not stop";
    }
    tasks_.clear();
    server_->stop();
    EXPECT_TRUE(server_->wait_until_idle()) << "server connections still open at the end of the test";
    server_.reset();
  }

  LocalFileServer& server() { return *server_; }

  // Options of a direct connection to location 0 of the server.
  network::ClientNetworkOptions direct_options() {
    network::ClientNetworkOptions options;
    options.file_system_id = kelvane_common::types::FileSystemId(0xff);
    options.client_version = 806;
    options.hostname = "test-host";
    options.attachment_buffers = 4;
    options.endpoint_source = server_->endpoint(0);
    options.executor = runtime().executor();
    return options;
  }

  network::ProtocolClientNetwork make_client(std::optional<network::ClientNetworkOptions> options = std::nullopt) {
    auto client = network::get_client_network(options ? std::move(*options) : direct_options());
    tasks_.push_back(client.background_tasks());
    return client;
  }

  // Runs `future` to its end, moving the fake clock over short waits only
  // (back-offs and reconnection delays of at most `short_wait`), never over
  // a deadline: a reply still in flight is never timed out by the test.
  template <typename T>
  T finish_over_short_waits(std::future<T>& future,
                            kelvane_common::time::Duration short_wait = std::chrono::milliseconds(500)) {
    const auto limit = std::chrono::steady_clock::now() + REAL_TIME_LIMIT;
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) abort_hung_task();
      const auto next = clock().next_timer();
      if (next != kelvane_common::time::Instant::max() && next <= clock().now() + short_wait) {
        clock().advance(next - clock().now());
      }
    }
    return future.get();
  }

 private:
  std::unique_ptr<LocalFileServer> server_;
  std::vector<std::shared_ptr<network::BackgroundTasks>> tasks_;
};

}  // namespace tamsel_client::service::testing
