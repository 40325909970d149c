// TamselNetworkDelegate: what the multiplexing network client asks of this
// client: the socket address of a numbered server location, the mount
// handshake of every freshly opened connection, and what to do with a
// response batch that matched no waiting request.
//
// Locations: 0 is the disk's control endpoint, i >= 1 read endpoint i - 1
// of the authentication client's cached grant (its validity is not
// examined: a stale grant still answers); with a direct address every
// location is that address. A read endpoint must be an IP address: a host
// name (or any text that is not an address) is ConnectionFailed naming the
// text, and is never resolved.
//
// The handshake sends one RequestOperation (operation id 0, the current
// traceparent, a MountRequest, nothing else) through the connection's
// one-shot client with a 10-second deadline and judges the one reply; an Ok
// MountResponse switches on leaderless reads when it lists immutable
// subtrees and hands them to the immutable-subtree recorder (they add to
// what the client knows; a mark left out is not taken as gone), stores the
// client's directory and reports its delegation (see
// client/service/network/seams.h), and resizes the slot pool with the
// server's limit. The proof of access (the mount server's reply line, with
// its signature) is sent as field 1 and never logged.
//
// Log lines carry the target tamsel_client::service::network.
//
// Thread safety: one delegate serves every connection of the network
// client; its operations run concurrently. It takes only the
// `client_directory` mutex itself, for the single store, never across a
// wait; the other shared cells lock inside their own types.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/auth/mount/authentication_client.h"
#include "client/leaderless/leaderless.h"
#include "client/service/network/seams.h"
#include "client/service/network/slot_pool.h"
#include "common/network/client/network_delegate.h"
#include "common/sync/blocking.h"
#include "common/types/client_id.h"
#include "common/types/file_system_id.h"
#include "common/types/inode_id.h"

namespace tamsel_client::service::network {

// How the client reaches the disk: a directly configured server, or the
// authentication client whose cached grant names the endpoints.
using EndpointSource = std::variant<asio::ip::tcp::endpoint, auth::mount::AuthenticationClient>;

using ClientDirectory = kelvane_common::sync::blocking::Mutex<std::optional<kelvane_common::types::InodeIdV1>>;

// The protocol version this client speaks; 2 and up carry mount responses.
inline constexpr std::uint8_t PROTOCOL_VERSION = 2;

[[nodiscard]] constexpr bool supports_mount_response(std::uint8_t protocol_version) { return protocol_version >= 2; }

struct TamselNetworkDelegateFields {
  std::string client_name;
  std::string hostname;
  std::string client_note;
  EndpointSource endpoint_source;
  std::shared_ptr<ResponseHintProcessor> hints = std::make_shared<IgnoreResponseHints>();
  std::shared_ptr<ServerDelegationRecorder> delegations = std::make_shared<IgnoreServerDelegations>();
  std::shared_ptr<ImmutableSubtreeRecorder> immutable_subtrees = std::make_shared<IgnoreImmutableSubtrees>();
  std::optional<leaderless::LeaderlessSender> leaderless_reads;
  std::shared_ptr<ClientDirectory> client_directory = std::make_shared<ClientDirectory>();
  std::shared_ptr<SlotPool> slot_pool;
  kelvane_common::types::FileSystemId file_system_id;
  kelvane_common::types::ClientIdV1 client_id;
  std::optional<std::uint32_t> mount_option;
  std::uint32_t client_version = 0;
  std::uint8_t protocol_version = PROTOCOL_VERSION;
  std::optional<bool> mount_flag = false;
  // Each handshake in a root span "client.connect" of its own.
  bool root_span = false;
};

class TamselNetworkDelegate final : public kelvane_common::network::client::NetworkDelegate {
 public:
  explicit TamselNetworkDelegate(TamselNetworkDelegateFields fields);

  [[nodiscard]] asio::awaitable<
      kelvane_common::Result<asio::ip::tcp::endpoint, kelvane_common::network::NetworkError>>
  get_location_address(kelvane_common::network::NetworkLocationId location) override;
  [[nodiscard]] std::optional<kelvane_common::Result<asio::ip::tcp::endpoint, kelvane_common::network::NetworkError>>
  location_address_now(kelvane_common::network::NetworkLocationId location) override;

  [[nodiscard]] asio::awaitable<kelvane_common::Result<void, kelvane_common::network::NetworkError>>
  initialize_connection(kelvane_common::network::client::OneshotNetworkClient& client,
                        kelvane_common::network::NetworkLocationId location, std::uint64_t index) override;

  asio::awaitable<void> handle_unknown_operation(std::vector<kelvane_common::network::raw::DecodedResponse> messages,
                                                 kelvane_common::network::NetworkRequestId request_id) override;

  // Duplicates the texts and the endpoint source, shares the shared cells
  // (the leaderless flag gains one more holder), copies the plain values.
  [[nodiscard]] std::shared_ptr<TamselNetworkDelegate> clone() const;

  [[nodiscard]] const TamselNetworkDelegateFields& fields() const { return fields_; }

 private:
  [[nodiscard]] kelvane_common::Result<asio::ip::tcp::endpoint, kelvane_common::network::NetworkError> address_of(
      kelvane_common::network::NetworkLocationId location) const;
  // Applies an Ok handshake's mount response.
  void apply_mount_response(const kelvane_common::proto::file_protocol::MountResponse& response,
                            ImmutableSubtreeListing& listing);

  // Fixed after construction; the shared cells lock themselves.
  const TamselNetworkDelegateFields fields_;
};

// The address of read endpoint text "host:port"; host must be an IP address
// (IPv6 in brackets). Anything else is ConnectionFailed naming the text.
[[nodiscard]] kelvane_common::Result<asio::ip::tcp::endpoint, kelvane_common::network::NetworkError>
parse_read_endpoint(const std::string& host, const std::string& port);

}  // namespace tamsel_client::service::network
