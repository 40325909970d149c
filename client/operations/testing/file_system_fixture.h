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

#include <atomic>
#include <cstddef>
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
#include "common/tx/manager.h"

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

  // `cache_sizes`: the capacities of the client's caches; `choose_processor`:
  // which of the scheduler's two processors runs each transaction a sync
  // queues (empty: at random). Building and tearing down the stack is
  // defined once, in the .cc, and not compiled again in every test file that
  // uses the fixture.
  explicit FileSystemFixture(FileSystemModelOptions model_options = {}, std::size_t locations = 1,
                             NetworkSetup network_setup = {}, cache::CacheBuilder cache_sizes = {},
                             kelvane_common::tx::manager::ProcessorChooser choose_processor = {});
  ~FileSystemFixture() override;

  FileSystemModel& model() { return *server().model(); }
  TamselFileSystem& file_system() { return *file_system_; }
  const std::shared_ptr<delegation::DelegationManager>& delegation_manager() { return delegation_manager_; }
  const cache::Cache& cache() { return cache_; }
  leaderless::LeaderlessSender& leaderless_reads() { return leaderless_reads_; }
  // A new handle to the client's service.
  service::OwnedTamselServiceClient service() { return service::OwnedTamselServiceClient(network_->clone_box()); }
  std::size_t requests(RequestCase variant) { return model().requests(variant); }

  // What the connection handshake does for a client that owns the disk.
  void delegate_root();
  // Commits everything queued; a failure fails the test.
  void sync();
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
  filesystem_status::FileSystemStatus status_;
  cache::Cache cache_;
  std::shared_ptr<delegation::DelegationManager> delegation_manager_;
  std::shared_ptr<ClientDirectory> client_directory_;
  // Shared by the facade and the network's handshakes.
  std::shared_ptr<ImmutableSubtrees> immutable_subtrees_;
  // The facade's flag (a setup may hand it to the network and to an
  // authentication client too).
  leaderless::LeaderlessSender leaderless_reads_;
  std::shared_ptr<void> network_support_;
  std::optional<service::network::ProtocolClientNetwork> network_;
  std::shared_ptr<transaction::TransactionScheduler> scheduler_;
  std::shared_ptr<TamselFileSystem> file_system_;
};

// The scheduler's two processors taking turns, so that two changes one sync
// queues one after the other are committed side by side.
inline kelvane_common::tx::manager::ProcessorChooser processors_taking_turns() {
  return [next = std::make_shared<std::atomic<std::size_t>>(0)](std::size_t count) {
    return next->fetch_add(1) % count;
  };
}

}  // namespace tamsel_client::operations::testing
