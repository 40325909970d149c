// Test support for the client network: a fake clock, a small Runtime and a
// LocalFileServer, with helpers to build a client network against it, to
// run coroutines to their end, and to step the fake clock exactly when the
// code under test waits on it.
//
// Declaration order matters: the clock outlives the runtime, which outlives
// the server. Clients built by a test must be dropped (or closed) before the
// fixture goes away; tests keep them as locals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "client/service/network/client_network.h"
#include "client/service/testing/local_file_server.h"
#include "common/async/runtime.h"
#include "common/time/clock.h"

namespace tamsel_client::service::testing {

// How long a test waits, in real time, for something that must happen
// promptly before it declares a hang.
inline constexpr std::chrono::seconds REAL_TIME_LIMIT{20};

// Waits (in real time) until `condition` holds; false on a hang.
inline bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + REAL_TIME_LIMIT;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

class FileServerFixture : public ::testing::Test {
 protected:
  explicit FileServerFixture(LocalFileServerOptions options = {}, std::size_t workers = 2)
      : runtime_(std::make_unique<kelvane_common::async::Runtime>(kelvane_common::async::RuntimeOptions{workers, 4})),
        server_(std::make_unique<LocalFileServer>(runtime_->executor(), std::move(options))) {}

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
    runtime_->stop();
    // Sleeps still registered with the fake clock hold handlers bound to the
    // runtime's executors: fire them while the runtime's context exists.
    while (clock().advance_to_next_timer()) {
    }
    runtime_.reset();
  }

  kelvane_common::time::FakeClock& clock() { return clock_.clock(); }
  LocalFileServer& server() { return *server_; }
  kelvane_common::async::Runtime& runtime() { return *runtime_; }

  // Options of a direct connection to location 0 of the server.
  network::ClientNetworkOptions direct_options() {
    network::ClientNetworkOptions options;
    options.file_system_id = kelvane_common::types::FileSystemId(0xff);
    options.client_version = 806;
    options.hostname = "test-host";
    options.attachment_buffers = 4;
    options.endpoint_source = server_->endpoint(0);
    options.executor = runtime_->executor();
    return options;
  }

  network::ProtocolClientNetwork make_client(std::optional<network::ClientNetworkOptions> options = std::nullopt) {
    auto client = network::get_client_network(options ? std::move(*options) : direct_options());
    tasks_.push_back(client.background_tasks());
    return client;
  }

  // Starts `task` on the runtime; the future holds its value.
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    kelvane_common::async::spawn(runtime_->executor(), as_optional(std::move(task)),
                                 [promise](kelvane_common::async::TaskResult<std::optional<T>> result) {
                                   if (result) {
                                     promise->set_value(std::move(**result));
                                   } else {
                                     promise->set_exception(
                                         std::make_exception_ptr(std::runtime_error(result.error().debug_text())));
                                   }
                                 });
    return future;
  }

  // Runs `task` to its end (which must not need the fake clock to move).
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = start(std::move(task));
    if (future.wait_for(REAL_TIME_LIMIT) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  // Waits until the earliest timer on the fake clock falls exactly `delay`
  // from now, then moves the clock that far. False when no such timer comes.
  bool advance_when_next_timer_is(kelvane_common::time::Duration delay) {
    bool seen = eventually([&] { return clock().next_timer() == clock().now() + delay; });
    if (seen) clock().advance(delay);
    return seen;
  }

  // Runs `future` to its end, moving the fake clock over short waits only
  // (back-offs and reconnection delays of at most `short_wait`), never over
  // a deadline: a reply still in flight is never timed out by the test.
  template <typename T>
  T finish_over_short_waits(std::future<T>& future,
                            kelvane_common::time::Duration short_wait = std::chrono::milliseconds(500)) {
    const auto limit = std::chrono::steady_clock::now() + REAL_TIME_LIMIT;
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "task did not finish";
        std::abort();
      }
      const auto next = clock().next_timer();
      if (next != kelvane_common::time::Instant::max() && next <= clock().now() + short_wait) {
        clock().advance(next - clock().now());
      }
    }
    return future.get();
  }

 private:
  kelvane_common::time::ScopedFakeClock clock_;
  std::unique_ptr<kelvane_common::async::Runtime> runtime_;
  std::unique_ptr<LocalFileServer> server_;
  std::vector<std::shared_ptr<network::BackgroundTasks>> tasks_;
};

}  // namespace tamsel_client::service::testing
