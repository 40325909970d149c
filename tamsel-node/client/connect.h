// `TamselClient.connect` and `TamselClient.connectDirect`: the two ways to a
// connected client.
//
// Each assembles the whole client stack for one disk on the runtime, in a
// fixed order: the disk's status, the endpoint-change channel, the
// leaderless-reads flag and the client-directory cell; for `connect` the
// mount server's authentication client (which authenticates once and keeps
// refreshing); the caches; the delegation manager; the network with its
// background tasks; and the service handle the rest of the client uses.
// A failing step drops what the earlier steps built and stops what they
// started: the authentication refresh, the network's background tasks and
// connections, and the scheduler's loop are held by owners that stop them
// unless the construction completes, so a failed constructor leaves no task
// and no connection behind.
//
// `connect` reaches the disk through the mount server named by the region
// (or by `serverAddress`), over TLS unless `insecure`; `connectDirect` talks
// plain TCP to one file server at `serverAddress` ("ip:port", or a host
// name with a port, resolved on the blocking pool) without a mount server.
//
// Threading: the JavaScript halves run on the environment's thread; the
// bodies run as one task on the runtime.
#pragma once

#include <node_api.h>

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/auth/mount/authentication_client.h"
#include "client/region/resolver.h"
#include "client/transaction/scheduler.h"
#include "common/network/client/multiplexing_client.h"
#include "common/result.h"
#include "tamsel-node/binding/error.h"
#include "tamsel-node/client/tamsel_client.h"
#include "tamsel-node/types/connection_config.h"

namespace tamsel_node::client {

using ClientResult = kelvane_common::Result<std::shared_ptr<TamselClient>, binding::NapiError>;

// What a construction has built when it reaches a step, as the testing
// build's fault hook sees it.
struct ConstructionProgress {
  std::string_view step;  // "authentication", "caches", "network", "scheduler", "file system"
  std::weak_ptr<const kelvane_common::async::TaskSet> authentication_refresh;  // `connect` only
  std::weak_ptr<kelvane_common::network::client::MultiplexingNetworkClient> network;
  std::weak_ptr<tamsel_client::transaction::TransactionScheduler> scheduler;
};

// Seams for the testing build of the addon; the shipped addon never sets
// them, and every construction then runs as in production.
struct ConnectSeams {
  // Trusted besides the embedded roots (PEM), by the mount-server
  // connection and the network: certificates of a test authority.
  std::vector<std::string> trust_anchors_pem;
  // Resolves the region's and the mount server's names instead of DNS.
  std::optional<tamsel_client::region::Resolver> resolver;
  // Called after each step; a text fails the construction there with that
  // message (GenericFailure).
  std::function<std::optional<std::string>(const ConstructionProgress&)> fault;
};

// Replaces the seams of every later construction (null: none).
void set_connect_seams(std::shared_ptr<const ConnectSeams> seams);

// The bodies of the two constructors, for the frame and for tests.
[[nodiscard]] asio::awaitable<ClientResult> connect_client(types::SimpleConnectionConfig config);
[[nodiscard]] asio::awaitable<ClientResult> connect_direct_client(types::DirectConnectionConfig config);

struct Connect {
  static constexpr std::size_t ARGUMENTS = 1;
  using Arguments = types::SimpleConnectionConfig;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 1>& values) {
    return types::SimpleConnectionConfig::from_napi_value(env, values[0]);
  }
  static asio::awaitable<ClientResult> run(Arguments config) { return connect_client(std::move(config)); }
  static binding::BindingResult<napi_value> to_js(napi_env env, napi_value constructor,
                                                  std::shared_ptr<TamselClient> native) {
    return new_instance(env, constructor, std::move(native));
  }
};

struct ConnectDirect {
  static constexpr std::size_t ARGUMENTS = 1;
  using Arguments = types::DirectConnectionConfig;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 1>& values) {
    return types::DirectConnectionConfig::from_napi_value(env, values[0]);
  }
  static asio::awaitable<ClientResult> run(Arguments config) { return connect_direct_client(std::move(config)); }
  static binding::BindingResult<napi_value> to_js(napi_env env, napi_value constructor,
                                                  std::shared_ptr<TamselClient> native) {
    return new_instance(env, constructor, std::move(native));
  }
};

}  // namespace tamsel_node::client
