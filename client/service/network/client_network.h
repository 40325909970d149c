// get_client_network: assembles the client's side of the file protocol for
// one connected disk: the protocol client with its multiplexing network
// client and connection delegate, its slot pool (256 until the server says
// otherwise), its congestion windows (location 0's from the start), its
// operation counter, the response decoder's attachment memory, and three
// background tasks:
//
// - network gauges: every 60 s (the first 60 s after creation) sets
//   "client.network.congestion_window" per window (the last written
//   stands), "client.network.slot_pool_in_use" and
//   "client.network.slot_pool_max"; with trace logging on it logs
//   "Congestion Window Summary: {}";
// - failure reports: sends each FailureNotification of the file-system
//   status to location 0 as a ReportClientFailure and then completes the
//   notice; ends when the channel closes;
// - endpoint changes: closes the connections to a replaced control
//   endpoint. A receiver that fell behind (more than 16 notices) logs the
//   lag at warn level and goes on; the task ends only when the channel is
//   closed.
//
// The tasks stop by cancellation when `ProtocolClientNetwork::close` is
// called or the last caller's copy of the client is dropped.
//
// Thread safety: call from any thread; the tasks run on the given executor.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/auth/mount/authentication_client.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/leaderless/leaderless.h"
#include "client/service/network/network_delegate.h"
#include "client/service/network/protocol_client.h"
#include "client/service/network/seams.h"
#include "common/async/broadcast.h"
#include "common/context/context_factory.h"
#include "common/network/tls/config.h"

namespace tamsel_client::service::network {

inline constexpr std::size_t INITIAL_SLOT_POOL_SIZE = 256;
inline constexpr std::size_t ATTACHMENT_BUFFERS = 100;
inline constexpr auto GAUGE_INTERVAL = std::chrono::seconds(60);
inline constexpr std::string_view CLIENT_NAME = "tamsel-node/0.1";

using EndpointChangeReceiver = kelvane_common::async::BroadcastReceiver<auth::mount::AuthenticationState>;

// The arguments of get_client_network, in the order of the table they come
// from, then what the runtime supplies.
struct ClientNetworkOptions {
  kelvane_common::types::FileSystemId file_system_id;
  std::uint8_t protocol_version = PROTOCOL_VERSION;
  std::uint32_t client_version = 0;
  std::string client_name = std::string(CLIENT_NAME);
  std::string hostname;
  std::string client_note;
  std::optional<std::uint32_t> mount_option;
  bool mount_flag = false;
  std::size_t attachment_buffers = ATTACHMENT_BUFFERS;
  std::size_t connections_per_location = 1;
  std::uint32_t max_congestion_window = MAX_CONGESTION_WINDOW;
  // Seams until the delegation manager and the cache facade exist.
  std::shared_ptr<ServerDelegationRecorder> delegations = std::make_shared<IgnoreServerDelegations>();
  std::shared_ptr<ResponseHintProcessor> hints = std::make_shared<IgnoreResponseHints>();
  std::shared_ptr<ImmutableSubtreeRecorder> immutable_subtrees = std::make_shared<IgnoreImmutableSubtrees>();
  EndpointSource endpoint_source;
  std::optional<std::string> tls_server_name;
  std::optional<EndpointChangeReceiver> endpoint_changes;
  std::optional<filesystem_status::FailureReceiver> failure_notifications;
  kelvane_common::context::ContextFactory context_factory{std::nullopt};
  bool crc_disabled = false;
  std::optional<leaderless::LeaderlessSender> leaderless_reads;
  std::shared_ptr<ClientDirectory> client_directory = std::make_shared<ClientDirectory>();
  bool trace_connect = false;

  // The runtime's executor: the network client's connections and the tasks.
  asio::any_io_executor executor;
  // Tests only: the TLS configuration to use instead of the production one.
  std::shared_ptr<const kelvane_common::network::tls::TlsClientConfig> tls_config_override;
};

[[nodiscard]] ProtocolClientNetwork get_client_network(ClientNetworkOptions options);

}  // namespace tamsel_client::service::network
