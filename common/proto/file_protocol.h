// The file protocol's entry points: strict decoding of the top-level messages,
// the response-status accessors and the debug texts.
//
// The messages themselves are generated from common/proto/file_protocol.proto
// (include "common/proto/file_protocol.pb.h"). Encode them with
// common/proto/codec.h (`encoded_len`, `encode`, `encode_into`).
//
// Thread safety: pure functions; a message may be read from several threads
// at once but not encoded concurrently with a change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/proto/codec.h"
#include "common/proto/file_protocol.pb.h"
#include "common/result.h"

namespace kelvane_common::proto::file_protocol {

// Decodes a response from a server. Malformed input (see common/proto/codec.h)
// yields a DecodeError and nothing of the message. The batch decoder is the
// one caller in the client.
[[nodiscard]] Result<ResponseOperation, DecodeError> decode_response_operation(std::span<const std::uint8_t> bytes);

// Decodes a request, as test servers do.
[[nodiscard]] Result<RequestOperation, DecodeError> decode_request_operation(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Response status
//
// The `status` field keeps the number the server sent, also numbers outside
// 0..24 (a newer server, or a negative number). Three ways to read it:
//
//   raw_status(response)    the number as received. Read this first.
//   known_status(response)  the status when it is one of the 25 known codes,
//                           std::nullopt otherwise.
//   status(response)        the number as a ResponseStatus, where ANY NUMBER
//                           OUTSIDE 0..24 READS AS `Ok`.
//
// !!! Never decide success on `status(response)`: an unknown status would be
// !!! reported as success, which is a fault. Code that decides success uses
// !!! `known_status` (or `raw_status`) and treats an unknown number as a
// !!! failure. `status` exists for callers that merely display or count
// !!! statuses after the unknown case was handled.
//
// (The generated `response.status()` returns the raw number cast to the enum
// type; it may hold a value that names no enumerator.)

[[nodiscard]] std::int32_t raw_status(const ResponseOperation& response);
[[nodiscard]] std::optional<ResponseStatus> known_status(const ResponseOperation& response);
[[nodiscard]] ResponseStatus status(const ResponseOperation& response);

// Whether `raw` names one of the 25 statuses.
[[nodiscard]] bool is_known_status(std::int32_t raw);

// ---------------------------------------------------------------------------
// Debug texts
//
// `ResponseStatus` alone prints its name, or the bare number when it names no
// status. Messages print as described in common/proto/message_debug.h, e.g.
// `DirectoryEntry { name: [97], offset: Some(3), attributes: None, ... }`.

[[nodiscard]] std::string debug_text(ResponseStatus status);
[[nodiscard]] std::string debug_text(const google::protobuf::Message& message);

}  // namespace kelvane_common::proto::file_protocol
