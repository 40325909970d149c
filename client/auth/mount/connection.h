// The connection to the mount server: one per endpoint refresh.
//
// `connect_to_mount_server` turns the mount server's "host:port" into a
// connected MountStream: a socket address is used as it is; anything else is
// looked up on the runtime's blocking pool and only the first address is
// tried. Unless insecure, TLS follows with a configuration built for the
// call (the compiled-in root authorities, full chain verification, the
// certificate checked against the server name: a DNS name, also sent as SNI,
// or an IP address; SSLKEYLOGFILE honoured by the configuration). Each stage
// after the lookup (TCP connect, TLS handshake) is bounded by
// `stage_timeout`, so a peer that accepts and then stalls cannot hold the
// caller for ever. The stages' durations are logged at info level as one
// "[MOUNT-TIMING] connect_to_mount_server: ..." line.
//
// Every failure is NetworkError::ConnectionFailed:
//   "Could not resolve mount server address: <reason>"
//   "No DNS records found for the mount server."
//   "Could not connect to mount server: <reason>"   (TCP, TLS, time limit)
//   "Invalid server name '<name>': invalid dns name"
//
// Threading: a coroutine on any runtime thread; it takes its arguments by
// value and keeps no state. The stream it returns runs on its own strand (see AsyncStream);
// its user reads and writes it from coroutines on `stream().get_executor()`.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "client/region/resolver.h"
#include "common/network/error.h"
#include "common/network/stream.h"
#include "common/network/tls/config.h"
#include "common/result.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::mount {

inline constexpr const char* LOG_TARGET = "tamsel_client::auth::mount";
// The bound on each stage of a mount-server connection and exchange.
inline constexpr kelvane_common::time::Duration MOUNT_STAGE_TIMEOUT = std::chrono::seconds(10);

// The stream of one mount-server exchange, plain TCP or TLS over TCP.
// Dropping it closes the connection.
class MountStream {
 public:
  enum class Kind { Plain, Tls };

  MountStream(std::unique_ptr<kelvane_common::network::AsyncStream> stream, Kind kind)
      : stream_(std::move(stream)), kind_(kind) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] kelvane_common::network::AsyncStream& stream() { return *stream_; }

 private:
  std::unique_ptr<kelvane_common::network::AsyncStream> stream_;
  Kind kind_;
};

// How the connection is made; production code uses the defaults, tests
// inject names and trust anchors.
struct MountConnectOptions {
  region::Resolver resolver = region::system_resolver();
  // Builds the TLS configuration for one connection; empty: the production
  // configuration with the compiled-in roots, built anew for every call.
  std::function<std::shared_ptr<const kelvane_common::network::tls::TlsClientConfig>()> tls_config;
  kelvane_common::time::Duration stage_timeout = MOUNT_STAGE_TIMEOUT;
};

// Whether `error` of `connect_to_mount_server` is a TLS handshake refused
// because the server's certificate failed verification (untrusted
// authority, wrong name, expired): a fault no retry can heal.
[[nodiscard]] bool is_certificate_verification_failure(const kelvane_common::network::NetworkError& error);

[[nodiscard]] asio::awaitable<kelvane_common::Result<std::unique_ptr<MountStream>, kelvane_common::network::NetworkError>>
connect_to_mount_server(std::string mount_server_address, std::string tls_server_name, bool insecure,
                        MountConnectOptions options);

// Whole milliseconds of a duration, remainder dropped.
[[nodiscard]] std::uint64_t whole_millis(kelvane_common::time::Duration duration);

}  // namespace tamsel_client::auth::mount
