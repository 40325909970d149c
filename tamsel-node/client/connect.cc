/*
 * Builds a connected TamselClient from a simple or direct configuration on the runtime.
 * `connect_client` resolves the region (or a custom server) and the disk name, authenticates with
 * the mount server and takes the file-system id from its cached endpoint; `connect_direct_client`
 * only parses or resolves one socket address. Both then call `assemble`, which builds the caches,
 * delegation manager, network, service, transaction scheduler and file system in that order. Each
 * step that starts something registers a stop with one `StopUnlessCompleted`, shared by reference
 * across both halves, and the testing seams, read once per construction, may inject a fault after
 * each step.
 */
#include "tamsel-node/client/connect.h"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/auth/mount/authentication_client.h"
#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/leaderless/leaderless.h"
#include "client/region/region.h"
#include "client/region/resolver.h"
#include "client/service/hints.h"
#include "client/service/network/client_network.h"
#include "client/transaction/scheduler.h"
#include "client/operations/file_system.h"
#include "client/user_agent/hostname.h"
#include "client/version/version.h"
#include "common/async/broadcast.h"
#include "common/async/runtime.h"
#include "common/network/tls/config.h"
#include "common/network/tls/provider.h"
#include "common/types/mount_name.h"
#include "tamsel-node/client/logging.h"

namespace tamsel_node::client {
namespace {

using binding::NapiError;
using kelvane_common::fail;
using tamsel_client::auth::mount::AuthenticationClient;
using tamsel_client::auth::mount::AuthenticationState;
using tamsel_client::service::OwnedTamselServiceClient;
using tamsel_client::service::network::ClientNetworkOptions;
using tamsel_client::service::network::EndpointSource;

// Slots of the endpoint-change broadcast channel made by both constructors.
constexpr std::size_t ENDPOINT_CHANGE_SLOTS = 16;
// Passed to the network as its count of attachment buffers.
constexpr std::uint32_t REQUEST_WINDOW = 100;
constexpr std::uint32_t CONGESTION_WINDOW_MAX = 64;
// Id of the root inode the cache is built around.
constexpr std::uint64_t ROOT_INODE = 1;
// Count of processors the transaction scheduler is created with.
constexpr std::size_t TRANSACTION_PROCESSORS = 2;

std::mutex seams_mutex;
std::shared_ptr<const ConnectSeams> installed_seams;  // guarded by seams_mutex

// Returns a copy of the pointer taken under the lock, so a construction keeps the seams it started
// with even if `set_connect_seams` replaces them meanwhile.
std::shared_ptr<const ConnectSeams> current_seams() {
  std::lock_guard lock(seams_mutex);
  return installed_seams;
}

// Stops, unless the construction completes, what its steps started, the
// latest first: a failed constructor must leave no task and no connection
// behind. Each step hands over its stop as soon as it has started something.
class StopUnlessCompleted {
 public:
  StopUnlessCompleted() = default;
  StopUnlessCompleted(const StopUnlessCompleted&) = delete;
  StopUnlessCompleted& operator=(const StopUnlessCompleted&) = delete;
  // Runs in the owning coroutine's frame when the body ends, so any `co_return fail(...)` in
  // `assemble` or `connect_client` triggers the stops; a stop added later runs earlier, so the
  // scheduler is dropped before the network is closed, and both before the authentication refresh
  // stops.
  ~StopUnlessCompleted() {
    if (completed_) return;
    for (auto stop = stops_.rbegin(); stop != stops_.rend(); ++stop) (*stop)();
  }

  void add(std::function<void()> stop) { stops_.push_back(std::move(stop)); }
  // Called only once every step has succeeded; after it the destructor does nothing.
  void complete() { completed_ = true; }

 private:
  std::vector<std::function<void()>> stops_;
  bool completed_ = false;
};

// The testing build's fault after `step`, if any.
std::optional<NapiError> injected_fault(const ConnectSeams* seams, const ConstructionProgress& progress) {
  // Without seams, or without a fault hook, no fault is injected.
  if (seams == nullptr || !seams->fault) return std::nullopt;
  // The hook's nullopt lets the construction continue; any text ends it as GenericFailure.
  auto text = seams->fault(progress);
  if (!text) return std::nullopt;
  return NapiError::generic_failure(std::move(*text));
}

std::shared_ptr<const kelvane_common::network::tls::TlsClientConfig> test_tls_config(const ConnectSeams* seams) {
  // A null config leaves the network's override unset and keeps `connect` from installing a TLS
  // callback, so production builds use the default configuration.
  if (seams == nullptr || seams->trust_anchors_pem.empty()) return nullptr;
  return kelvane_common::network::tls::TlsClientConfig::create_with_test_anchors(
      *kelvane_common::network::tls::generate_default_provider(), seams->trust_anchors_pem);
}

// What both constructors share once the endpoint source is known.
struct Shared {
  tamsel_client::filesystem_status::FileSystemStatus status;
  // Receiving half of `status`, created with it and handed to the network as its failure
  // notifications.
  tamsel_client::filesystem_status::FailureReceiver failures;
  // The sender goes to the network and the file system; the receiver goes to the authentication
  // client.
  std::pair<tamsel_client::leaderless::LeaderlessSender, tamsel_client::leaderless::LeaderlessReceiver> leaderless;
  // One directory object shared by the network and the file system.
  std::shared_ptr<tamsel_client::service::network::ClientDirectory> client_directory;
};

Shared shared_state() {
  auto [status, failures] = tamsel_client::filesystem_status::FileSystemStatus::create();
  return Shared{std::move(status), std::move(failures), tamsel_client::leaderless::make_leaderless_flag(),
                std::make_shared<tamsel_client::service::network::ClientDirectory>()};
}

// Caches, delegation manager, network and service: steps shared by both
// constructors after authentication.
asio::awaitable<ClientResult> assemble(kelvane_common::types::FileSystemId file_system_id, Shared shared,
                                       EndpointSource endpoint_source, std::optional<std::string> tls_server_name,
                                       tamsel_client::service::network::EndpointChangeReceiver endpoint_changes,
                                       std::shared_ptr<const ConnectSeams> seams, StopUnlessCompleted& started,
                                       ConstructionProgress progress) {
  tamsel_client::cache::CacheBuilder builder;
  auto cache = builder.build(kelvane_common::types::InodeIdV1(ROOT_INODE), shared.status);
  // Nothing of `assemble` has started yet, so only stops registered by `connect_client` run.
  if (!cache) co_return fail(TamselClient::map_error(std::move(cache).error()));
  // The step is named before the hook is called, so the hook sees the step that just finished.
  progress.step = "caches";
  if (auto fault = injected_fault(seams.get(), progress)) co_return fail(std::move(*fault));
  auto delegation_manager = tamsel_client::delegation::DelegationManager::create();
  auto immutable_subtrees = std::make_shared<tamsel_client::operations::ImmutableSubtrees>();

  ClientNetworkOptions options;
  options.file_system_id = file_system_id;
  options.client_version = tamsel_client::version::get_client_version();
  options.hostname = tamsel_client::user_agent::get_hostname();
  options.mount_option = 3;
  options.attachment_buffers = REQUEST_WINDOW;
  options.max_congestion_window = CONGESTION_WINDOW_MAX;
  options.delegations = std::make_shared<tamsel_client::service::network::DelegationManagerRecorder>(delegation_manager);
  options.hints = std::make_shared<tamsel_client::service::network::CacheResponseHints>(*cache);
  options.immutable_subtrees = immutable_subtrees;
  options.endpoint_source = std::move(endpoint_source);
  options.tls_server_name = std::move(tls_server_name);
  options.endpoint_changes = std::move(endpoint_changes);
  options.failure_notifications = std::move(shared.failures);
  options.leaderless_reads = shared.leaderless.first;
  options.client_directory = shared.client_directory;
  // The executor this coroutine runs on; both the network and the scheduler are created on it.
  const auto executor = co_await asio::this_coro::executor;
  options.executor = executor;
  options.tls_config_override = test_tls_config(seams.get());
  auto network = tamsel_client::service::network::get_client_network(std::move(options));
  // Registered right after creation, before the next fault check, so a failure at any later step
  // closes the network's connections; the lambda keeps its own copy of the handle.
  started.add([network] { network.close(); });
  // Held only weakly, so the fault hook cannot keep the network alive.
  progress.network = network.parts().network_client;
  progress.step = "network";
  if (auto fault = injected_fault(seams.get(), progress)) co_return fail(std::move(*fault));

  auto native = std::make_shared<TamselClient>();
  native->service.emplace(OwnedTamselServiceClient::create(std::move(network)));
  native->transaction_scheduler = tamsel_client::transaction::TransactionScheduler::create(
      executor, *cache, *native->service, shared.status, TRANSACTION_PROCESSORS, file_system_id);
  // Its loop ends once its last handle is gone: on a failure the client is
  // dropped here, and this last one by the owner.
  started.add([scheduler = native->transaction_scheduler]() mutable { scheduler.reset(); });
  // The scheduler is exposed to the hook before `file_system` exists, so a fault here leaves the
  // client without a file system.
  progress.scheduler = native->transaction_scheduler;
  progress.step = "scheduler";
  if (auto fault = injected_fault(seams.get(), progress)) co_return fail(std::move(*fault));
  // Last use of the leaderless sender, hence the move; the network already holds its own copy.
  native->file_system = tamsel_client::operations::TamselFileSystem::create(
      *cache, *native->service, native->transaction_scheduler, delegation_manager, std::move(shared.leaderless.first),
      shared.client_directory, std::move(immutable_subtrees));
  native->delegation_manager = std::move(delegation_manager);
  progress.step = "file system";
  if (auto fault = injected_fault(seams.get(), progress)) co_return fail(std::move(*fault));
  // Every step has succeeded; from here nothing fails, so no stop may run.
  started.complete();
  // What keeps running on the runtime after the client is dropped, until
  // its tasks have seen it.
  watch_until_ended(progress.authentication_refresh);
  watch_until_ended(progress.network);
  watch_until_ended(native->transaction_scheduler);
  watch_until_ended(native->file_system);
  watch_until_ended(native->delegation_manager);
  co_return native;
}

}  // namespace

asio::awaitable<ClientResult> connect_client(types::SimpleConnectionConfig config) {
  // Logging is initialised only when the configuration names a level.
  if (config.log_level) init_logging(*config.log_level);
  // One snapshot serves the resolver, the TLS override and every fault check of this construction.
  const std::shared_ptr<const ConnectSeams> seams = current_seams();
  const tamsel_client::region::Resolver resolver =
      seams && seams->resolver ? *seams->resolver : tamsel_client::region::system_resolver();

  // The region and the mount name are read before anything is contacted;
  // resolving the region's names blocks, so it runs on the blocking pool.
  auto region = co_await kelvane_common::async::run_blocking([&config, &resolver] {
    using tamsel_client::region::Region;
    // A custom region with the TLS host name left absent, so that file
    // servers are checked against the custom region's data host name (an
    // empty text would be taken as the name itself).
    if (config.server_address) {
      // A server address replaces the region lookup; the TLS host name is passed as nullopt, not
      // an empty string.
      return Region::create("custom", "custom", "custom", "custom", *config.server_address, std::nullopt, resolver);
    }
    // A known region name is tried first; otherwise the name is looked up through the environment.
    auto from_region = Region::try_from_region(config.region, resolver);
    if (from_region) return from_region;
    return Region::try_from_environment(config.region, resolver);
  });
  if (!region) {
    // A region that cannot be made is InvalidArg, carrying the region text and the reason.
    co_return fail(NapiError::invalid_arg(fmt::format("Invalid region '{}': {}", config.region, region.error())));
  }
  auto mount_name = kelvane_common::types::MountName::parse(config.disk_name);
  // Parsed before authentication, so a bad disk name contacts no server.
  if (!mount_name) co_return fail(NapiError::invalid_arg(fmt::format("Invalid disk name: {}", config.disk_name)));

  auto shared = shared_state();
  auto [endpoint_sender, endpoint_receiver] =
      kelvane_common::async::make_broadcast<AuthenticationState>(ENDPOINT_CHANGE_SLOTS);
  tamsel_client::auth::mount::AuthenticationClientOptions auth_options;
  auth_options.connect.resolver = resolver;
  if (auto tls_config = test_tls_config(seams.get())) {
    // The callback hands out the same shared config on every call.
    auth_options.connect.tls_config = [tls_config] { return tls_config; };
  }
  auto auth = co_await AuthenticationClient::create(region->get_control_server(), std::move(*mount_name),
                                                    config.auth_token, config.sts_region, std::nullopt,
                                                    std::move(endpoint_sender), shared.leaderless.second,
                                                    config.insecure, std::move(auth_options));
  // Authentication failure is GenericFailure, unlike the InvalidArg of bad input; no stop is
  // registered yet, so nothing runs.
  if (!auth) co_return fail(NapiError::generic_failure(fmt::format("Authentication failed: {}", auth.error().debug_text())));
  // Declared only after authentication succeeded, so earlier failures have nothing to stop.
  StopUnlessCompleted started;
  // First registered, so it runs last, after `assemble`'s stops.
  started.add([refresh = *auth] { refresh.stop_background_refresh(); });
  auto cached = auth->try_get_cached_endpoint();
  KELVANE_ENSURE(cached.has_value(), "AuthenticationClient::new() guarantees endpoint is populated");
  const auto file_system_id = cached->file_system_id;
  // Only `connect` fills the refresh handle; the network and scheduler pointers stay empty until
  // `assemble` sets them.
  ConstructionProgress progress{"authentication", auth->background_refresh(), {}, {}};
  if (auto fault = injected_fault(seams.get(), progress)) co_return fail(std::move(*fault));

  std::optional<std::string> tls_server_name;
  // An insecure connection passes no TLS server name to the network.
  if (!config.insecure) tls_server_name = region->get_tls_hostname();
  co_return co_await assemble(file_system_id, std::move(shared), EndpointSource(std::move(*auth)),
                              std::move(tls_server_name), std::move(endpoint_receiver), seams, started,
                              std::move(progress));
}

asio::awaitable<ClientResult> connect_direct_client(types::DirectConnectionConfig config) {
  if (config.log_level) init_logging(*config.log_level);

  std::optional<asio::ip::tcp::endpoint> address = tamsel_client::region::parse_socket_address(config.server_address);
  if (!address) {
    // Only text that does not parse as a socket address goes to the system resolver, on the
    // blocking pool.
    auto resolved = co_await kelvane_common::async::run_blocking(
        [text = config.server_address] { return tamsel_client::region::system_resolver()(text); });
    if (!resolved) {
      co_return fail(NapiError::invalid_arg(
          fmt::format("Failed to resolve server address '{}': {}", config.server_address, resolved.error())));
    }
    // A successful lookup that returns no address is still InvalidArg.
    if (resolved->empty()) {
      co_return fail(NapiError::invalid_arg(fmt::format("No addresses found for '{}'", config.server_address)));
    }
    // Only the first resolved address is used; the rest are ignored.
    address = resolved->front();
  }

  // Nothing sends endpoint changes to a direct connection: the sender is
  // dropped at the end of this body and the network's receiver sees a
  // closed channel.
  auto [endpoint_sender, endpoint_receiver] =
      kelvane_common::async::make_broadcast<AuthenticationState>(ENDPOINT_CHANGE_SLOTS);
  // Empty: a direct connection has no authentication refresh to stop, so only `assemble`'s steps
  // add stops.
  StopUnlessCompleted started;
  // Default progress: the hook first sees step "caches", with no authentication refresh.
  co_return co_await assemble(kelvane_common::types::FileSystemId(config.file_system_id),
                              shared_state(), EndpointSource(*address), std::nullopt, std::move(endpoint_receiver),
                              current_seams(), started, ConstructionProgress{});
}

void set_connect_seams(std::shared_ptr<const ConnectSeams> seams) {
  std::lock_guard lock(seams_mutex);
  // Null removes the seams; constructions already running keep the snapshot they took.
  installed_seams = std::move(seams);
}

}  // namespace tamsel_node::client
