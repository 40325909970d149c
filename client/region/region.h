// Region: where the service for a disk runs, and the server names formed
// from it.
//
// A region is provider, region, stage and cell ("aws", "us-east-1", "prod",
// "green"), or explicit host names (all four parts then read "custom"). It
// yields the mount server's address, "mount.<cell>.<region>.<provider>.<stage>."
// + SERVICE_DOMAIN + ":8100", and the data-plane TLS host name, the same with
// "data." and no port. Building a region resolves the mount server at once, so
// a misspelt region fails when the connection is made, not on first use.
//
// Failures are texts; the connection constructor wraps them in its own
// message. Nothing is retried.
//
// Thread safety: a value type. Construction blocks for the name lookup.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/region/resolver.h"
#include "common/result.h"

namespace tamsel_client::region {

// The domain under which the service's servers are named.
inline constexpr std::string_view SERVICE_DOMAIN = "tamsel.dev";
inline constexpr std::uint16_t MOUNT_SERVER_PORT = 8100;

class Region {
 public:
  // "provider-region", split at the first "-" only: "aws-us-east-1".
  [[nodiscard]] static kelvane_common::Result<Region, std::string> try_from_region(
      std::string_view text, const Resolver& resolver = system_resolver());
  // "[stage].[provider.]region.cell"; three parts mean provider "aws".
  [[nodiscard]] static kelvane_common::Result<Region, std::string> try_from_environment(
      std::string_view text, const Resolver& resolver = system_resolver());
  // Explicit names; the control server text carries its own port.
  [[nodiscard]] static kelvane_common::Result<Region, std::string> try_from_hostnames(
      std::string control_server, std::string tls_hostname, const Resolver& resolver = system_resolver());

  // Assembles the region and resolves its control server with `resolver`.
  [[nodiscard]] static kelvane_common::Result<Region, std::string> create(
      std::string provider, std::string region, std::string stage, std::string cell,
      std::optional<std::string> control_server_override, std::optional<std::string> tls_hostname_override,
      const Resolver& resolver = system_resolver());

  [[nodiscard]] const std::string& provider() const { return provider_; }
  [[nodiscard]] const std::string& region() const { return region_; }
  [[nodiscard]] const std::string& stage() const { return stage_; }
  [[nodiscard]] const std::string& cell() const { return cell_; }
  [[nodiscard]] const std::optional<asio::ip::tcp::endpoint>& resolved_control_address() const {
    return resolved_control_address_;
  }

  // The mount server's "host:port".
  [[nodiscard]] std::string get_control_server() const;
  // The data-plane TLS host name (no port).
  [[nodiscard]] std::string get_tls_hostname() const;

  // `Region { provider: "aws", region: "us-east-1", ... }`
  [[nodiscard]] std::string debug_text() const;

 private:
  Region() = default;
  [[nodiscard]] std::string host_suffix() const;

  std::string provider_;
  std::string region_;
  std::string stage_;
  std::string cell_;
  std::optional<std::string> control_server_override_;
  std::optional<std::string> tls_hostname_override_;
  std::optional<asio::ip::tcp::endpoint> resolved_control_address_;
};

}  // namespace tamsel_client::region
