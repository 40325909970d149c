/*
 * Builds the client stack the file-system tests run over and takes it down again. The constructor
 * first hands the FileServerFixture base a model-backed server. It then puts the fixture's cache,
 * status, delegation manager, client directory, immutable subtrees and leaderless flag into the
 * network's options, and builds the network. Next comes the transaction scheduler over that
 * network and cache, and last the TamselFileSystem facade that shares all of them. The destructor
 * drops these in reverse order and checks that the network client is freed before the runtime
 * stops. delegate_root and sync each run one request on the runtime and fail the test on error.
 */
#include "client/operations/testing/file_system_fixture.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tamsel_client::operations::testing {
namespace {

// Builds the options the base class creates its local server from; they take ownership of the new
// model and say how many locations it serves.
service::testing::LocalFileServerOptions with_model(std::shared_ptr<FileSystemModel> model, std::size_t locations) {
  service::testing::LocalFileServerOptions options;
  options.model = std::move(model);
  options.locations = locations;
  return options;
}

}  // namespace

FileSystemFixture::FileSystemFixture(FileSystemModelOptions model_options, std::size_t locations,
                                     NetworkSetup network_setup, cache::CacheBuilder cache_sizes,
                                     kelvane_common::tx::manager::ProcessorChooser choose_processor)
    : FileServerFixture(with_model(std::make_shared<FileSystemModel>(model_options), locations)),
      status_(filesystem_status::FileSystemStatus::create().first),
      cache_(*cache_sizes.build(kelvane_common::types::InodeIdV1::ROOT, status_)),
      delegation_manager_(delegation::DelegationManager::create()),
      client_directory_(std::make_shared<ClientDirectory>()),
      immutable_subtrees_(std::make_shared<ImmutableSubtrees>()),
      leaderless_reads_(leaderless::make_leaderless_flag().first) {
  // The shared objects go into the options before the setup hook sees them, and the hook gets them
  // by reference, so it can still change or replace any of them.
  auto options = direct_options();
  options.hints = std::make_shared<service::network::CacheResponseHints>(cache_);
  options.delegations = std::make_shared<service::network::DelegationManagerRecorder>(delegation_manager_);
  options.client_directory = client_directory_;
  options.immutable_subtrees = immutable_subtrees_;
  if (network_setup) {
    // Whatever the hook returns stays in network_support_ until the fixture goes. The run callback
    // wraps each void task in a coroutine that returns true and drops run's result.
    network_support_ = network_setup(
        options, NetworkSetupContext{runtime().executor(), server(), leaderless_reads_,
                                     [this](asio::awaitable<void> task) {
                                       (void)run([](asio::awaitable<void> task) -> asio::awaitable<bool> {
                                         co_await std::move(task);
                                         co_return true;
                                       }(std::move(task)));
                                     }});
  }
  // The network must exist before the scheduler and the facade, because both reach it through
  // service(), which clones a handle from network_.
  network_.emplace(make_client(std::move(options)));
  const auto file_system_id = kelvane_common::types::FileSystemId(0xff);
  transaction::SchedulerOptions scheduler_options;
  // Only a non-empty chooser replaces the default that scheduler_options already holds.
  if (choose_processor) scheduler_options.choose_processor = std::move(choose_processor);
  // Each executor the scheduler makes gets a fresh service handle plus the shared status and
  // cache. The 2 is the processor count that choose_processor picks among.
  scheduler_ = transaction::TransactionScheduler::create_with_executor<transaction::TransactionExecutor>(
      runtime().executor(),
      [this](transaction::BytesPushed bytes_pushed) {
        return transaction::TransactionExecutor(service(), status_, std::move(bytes_pushed), cache_);
      },
      cache_, status_, 2, file_system_id, std::move(scheduler_options));
  file_system_ = TamselFileSystem::create(cache_, service(), scheduler_, delegation_manager_, leaderless_reads_,
                                          client_directory_, immutable_subtrees_);
}

FileSystemFixture::~FileSystemFixture() {
  // The scheduler's loop ends on its own after the last handle goes (with
  // one last sync), and the network's background tasks by cancellation:
  // both must be over before the runtime stops, or their frames, which
  // hold the whole client, are never freed.
  std::weak_ptr<kelvane_common::network::client::MultiplexingNetworkClient> client = network_->parts().network_client;
  // Closing comes before the handles that own the client are dropped, so the background tasks are
  // already being cancelled when the last owners go.
  network_->close();
  file_system_.reset();
  scheduler_.reset();
  network_.reset();
  EXPECT_TRUE(service::testing::eventually([&] { return client.expired(); })) << "the client stack outlived the test";
  // The connections' tasks see their cancellation through handlers posted
  // to the runtime: let those run before the runtime stops.
  for (int round = 0; round < 20; ++round) {
    (void)run([]() -> asio::awaitable<bool> {
      // Each round posts once and resumes, giving the handlers queued before it a turn. Twenty
      // rounds bound how long this waits.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return true;
    }());
  }
}

void FileSystemFixture::delegate_root() {
  // Checks out the root straight through the service, bypassing the facade, then records the
  // delegation so the client treats the root as delegated to it.
  auto checked_out = run(service()->checkout(kelvane_common::types::InodeIdV1::ROOT, false, std::nullopt));
  ASSERT_TRUE(checked_out) << checked_out.error().debug_text();
  delegation_manager()->note_active_delegation_from_server(kelvane_common::types::InodeIdV1::ROOT);
}

void FileSystemFixture::sync() {
  // Uses the facade's scheduler, which is scheduler_, so it commits exactly what the facade's
  // operations queued.
  auto synced = run(file_system().transaction_scheduler()->sync(std::nullopt, false));
  ASSERT_TRUE(synced) << synced.error().debug_text();
}

}  // namespace tamsel_client::operations::testing
