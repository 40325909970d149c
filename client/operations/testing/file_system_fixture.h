// Test support for the file-system operations over the real client stack:
// the caches, the delegation manager, the transaction scheduler and the
// protocol client, connected over loopback to a local file server that
// serves an in-memory file system (FileSystemModel), all on the fake clock.
//
// "No request was made" is read from the model's request counters
// (`requests(variant)`). Tests seed the model (`model().make_directory`, ...)
// and give the client delegations through `delegation_manager()`.
//
// Tear-down: the facade and the scheduler go first (dropping the scheduler
// closes its loop), then the network's background tasks and the server
// (FileServerFixture), then the runtime and the clock.
#pragma once

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/leaderless/leaderless.h"
#include "client/operations/file_system.h"
#include "client/service/hints.h"
#include "client/service/testing/file_server_fixture.h"
#include "client/service/testing/file_system_model.h"
#include "client/transaction/executor.h"
#include "client/transaction/scheduler.h"

namespace tamsel_client::operations::testing {

using service::testing::FileSystemModel;
using service::testing::FileSystemModelOptions;
using RequestCase = service::testing::RequestCase;

class FileSystemFixture : public service::testing::FileServerFixture {
 protected:
  // Changes the client network's options before it is built (an endpoint
  // source other than the server's location 0, say); what it returns is kept
  // until the network is gone (a mount server the source talks to).
  struct NetworkSetupContext {
    asio::any_io_executor executor;
    service::testing::LocalFileServer& server;
    leaderless::LeaderlessSender leaderless_reads;  // the facade's flag
    // Runs a task to its end on the fixture's runtime.
    std::function<void(asio::awaitable<void>)> run;
  };
  using NetworkSetup =
      std::function<std::shared_ptr<void>(service::network::ClientNetworkOptions&, const NetworkSetupContext&)>;

  // `cache_sizes`: the capacities of the client's caches.
  explicit FileSystemFixture(FileSystemModelOptions model_options = {}, std::size_t locations = 1,
                             NetworkSetup network_setup = {}, cache::CacheBuilder cache_sizes = {})
      : FileServerFixture(with_model(std::make_shared<FileSystemModel>(model_options), locations)),
        status_(filesystem_status::FileSystemStatus::create().first),
        cache_(*cache_sizes.build(kelvane_common::types::InodeIdV1::ROOT, status_)),
        delegation_manager_(delegation::DelegationManager::create()),
        client_directory_(std::make_shared<ClientDirectory>()),
        leaderless_reads_(leaderless::make_leaderless_flag().first) {
    auto options = direct_options();
    options.hints = std::make_shared<service::network::CacheResponseHints>(cache_);
    options.delegations = std::make_shared<service::network::DelegationManagerRecorder>(delegation_manager_);
    options.client_directory = client_directory_;
    if (network_setup) {
      network_support_ = network_setup(
          options, NetworkSetupContext{runtime().executor(), server(), leaderless_reads_,
                                       [this](asio::awaitable<void> task) {
                                         (void)run([](asio::awaitable<void> task) -> asio::awaitable<bool> {
                                           co_await std::move(task);
                                           co_return true;
                                         }(std::move(task)));
                                       }});
    }
    network_.emplace(make_client(std::move(options)));
    const auto file_system_id = kelvane_common::types::FileSystemId(0xff);
    scheduler_ = transaction::TransactionScheduler::create_with_executor<transaction::TransactionExecutor>(
        runtime().executor(),
        [this](transaction::BytesPushed bytes_pushed) {
          return transaction::TransactionExecutor(service(), status_, std::move(bytes_pushed), cache_);
        },
        cache_, status_, 2, file_system_id);
    file_system_ = TamselFileSystem::create(cache_, service(), scheduler_, delegation_manager_, leaderless_reads_,
                                            client_directory_);
  }

  ~FileSystemFixture() override {
    // The scheduler's loop ends on its own after the last handle goes (with
    // one last sync), and the network's background tasks by cancellation:
    // both must be over before the runtime stops, or their frames, which
    // hold the whole client, are never freed.
    std::weak_ptr<kelvane_common::network::client::MultiplexingNetworkClient> client = network_->parts().network_client;
    network_->close();
    file_system_.reset();
    scheduler_.reset();
    network_.reset();
    EXPECT_TRUE(service::testing::eventually([&] { return client.expired(); })) << "the client stack outlived the test";
    // The connections' tasks see their cancellation through handlers posted
    // to the runtime: let those run before the runtime stops.
    for (int round = 0; round < 20; ++round) {
      (void)run([]() -> asio::awaitable<bool> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return true;
      }());
    }
  }

  FileSystemModel& model() { return *server().model(); }
  TamselFileSystem& file_system() { return *file_system_; }
  const std::shared_ptr<delegation::DelegationManager>& delegation_manager() { return delegation_manager_; }
  const cache::Cache& cache() { return cache_; }
  leaderless::LeaderlessSender& leaderless_reads() { return leaderless_reads_; }
  // A new handle to the client's service.
  service::OwnedTamselServiceClient service() { return service::OwnedTamselServiceClient(network_->clone_box()); }
  std::size_t requests(RequestCase variant) { return model().requests(variant); }

  // What the connection handshake does for a client that owns the disk.
  void delegate_root() {
    auto checked_out = run(service()->checkout(kelvane_common::types::InodeIdV1::ROOT, false, std::nullopt));
    ASSERT_TRUE(checked_out) << checked_out.error().debug_text();
    delegation_manager()->note_active_delegation_from_server(kelvane_common::types::InodeIdV1::ROOT);
  }
  // Commits everything queued; a failure fails the test.
  void sync() {
    auto synced = run(file_system().transaction_scheduler()->sync(std::nullopt, false));
    ASSERT_TRUE(synced) << synced.error().debug_text();
  }
  // Copies of the client's cached entry and attributes, if cached.
  std::optional<cache::directory::DirectoryEntryValue> cached_entry(kelvane_common::types::InodeIdV1 parent,
                                                                   const std::string& name) {
    auto ref = cache().dirent_cache.lookup(parent, kelvane_common::types::DirectoryEntryName(name));
    if (!ref) return std::nullopt;
    return *ref->read();
  }
  std::optional<cache::InodeMetadata> cached_metadata(kelvane_common::types::InodeIdV1 inode) {
    auto ref = cache().attribute_cache.get(inode);
    if (!ref) return std::nullopt;
    return *ref->read();
  }
  // The inode `name` names in the server's directory `parent`, if any.
  std::optional<std::uint64_t> server_entry(std::uint64_t parent, const std::string& name) {
    auto directory = model().inode(parent);
    if (!directory) return std::nullopt;
    for (const auto& [entry, id] : directory->entries) {
      if (entry == name) return id;
    }
    return std::nullopt;
  }

 private:
  static service::testing::LocalFileServerOptions with_model(std::shared_ptr<FileSystemModel> model,
                                                              std::size_t locations) {
    service::testing::LocalFileServerOptions options;
    options.model = std::move(model);
    options.locations = locations;
    return options;
  }

  filesystem_status::FileSystemStatus status_;
  cache::Cache cache_;
  std::shared_ptr<delegation::DelegationManager> delegation_manager_;
  std::shared_ptr<ClientDirectory> client_directory_;
  // The facade's flag (a setup may hand it to the network and to an
  // authentication client too).
  leaderless::LeaderlessSender leaderless_reads_;
  std::shared_ptr<void> network_support_;
  std::optional<service::network::ProtocolClientNetwork> network_;
  std::shared_ptr<transaction::TransactionScheduler> scheduler_;
  std::shared_ptr<TamselFileSystem> file_system_;
};

}  // namespace tamsel_client::operations::testing
