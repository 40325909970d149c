// RawEncoder: writes batches in the format of common/network/raw/message.h.
//
// `encode_into_buffer` empties the write buffer and fills it with the whole
// encoded batch. `encode_into` encodes and writes the batch and flushes;
// `encode_all_into` does the same for several batches in one write, frame
// after frame:
// to a stream whose vectored writes are efficient it hands the headers and
// protocol-buffer encodings (in the write buffer) and the attachments'
// own bytes (straight from their chain buffers, no copy) in one vectored
// write; to any other stream the single filled buffer.
//
// Limits: a batch of more than 65,535 messages is refused with an
// InternalError before anything is written (its count would not fit the
// header); a message of more than 254 attachments, an attachment whose
// buffer yields another number of bytes than its `length`, and a batch
// above MAX_BATCH_MESSAGE_SIZE are broken invariants of the batch builder.
//
// Thread safety: stateless; every call owns what it is given.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <vector>

#include "common/network/error.h"
#include "common/network/ids.h"
#include "common/network/protocol.h"
#include "common/network/raw/message.h"
#include "common/network/stream.h"
#include "common/result.h"

namespace kelvane_common::network::raw {

template <typename R>
class RawEncoder final : public NetworkEncoder<R> {
 public:
  [[nodiscard]] asio::awaitable<Result<void, NetworkError>> encode_into(NetworkRequestId request_id, Batch<R> batch,
                                                                      std::vector<std::uint8_t>& write_buffer,
                                                                      AsyncStream& stream,
                                                                      asio::ip::tcp::endpoint address) const override;

  [[nodiscard]] asio::awaitable<Result<void, NetworkError>> encode_all_into(
      std::span<const OutgoingBatch<R>> batches, std::vector<std::uint8_t>& write_buffer, AsyncStream& stream,
      asio::ip::tcp::endpoint address) const override;

  // The bytes the batch takes on the wire, headers included.
  [[nodiscard]] static std::uint64_t encoded_len(const std::vector<SharedMessage<R>>& batch);

  [[nodiscard]] static Result<void, NetworkError> encode_into_buffer(NetworkRequestId request_id,
                                                                     const std::vector<SharedMessage<R>>& batch,
                                                                     std::vector<std::uint8_t>& write_buffer);
};

extern template class RawEncoder<proto::file_protocol::RequestOperation>;
extern template class RawEncoder<proto::file_protocol::ResponseOperation>;

}  // namespace kelvane_common::network::raw
