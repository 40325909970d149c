// BackgroundTasks: the long-lived tasks of one client network (network
// gauges, failure reports, endpoint changes).
//
// Held by the copies of the protocol client that callers hold; the tasks
// themselves hold copies without it, so the last caller's copy going away
// (or `cancel`) stops them by cancellation instead of leaving them to run
// for the life of the runtime.
//
// Thread safety: safe from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <utility>

#include "common/async/runtime.h"

namespace tamsel_client::service::network {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(asio::any_io_executor executor) : tasks_(std::move(executor)) {}

  void spawn(asio::awaitable<void> task) { tasks_.spawn(std::move(task)); }
  // Asks every task to stop; they end at their next wait.
  void cancel() { tasks_.cancel_all(); }
  // Tasks still running.
  [[nodiscard]] std::size_t running() const { return tasks_.size(); }

 private:
  kelvane_common::async::TaskSet tasks_;
};

}  // namespace tamsel_client::service::network
