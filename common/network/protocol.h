// The wire-protocol interfaces of the transport: a protocol makes one
// decoder per stream and offers a stateless encoder.
//
// `NetworkEncoder<R>::encode_into` encodes a whole batch of `R` messages
// under a request id into the caller's reused write buffer, writes it to the
// stream and flushes: on success the batch is on the wire.
// `NetworkDecoder<M>::decode_from` gives the next complete batch of `M`
// messages from the stream; bytes of the following batch stay buffered in
// the decoder for the next call, and a call abandoned while it waits (for
// bytes or for attachment memory) loses nothing: the next call continues
// where it stopped. `ConnectionClosed` means the stream ended or was reset.
//
// The peer's address is used only in error texts.
//
// Threading: a decoder belongs to the one task that reads its stream; an
// encoder may be shared, each call belongs to the task that writes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/network/error.h"
#include "common/network/ids.h"
#include "common/network/raw/decoded_message.h"
#include "common/network/raw/message.h"
#include "common/network/stream.h"
#include "common/result.h"

namespace kelvane_common::network {

// One batch to be written under its request id.
template <typename R>
struct OutgoingBatch {
  NetworkRequestId request_id;
  raw::Batch<R> batch;
};

template <typename R>
class NetworkEncoder {
 public:
  virtual ~NetworkEncoder() = default;

  [[nodiscard]] virtual asio::awaitable<Result<void, NetworkError>> encode_into(
      NetworkRequestId request_id, raw::Batch<R> batch, std::vector<std::uint8_t>& write_buffer, AsyncStream& stream,
      asio::ip::tcp::endpoint address) const = 0;

  // Encodes `batches` in order and writes them with one write. When one of
  // them cannot be encoded, those before it are still written and its error
  // is the result.
  [[nodiscard]] virtual asio::awaitable<Result<void, NetworkError>> encode_all_into(
      std::span<const OutgoingBatch<R>> batches, std::vector<std::uint8_t>& write_buffer, AsyncStream& stream,
      asio::ip::tcp::endpoint address) const = 0;
};

template <typename M>
class NetworkDecoder {
 public:
  virtual ~NetworkDecoder() = default;

  [[nodiscard]] virtual asio::awaitable<Result<raw::DecodedBatch<M>, NetworkError>> decode_from(
      AsyncStream& stream, asio::ip::tcp::endpoint address) = 0;
};

// The client's protocol: request batches out, response batches in.
class Protocol {
 public:
  virtual ~Protocol() = default;

  // A fresh decoder for one stream, with its own read buffer.
  [[nodiscard]] virtual std::unique_ptr<NetworkDecoder<proto::file_protocol::ResponseOperation>> new_decoder() = 0;
  [[nodiscard]] virtual const NetworkEncoder<proto::file_protocol::RequestOperation>& encoder() const = 0;
};

// "10.0.0.5:2049" or "[::1]:2049".
[[nodiscard]] std::string address_text(const asio::ip::tcp::endpoint& address);

}  // namespace kelvane_common::network
