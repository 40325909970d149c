// EndpointRequest: what the client asks the mount server for on every
// endpoint refresh, and its one wire form.
//
// The wire form is compact JSON (no whitespace, no line end, no length
// prefix) with the keys in this order: FileSystemId, AuthenticationStrategy,
// AuthenticationToken, Region, Operation, EnableLeaderlessReads,
// IsFirstMount, Branch, Traceparent. An optional member that is absent is
// left out, never written as null.
//
// The token is a secret (a disk token, or a pre-signed STS URL that works as
// one): the debug text shows only its length.
//
// Thread safety: a value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace tamsel_client::auth::mount {

inline constexpr const char* STRATEGY_TOKEN = "token";
inline constexpr const char* STRATEGY_AWS_STS = "awssts";

struct ServerUnreachableReport {
  std::string error_details;
  std::string timestamp;
  std::uint64_t failure_duration_seconds = 0;
  std::string affected_server_ip;
};

// Written as {} when no report is given.
struct Operation {
  std::optional<ServerUnreachableReport> server_unreachable_report;
};

struct EndpointRequest {
  std::string file_system_id;           // mount name or "dsk-" identifier
  std::string authentication_strategy;  // STRATEGY_TOKEN or STRATEGY_AWS_STS
  std::string authentication_token;     // secret
  std::optional<std::string> region;    // with "awssts" only
  std::optional<Operation> operation;   // never sent by the refresh
  bool enable_leaderless_reads = false;
  std::optional<bool> is_first_mount;
  std::optional<std::string> branch;
  std::optional<std::string> traceparent;

  // The compact JSON bytes; fails only in the JSON writer (for example on a
  // text that is not valid UTF-8), with the writer's description.
  [[nodiscard]] kelvane_common::Result<std::string, std::string> encode() const;

  // Every field, the token as `<redacted N bytes>`.
  [[nodiscard]] std::string debug_text() const;
};

}  // namespace tamsel_client::auth::mount
