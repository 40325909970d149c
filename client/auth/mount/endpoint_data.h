// EndpointData: the mount server's reply to an endpoint request, and its
// decoder.
//
// The reply is one JSON value: an object with the keys below in any order
// (unknown keys skipped whatever their value, a repeated key an error, a
// missing required key an error), or an array of the eleven values in key
// order. Read endpoints take the same two shapes with three strings.
//
//   Ok (bool, required)            Error (string or null)
//   ErrorCode (u32, absent = 0)    Username, FileSystemId, Endpoint,
//   EndpointPort, EndpointServerName, Expiry, Signature (strings, required)
//   ReadEndpoints (null or array of EndpointInfo)
//
// Expiry is RFC 3339 text whose offset must be zero, or the empty text for
// the Unix epoch. Decoding errors read "<problem> at line L column C":
//   invalid type: <found>, expected <what>
//   invalid value: integer `N`, expected u32
//   invalid length N, expected struct EndpointInfo with 3 elements
//   missing field `X` / duplicate field `X`
//   Could not parse datetime: <reason> / Datetime must be in UTC
//   invalid value: string with a NUL byte, expected a string without NUL
//   trailing characters / recursion limit exceeded / the JSON reader's own
//   syntax errors.
// The JSON syntax is nlohmann-json's (through its SAX interface); this file
// only checks shapes and counts positions. Error texts never carry a string
// of the reply (any of them may be the signature, for instance in a shifted
// array): a string shows as its length.
//
// Strings with a NUL byte are refused (a reader that stops at the NUL would
// take `10.0.0.5\u0000...` for an address); only `Error`, the server's
// explanation that is shown but never parsed, may hold one.
//
// `Signature` is the grant's proof of access: the debug text never shows it.
//
// Thread safety: pure functions and value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/auth/mount/datetime.h"
#include "common/result.h"

namespace tamsel_client::auth::mount {

struct EndpointInfo {
  std::string endpoint;              // host: an IP address, IPv6 in brackets
  std::string endpoint_port;         // decimal text
  std::string endpoint_server_name;  // TLS server name

  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
  // `EndpointInfo { endpoint: "10.0.0.5", endpoint_port: "9000", endpoint_server_name: "x" }`
  [[nodiscard]] std::string debug_text() const;
};

struct EndpointData {
  bool ok = false;
  std::optional<std::string> error;
  std::uint32_t error_code = 0;
  std::string username;
  std::string file_system_id;
  std::string endpoint;
  std::string endpoint_port;
  std::string endpoint_server_name;
  UtcDateTime expiry;
  std::string signature;  // secret
  std::optional<std::vector<EndpointInfo>> read_endpoints;

  // Every field but the signature, which shows as `<redacted>`.
  [[nodiscard]] std::string debug_text() const;
};

// Decodes one reply line (whitespace around the value allowed).
[[nodiscard]] kelvane_common::Result<EndpointData, std::string> decode_endpoint_data(std::string_view bytes);

// A server's text as a log line shows it: quoted in its debug form, cut to at
// most `max_bytes` bytes (on a character boundary) with "..." after a cut.
[[nodiscard]] std::string quoted_server_text(std::string_view text, std::size_t max_bytes);

// The Expiry rule: "" is the epoch; otherwise RFC 3339 in UTC. Failure texts
// "Could not parse datetime: <reason>" and "Datetime must be in UTC".
[[nodiscard]] kelvane_common::Result<UtcDateTime, std::string> deserialize_maybe_datetime(std::string_view text);

}  // namespace tamsel_client::auth::mount
