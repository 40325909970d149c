/*
 * Thin wrappers over the generic strict decoder and the generated ResponseStatus helpers. The
 * decode functions only choose the message type. The status readers build on each other:
 * raw_status feeds known_status, and known_status feeds status.
 */
#include "common/proto/file_protocol.h"

#include <fmt/format.h>

#include "common/proto/message_debug.h"

namespace kelvane_common::proto::file_protocol {

Result<ResponseOperation, DecodeError> decode_response_operation(std::span<const std::uint8_t> bytes) {
  return decode<ResponseOperation>(bytes);
}

Result<RequestOperation, DecodeError> decode_request_operation(std::span<const std::uint8_t> bytes) {
  return decode<RequestOperation>(bytes);
}

std::int32_t raw_status(const ResponseOperation& response) { return static_cast<std::int32_t>(response.status()); }

bool is_known_status(std::int32_t raw) { return ResponseStatus_IsValid(raw); }

std::optional<ResponseStatus> known_status(const ResponseOperation& response) {
  const std::int32_t raw = raw_status(response);
  if (!is_known_status(raw)) return std::nullopt;
  return static_cast<ResponseStatus>(raw);
}

// An unknown number collapses to Ok here, so a raw 25 and a raw -1 both read as Ok.
ResponseStatus status(const ResponseOperation& response) { return known_status(response).value_or(Ok); }

std::string debug_text(ResponseStatus status) {
  const int raw = static_cast<int>(status);
  // A number outside the enumeration prints as its decimal digits, so 25 gives "25".
  if (!ResponseStatus_IsValid(raw)) return fmt::format("{}", raw);
  return ResponseStatus_Name(status);
}

std::string debug_text(const google::protobuf::Message& message) { return proto::debug_text(message); }

}  // namespace kelvane_common::proto::file_protocol
