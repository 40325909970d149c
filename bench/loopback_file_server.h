// The local file server on loopback and one client network to it (plain
// TCP), shared by the benchmarks that drive the client against a server; and
// a client stack (caches, scheduler, facade) over that network.
//
// Built and torn down on the benchmark's own thread, never on the runtime's;
// the runtime outlives it. Tear-down drops the service client first, then
// cancels the network's background tasks and waits for them, then stops the
// server and waits until it is idle.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/leaderless/leaderless.h"
#include "client/operations/file_system.h"
#include "client/service/network/client_network.h"
#include "client/service/testing/file_system_model.h"
#include "client/service/testing/local_file_server.h"
#include "client/transaction/scheduler.h"
#include "common/async/runtime.h"

namespace tamsel_bench {

inline constexpr kelvane_common::types::FileSystemId BENCH_FILE_SYSTEM{0xff};

// The workers of the one runtime that the client and the local file server
// share.
inline constexpr std::size_t BENCH_RUNTIME_WORKERS = 4;

// The set-up block's line on the machine.
inline void add_machine_context() {
  benchmark::AddCustomContext("machine", fmt::format("{} hardware threads; runtime of {} workers shared by the "
                                                     "client and the local file server",
                                                     std::thread::hardware_concurrency(), BENCH_RUNTIME_WORKERS));
}

// Runs `task` on the runtime and waits for its result.
template <typename T>
T run(kelvane_common::async::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

class LoopbackFileServer {
 public:
  LoopbackFileServer(kelvane_common::async::Runtime& runtime,
                     std::shared_ptr<tamsel_client::service::testing::FileSystemModel> model) {
    namespace service = tamsel_client::service;
    service::testing::LocalFileServerOptions server_options;
    server_options.record_requests = false;
    server_options.model = std::move(model);
    server_ = std::make_unique<service::testing::LocalFileServer>(runtime.executor(), std::move(server_options));

    service::network::ClientNetworkOptions options;
    options.file_system_id = BENCH_FILE_SYSTEM;
    options.client_version = 806;
    options.hostname = "bench-host";
    options.endpoint_source = server_->endpoint(0);
    options.executor = runtime.executor();
    auto network = service::network::get_client_network(std::move(options));
    tasks_ = network.background_tasks();
    client_.emplace(service::OwnedTamselServiceClient::create(std::move(network)));
  }

  ~LoopbackFileServer() {
    using namespace std::chrono_literals;
    client_.reset();
    tasks_->cancel();
    while (tasks_->running() > 0) std::this_thread::sleep_for(1ms);
    server_->stop();
    (void)server_->wait_until_idle();
  }

  LoopbackFileServer(const LoopbackFileServer&) = delete;
  LoopbackFileServer& operator=(const LoopbackFileServer&) = delete;

  tamsel_client::service::testing::LocalFileServer& server() const { return *server_; }
  tamsel_client::service::OwnedTamselServiceClient& client() { return *client_; }
  const tamsel_client::service::OwnedTamselServiceClient& client() const { return *client_; }
  tamsel_client::service::OwnedTamselServiceClient clone_client() const {
    return tamsel_client::service::OwnedTamselServiceClient((*client_)->clone_box());
  }

 private:
  std::unique_ptr<tamsel_client::service::testing::LocalFileServer> server_;
  std::shared_ptr<tamsel_client::service::network::BackgroundTasks> tasks_;
  std::optional<tamsel_client::service::OwnedTamselServiceClient> client_;
};

// One client of the server: new, empty caches, a scheduler with two
// processors (none when `with_scheduler` is false: a facade that only
// reads) and the facade over them.
struct ClientStack {
  std::shared_ptr<tamsel_client::transaction::TransactionScheduler> scheduler;
  std::shared_ptr<tamsel_client::operations::TamselFileSystem> fs;
};

inline ClientStack new_client_stack(kelvane_common::async::Runtime& runtime, const LoopbackFileServer& loopback,
                                    bool with_scheduler = true) {
  namespace operations = tamsel_client::operations;
  auto status = tamsel_client::filesystem_status::FileSystemStatus::create().first;
  auto caches = tamsel_client::cache::CacheBuilder{}.build(kelvane_common::types::InodeIdV1::ROOT, status);
  if (!caches) throw std::runtime_error("caches not built");
  ClientStack stack;
  if (with_scheduler) {
    stack.scheduler = tamsel_client::transaction::TransactionScheduler::create(
        runtime.executor(), *caches, loopback.clone_client(), status, 2, BENCH_FILE_SYSTEM);
  }
  stack.fs = operations::TamselFileSystem::create(
      *std::move(caches), loopback.clone_client(), stack.scheduler, tamsel_client::delegation::DelegationManager::create(),
      tamsel_client::leaderless::make_leaderless_flag().first, std::make_shared<operations::ClientDirectory>());
  return stack;
}

}  // namespace tamsel_bench
