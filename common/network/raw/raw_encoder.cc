/*
 * Turns batches of messages into the raw wire format and writes them to an async stream. Each
 * frame holds a 64-bit little-endian request id and a 16-bit message count. Each message then has
 * an item-count byte, a protobuf item and one raw item per attachment, and each item starts with a
 * type byte and a 32-bit length. `encode_frame` does the byte layout, and `append_frame` wraps it
 * so a failed batch leaves no partial bytes behind. `encode_all_into` chains frames into one write
 * buffer, then sends them as one write. On a vectored stream it records segments so attachment
 * bytes go out from their chains without a copy.
 */
#include "common/network/raw/raw_encoder.h"

#include <asio/buffer.hpp>
#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "common/error/broken_invariant.h"
#include "common/proto/codec.h"

namespace kelvane_common::network::raw {

// Named enumerators get their own text; any other value, such as one cast in from a wider integer,
// falls through to the numeric form.
std::string debug_text(ItemType type) {
  switch (type) {
    case ItemType::Protobuf: return "Protobuf";
    case ItemType::RawAttachment: return "RawAttachment";
  }
  return fmt::format("ItemType({})", static_cast<int>(type));
}

namespace {

// A piece of the encoded batch: a range of the write buffer, or attachment
// bytes that stay where their chain buffer keeps them.
struct Segment {
  // Write-buffer ranges are kept as offsets, not pointers, because the buffer keeps growing and
  // may reallocate while the frame is encoded. They become pointers only after all encoding is
  // done.
  const std::uint8_t* external = nullptr;  // null: a range of the write buffer
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Writes the value least-significant byte first, one byte per `sizeof(T)`; a std::uint16_t 0x0102
// becomes 0x02, 0x01.
template <typename T>
void append_le(std::vector<std::uint8_t>& buffer, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Encodes the batch into `buffer`. With `segments`, attachment bytes are not
// copied but recorded as external segments between buffer ranges. Returns
// the batch's total length.
template <typename R>
Result<std::uint64_t, NetworkError> encode_frame(NetworkRequestId request_id,
                                                 const std::vector<SharedMessage<R>>& batch,
                                                 std::vector<std::uint8_t>& buffer, std::vector<Segment>* segments);

// Appends the encoding of one batch to `buffer` (and `segments`); on failure
// both are left as they were.
template <typename R>
Result<std::uint64_t, NetworkError> append_frame(NetworkRequestId request_id,
                                                 const std::vector<SharedMessage<R>>& batch,
                                                 std::vector<std::uint8_t>& buffer, std::vector<Segment>* segments) {
  // Sizes are saved before encoding so a failure can cut both vectors back. Earlier frames in the
  // same buffer then stay whole, and `encode_all_into` can still send them.
  const std::size_t buffer_start = buffer.size();
  const std::size_t segments_start = segments != nullptr ? segments->size() : 0;
  auto encoded = encode_frame<R>(request_id, batch, buffer, segments);
  if (!encoded) {
    buffer.resize(buffer_start);
    if (segments != nullptr) segments->resize(segments_start);
  }
  return encoded;
}

template <typename R>
Result<std::uint64_t, NetworkError> encode_frame(NetworkRequestId request_id,
                                                 const std::vector<SharedMessage<R>>& batch,
                                                 std::vector<std::uint8_t>& buffer, std::vector<Segment>* segments) {
  // The count is written as a std::uint16_t below, so this check keeps it from wrapping; 65,536
  // messages would otherwise encode as 0.
  if (batch.size() > MAX_MESSAGES_PER_BATCH) {
    return fail(NetworkError::internal_error(
        fmt::format("too many messages in batch: {} (max {})", batch.size(), MAX_MESSAGES_PER_BATCH)));
  }
  // The frame starts at the end of what the buffer already holds.
  const std::size_t frame_start = buffer.size();
  // Attachment bytes left in their chains (vectored mode) are not in `buffer`, so they are counted
  // here to keep size limits and the returned length the same in both modes.
  std::uint64_t external_bytes = 0;
  std::size_t segment_start = frame_start;
  // Room left under MAX_BATCH_MESSAGE_SIZE for this frame, counting bytes written since
  // `frame_start` plus external bytes. It saturates at 0 instead of underflowing once the limit is
  // reached.
  auto remaining = [&]() -> std::uint64_t {
    std::uint64_t used = buffer.size() - frame_start + external_bytes;
    return used >= MAX_BATCH_MESSAGE_SIZE ? 0 : MAX_BATCH_MESSAGE_SIZE - used;
  };

  append_le<std::uint64_t>(buffer, request_id.value);
  append_le<std::uint16_t>(buffer, static_cast<std::uint16_t>(batch.size()));
  for (const auto& message : batch) {
    const auto& attachments = message->attachments;
    KELVANE_ENSURE(attachments.size() <= MAX_ATTACHMENTS_PER_MESSAGE,
                   "too many attachments: {} (max 254). This is a bug in batch splitting.", attachments.size());
    const std::size_t encoded = proto::encoded_len(message->protobuf_message);
    // Item count, then the protobuf item's header and data.
    if (remaining() < 1 + ITEM_HEADER_SIZE + encoded) {
      // The reported room leaves out the item-count byte and the protobuf item header, floored at
      // 0, so it can be compared directly with `encoded`.
      std::uint64_t room = remaining();
      room = room < 1 + ITEM_HEADER_SIZE ? 0 : room - 1 - ITEM_HEADER_SIZE;
      return fail(NetworkError::internal_error(fmt::format(
          "failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})", encoded,
          room)));
    }
    // One item per attachment plus the protobuf item; the check above caps attachments at 254, so
    // the largest count, 255, still fits the byte.
    buffer.push_back(static_cast<std::uint8_t>(attachments.size() + 1));
    buffer.push_back(static_cast<std::uint8_t>(ItemType::Protobuf));
    append_le<std::uint32_t>(buffer, static_cast<std::uint32_t>(encoded));
    const std::size_t at = buffer.size();
    // The buffer is grown to the exact size first, and the protobuf is serialized in place into
    // that tail span. A short write is refused, because the length field above already announced
    // `encoded` bytes.
    buffer.resize(at + encoded);
    auto written = proto::encode_into(message->protobuf_message, std::span<std::uint8_t>(buffer).subspan(at));
    if (!written || *written != encoded) {
      return fail(NetworkError::internal_error(
          "failed to encode Protobuf message; " +
          (written ? fmt::format("wrote {} of {} bytes", *written, encoded) : written.error().text())));
    }

    for (const auto& attachment : attachments) {
      KELVANE_ENSURE(remaining() >= ITEM_HEADER_SIZE + attachment.length && attachment.length <= MAX_ITEM_SIZE,
                     "assertion failed: self.write_buffer.remaining_mut() >= attachment.length");
      buffer.push_back(static_cast<std::uint8_t>(ItemType::RawAttachment));
      append_le<std::uint32_t>(buffer, static_cast<std::uint32_t>(attachment.length));
      // The write-buffer range up to and including this attachment's header is closed off here, so
      // the attachment's external spans come right after it in segment order.
      if (segments != nullptr) {
        segments->push_back({nullptr, segment_start, buffer.size() - segment_start});
        segment_start = buffer.size();
      }
      // Counts every byte the chain yields, even bytes past the announced length, so the check
      // after the visit can see a chain longer than its `length`.
      std::uint64_t yielded = 0;
      auto visited = attachment.buffer.visit_spans([&](std::span<const std::byte> bytes) {
        yielded += bytes.size();
        // Never past the announced length: the limit checks above rely on it.
        if (yielded > attachment.length || bytes.empty()) return;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (segments != nullptr) {
          segments->push_back({data, 0, bytes.size()});
          external_bytes += bytes.size();
        } else {
          buffer.insert(buffer.end(), data, data + bytes.size());
        }
      });
      // On a visit failure, such as a chain with gaps, `append_frame` rolls back this frame, so
      // none of its bytes are sent.
      if (!visited) {
        return fail(NetworkError::internal_error(
            fmt::format("failed to write whole buffer: {}", visited.error().debug_text())));
      }
      KELVANE_ENSURE(yielded == attachment.length, "attachment yielded {} bytes, but its length is {}", yielded,
                     attachment.length);
    }
  }
  // Closes the last write-buffer range: the headers and protobuf data after the final attachment,
  // or the whole frame if no attachment was recorded.
  if (segments != nullptr && buffer.size() > segment_start) {
    segments->push_back({nullptr, segment_start, buffer.size() - segment_start});
  }
  // Total frame length as it goes on the wire, external attachment bytes included, whichever mode
  // was used.
  return buffer.size() - frame_start + external_bytes;
}

// Zero-length ranges come from a frame ending right after an attachment, or from empty
// attachments. Dropping them lets the write-buffer ranges on either side become adjacent and merge
// into one piece.
void drop_empty(std::vector<Segment>& segments) {
  std::erase_if(segments, [](const Segment& s) { return s.length == 0; });
}

}  // namespace

template <typename R>
std::uint64_t RawEncoder<R>::encoded_len(const std::vector<SharedMessage<R>>& batch) {
  // Mirrors the layout written by `encode_frame`. For one message with an n-byte protobuf and a
  // 2-byte attachment, the sum is BATCH_HEADER_SIZE + (1 + ITEM_HEADER_SIZE + n) +
  // (ITEM_HEADER_SIZE + 2).
  std::uint64_t total = BATCH_HEADER_SIZE;
  for (const auto& message : batch) {
    total += 1 + ITEM_HEADER_SIZE + proto::encoded_len(message->protobuf_message);
    for (const auto& attachment : message->attachments) total += ITEM_HEADER_SIZE + attachment.length;
  }
  return total;
}

template <typename R>
Result<void, NetworkError> RawEncoder<R>::encode_into_buffer(NetworkRequestId request_id,
                                                             const std::vector<SharedMessage<R>>& batch,
                                                             std::vector<std::uint8_t>& write_buffer) {
  // Clearing first makes the buffer hold exactly one frame. Passing no segment list makes
  // attachment bytes get copied in.
  write_buffer.clear();
  auto encoded = append_frame<R>(request_id, batch, write_buffer, nullptr);
  if (!encoded) return fail(std::move(encoded.error()));
  return {};
}

template <typename R>
asio::awaitable<Result<void, NetworkError>> RawEncoder<R>::encode_into(NetworkRequestId request_id, Batch<R> batch,
                                                                       std::vector<std::uint8_t>& write_buffer,
                                                                       AsyncStream& stream,
                                                                       asio::ip::tcp::endpoint address) const {
  // A single batch becomes a one-element span, so both entry points share the same encoding, write
  // and error paths.
  const OutgoingBatch<R> one{request_id, std::move(batch)};
  co_return co_await encode_all_into(std::span(&one, 1), write_buffer, stream, address);
}

template <typename R>
asio::awaitable<Result<void, NetworkError>> RawEncoder<R>::encode_all_into(std::span<const OutgoingBatch<R>> batches,
                                                                           std::vector<std::uint8_t>& write_buffer,
                                                                           AsyncStream& stream,
                                                                           asio::ip::tcp::endpoint address) const {
  // Both the choice to collect segments and how pieces are built below depend on this one query.
  const bool vectored = stream.is_write_vectored();
  std::vector<Segment> segments;
  write_buffer.clear();
  std::optional<NetworkError> failure;
  for (const auto& outgoing : batches) {
    auto encoded = append_frame<R>(outgoing.request_id, *outgoing.batch, write_buffer, vectored ? &segments : nullptr);
    if (!encoded) {
      // The batches before this one still go out.
      failure = std::move(encoded.error());
      break;
    }
    // The frame length includes external bytes, so this limit covers the whole frame in either
    // mode.
    KELVANE_ENSURE(*encoded <= MAX_BATCH_MESSAGE_SIZE,
                   "assertion failed: __self.write_buffer.len() <= MAX_BATCH_MESSAGE_SIZE as usize");
  }

  std::vector<asio::const_buffer> pieces;
  if (vectored) {
    drop_empty(segments);
    pieces.reserve(segments.size());
    // Segment order is wire order; pointers into `write_buffer` are taken only now, after it has
    // stopped growing.
    for (const auto& segment : segments) {
      const std::uint8_t* data = segment.external != nullptr ? segment.external : write_buffer.data() + segment.offset;
      // Ranges of the write buffer that follow each other go out as one piece.
      if (segment.external == nullptr && !pieces.empty() &&
          static_cast<const std::uint8_t*>(pieces.back().data()) + pieces.back().size() == data) {
        pieces.back() = asio::const_buffer(pieces.back().data(), pieces.back().size() + segment.length);
        continue;
      }
      pieces.emplace_back(data, segment.length);
    }
  } else if (!write_buffer.empty()) {
    pieces.emplace_back(write_buffer.data(), write_buffer.size());
  }
  // With nothing encoded, for example when the first batch fails, no write or flush is made at
  // all.
  if (!pieces.empty()) {
    auto written = co_await stream.write_all(pieces);
    if (!written) {
      // A write or flush error is returned in place of any earlier encoding failure, which is then
      // dropped.
      co_return fail(NetworkError::transfer_failed(
          fmt::format("Failed to write message to {}: {}", address_text(address), written.error().message())));
    }
    auto flushed = co_await stream.flush();
    if (!flushed) {
      co_return fail(NetworkError::transfer_failed(
          fmt::format("Failed to flush message to {}: {}", address_text(address), flushed.error().message())));
    }
  }
  // The encoding failure is reported only after the batches before it were written and flushed.
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void, NetworkError>{};
}

// Explicit instantiations for the two operation types; the header declares them extern, so other
// units link against these instead of instantiating the templates again.
template class RawEncoder<proto::file_protocol::RequestOperation>;
template class RawEncoder<proto::file_protocol::ResponseOperation>;

}  // namespace kelvane_common::network::raw
