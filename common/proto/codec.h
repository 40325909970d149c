// Strict decoding and checked encoding of protocol-buffer messages.
//
// Bytes from a server (or, in test servers, from a client) are untrusted.
// libprotobuf alone is lenient where this protocol is not: it files a known
// field that arrives with the wrong wire type away as an unknown field, and it
// accepts a ten-byte varint whose last byte overflows 64 bits. `decode` first
// walks the bytes against the message's descriptor and refuses:
//   - a truncated varint, a varint longer than ten bytes or overflowing 64 bits;
//   - a key above 2^32 - 1 or written in more than five bytes, a length written
//     in more than five bytes, a wire type above 5, a field number 0, an end-group
//     key without its start group;
//   - a known field whose wire type differs from the field's type;
//   - a length beyond the remaining bytes (also inside nested messages);
//   - invalid UTF-8 in a string field;
//   - nesting (messages and groups) deeper than MAX_NESTING levels;
//   - a message whose parse would take more heap than decoded_size_budget
//     allows for its size (many empty elements of repeated messages, say:
//     two bytes each on the wire, a hundred in memory). The walk charges
//     every element at least what libprotobuf takes for it.
// Only then does libprotobuf parse the bytes (so it never logs complaints about
// peer input). Unknown fields of any wire type are skipped and not retained.
// The heap a decoded message keeps is then held to the budget of its own
// encoding (what `encode` would write for it), not of the bytes it came in:
// skipped fields, values replaced by later ones and overlong varints do not
// raise its budget. So whatever is accepted is accepted again re-encoded,
// and what it keeps is bounded by the size of what it holds.
// On any error nothing of the message is returned.
//
// Thread safety: pure functions.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kelvane_common::proto {

// Deepest accepted nesting of messages and groups below the top-level message.
inline constexpr int MAX_NESTING = 100;

// The heap a decoded message may take beyond its empty top-level object:
// at most MAX_DECODED_EXPANSION times its size (the size of its encoding,
// when that is below the bytes it came in), plus a small allowance
// so that short messages with a few empty sub-messages (two bytes each on
// the wire) stay acceptable.
inline constexpr std::size_t MAX_DECODED_EXPANSION = 8;
inline constexpr std::size_t DECODED_SIZE_ALLOWANCE = 4096;
[[nodiscard]] constexpr std::size_t decoded_size_budget(std::size_t wire_size) {
  return MAX_DECODED_EXPANSION * wire_size + DECODED_SIZE_ALLOWANCE;
}

// Why a message could not be decoded.
struct DecodeError {
  // Name of the top-level message being decoded.
  std::string message;
  // What was wrong, e.g. "invalid UTF-8 in a string field".
  std::string reason;
  // The (message, field) names leading to the fault, innermost first.
  std::vector<std::pair<std::string, std::string>> path;
  // Byte offset of the fault from the start of the decoded buffer.
  std::size_t offset = 0;

  // "failed to decode ResponseOperation: DirectoryEntry.attributes:
  //  ReadDirectoryResponse.entries: ResponseOperation.response_data: <reason>
  //  (at byte 17)"
  [[nodiscard]] std::string text() const;
};

// The output buffer cannot take the message.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;

  // "insufficient buffer capacity (required: 10, remaining: 4)"
  [[nodiscard]] std::string text() const;
};

// Checks `bytes` against the rules above for a message of type `descriptor`,
// without building the message: the heap is held to the budget of the bytes
// as they are, so `decode_into` may still refuse what this accepts.
[[nodiscard]] Result<void, DecodeError> validate_strict(const google::protobuf::Descriptor& descriptor,
                                                        std::span<const std::uint8_t> bytes);

// Validates, then parses into `message` (cleared first). On error `message` is
// left cleared.
[[nodiscard]] Result<void, DecodeError> decode_into(google::protobuf::Message& message,
                                                    std::span<const std::uint8_t> bytes);

// The heap that several decodes (the messages of one batch) may still take
// together, in bytes. Each decode adds MAX_DECODED_EXPANSION per byte of the
// message's own encoding and takes what the walk charged for it; the owner
// adds its own allowance and what it grants for the bytes around the
// messages, and may take from it what it keeps beside them.
struct DecodeBudget {
  std::size_t remaining = 0;
};

// As decode_into, with the heap charged to `budget` instead of a budget of
// its own (no allowance comes with the message); a message that does not fit
// is refused and changes nothing.
[[nodiscard]] Result<void, DecodeError> decode_into(google::protobuf::Message& message,
                                                    std::span<const std::uint8_t> bytes, DecodeBudget& budget);

template <typename M>
[[nodiscard]] Result<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M message;
  if (auto done = decode_into(message, bytes); !done) return fail(std::move(done.error()));
  return message;
}

// Exact size of the encoding of `message`.
[[nodiscard]] inline std::size_t encoded_len(const google::protobuf::MessageLite& message) {
  return message.ByteSizeLong();
}

// Writes the encoding of `message` to the start of `out`; returns the number of
// bytes written, or an error when `out` is too small.
[[nodiscard]] Result<std::size_t, EncodeError> encode_into(const google::protobuf::MessageLite& message,
                                                           std::span<std::uint8_t> out);

// Appends the encoding of `message` to `buffer`, which may not grow beyond
// `capacity_limit` bytes in total.
[[nodiscard]] Result<void, EncodeError> encode(
    const google::protobuf::MessageLite& message, std::vector<std::uint8_t>& buffer,
    std::size_t capacity_limit = std::numeric_limits<std::size_t>::max());

// The encoding of `message` as a new byte vector.
[[nodiscard]] std::vector<std::uint8_t> encode_to_vector(const google::protobuf::MessageLite& message);

}  // namespace kelvane_common::proto
