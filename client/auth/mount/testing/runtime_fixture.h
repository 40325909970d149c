// Test support for the mount-server client: a fake clock, a small Runtime
// and a LocalMountServer, with helpers to run a coroutine to its end and to
// step the fake clock exactly when the code under test waits on it.
//
// Declaration order matters: the clock outlives the runtime, which outlives
// the server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "client/auth/mount/testing/local_mount_server.h"
#include "client/region/resolver.h"
#include "common/async/runtime.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::mount::testing {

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

// Names every host as the loopback address with the given port, counting
// the lookups in `calls` when given.
inline region::Resolver loopback_resolver(std::uint16_t port, int* calls = nullptr) {
  return [port, calls](std::string_view) -> kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string> {
    if (calls) ++*calls;
    return std::vector{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)};
  };
}

// A task's value as an optional, so that a value type without a default
// constructor can cross a task's completion.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

class MountServerFixture : public ::testing::Test {
 protected:
  explicit MountServerFixture(MountServerOptions options = {})
      : runtime_(std::make_unique<kelvane_common::async::Runtime>(kelvane_common::async::RuntimeOptions{2, 4})),
        server_(std::make_unique<LocalMountServer>(runtime_->executor(), std::move(options))) {}

  ~MountServerFixture() override {
    server_.reset();
    runtime_->stop();
    // Sleeps still registered with the fake clock hold handlers bound to the
    // runtime's executors: fire them while the runtime's context exists, so
    // they are queued there and destroyed with it.
    while (clock().advance_to_next_timer()) {
    }
    runtime_.reset();
  }

  kelvane_common::time::FakeClock& clock() { return clock_.clock(); }
  LocalMountServer& server() { return *server_; }
  kelvane_common::async::Runtime& runtime() { return *runtime_; }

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
                                     promise->set_exception(std::make_exception_ptr(
                                         std::runtime_error(result.error().debug_text())));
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

 private:
  kelvane_common::time::ScopedFakeClock clock_;
  std::unique_ptr<kelvane_common::async::Runtime> runtime_;
  std::unique_ptr<LocalMountServer> server_;
};

}  // namespace tamsel_client::auth::mount::testing
