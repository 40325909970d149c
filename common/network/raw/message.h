// The batch format's outgoing side and limits.
//
// A batch on the wire (all integers unsigned, little-endian):
//   batch   = request id (8) | message count (2) | messages
//   message = item count (1, 1..255) | items
//   item    = item type (1: 1 Protobuf, 2 RawAttachment) | length (4) | data
// The first item of every message is its one Protobuf item; the rest are raw
// attachments, addressed by their position from 0. An item carries at most
// 2 MiB, a message at most 254 attachments, a whole batch (headers included)
// at most MAX_BATCH_MESSAGE_SIZE bytes, and a batch at most 65,535 messages.
//
// `Message<R>` is one outgoing protocol-buffer message (a RequestOperation
// from the client; a ResponseOperation from a test server) with its
// attachments, each a `FrozenChain`: a chain buffer built only of bytes that
// can no longer change (snapshots of copy-on-write buffers, shared byte
// strings, the zero block). The encoder keeps pointers into those bytes past
// the call that handed them out, until the write completes; a view of a
// live buffer would let a writer change them under it, so it cannot be put
// into an attachment (it does not compile). A batch is a shared list of shared
// messages: retries and write queues share it and nothing modifies it once
// built, which is what lets the encoder hand attachment bytes to a vectored
// stream without copying them.
//
// Thread safety: immutable once built; share freely.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes/chain.h"
#include "common/bytes/cow.h"
#include "common/bytes/shared_bytes.h"
#include "common/result.h"
#include "common/proto/file_protocol.pb.h"

namespace kelvane_common::network::raw {

// The largest batch on the wire, and the capacity of every write and read
// buffer of a connection.
inline constexpr std::uint64_t MAX_BATCH_MESSAGE_SIZE = 3145728;
// The largest item data.
inline constexpr std::uint64_t MAX_ITEM_SIZE = 2097152;
// The most attachments one message may carry (its item count fits a byte).
inline constexpr std::size_t MAX_ATTACHMENTS_PER_MESSAGE = 254;
// The most messages one batch may carry (its count fits 16 bits).
inline constexpr std::size_t MAX_MESSAGES_PER_BATCH = 65535;
// Request id (8) and message count (2).
inline constexpr std::size_t BATCH_HEADER_SIZE = 10;
// Item type (1) and length (4).
inline constexpr std::size_t ITEM_HEADER_SIZE = 5;

enum class ItemType : std::uint8_t { Protobuf = 1, RawAttachment = 2 };

// "Protobuf" or "RawAttachment".
[[nodiscard]] std::string debug_text(ItemType type);

// The buffer kinds whose bytes never change while a value of them lives.
template <typename S>
concept FrozenBuffer = std::same_as<S, bytes::cow::SnapshottedCowBuffer>;

// A chain buffer of frozen bytes only (see the header). Pieces are laid over
// each other as in ChainBuffer::apply_over_internal: newer over older.
class FrozenChain {
 public:
  FrozenChain() = default;

  // `bytes` at offset 0.
  [[nodiscard]] static FrozenChain of(bytes::SharedBytes bytes) {
    FrozenChain chain;
    chain.apply_over(0, std::move(bytes));
    return chain;
  }

  void apply_over(std::uint64_t offset, bytes::SharedBytes bytes) {
    chain_.apply_over_internal(offset, bytes::chain::ChainBufferItem::bytes(std::move(bytes)));
  }
  void apply_zeros_over(std::uint64_t offset, std::uint64_t len) {
    chain_.apply_over_internal(offset, bytes::chain::ChainBufferItem::static_zero_data(len));
  }
  // The bytes (start, end) of a frozen buffer.
  template <FrozenBuffer S>
  void apply_over(std::uint64_t offset, S buffer, std::uint64_t start, std::uint64_t end) {
    chain_.apply_over_internal(
        offset, bytes::chain::ChainBufferItem::user_data(bytes::view::BufferView::of(std::move(buffer), start, end)));
  }

  [[nodiscard]] std::uint64_t len() const noexcept { return chain_.len(); }
  [[nodiscard]] const bytes::chain::ChainBuffer& chain() const noexcept { return chain_; }
  [[nodiscard]] Result<std::uint64_t, bytes::chain::ChainError> visit_spans(bytes::sparse::ByteVisitor visit) const {
    return chain_.visit_spans(std::move(visit));
  }

 private:
  bytes::chain::ChainBuffer chain_;
};

struct Attachment {
  FrozenChain buffer;
  // The number of bytes `buffer` yields.
  std::uint64_t length = 0;

  // The whole of `buffer`.
  [[nodiscard]] static Attachment of(FrozenChain buffer) {
    auto length = buffer.len();
    return Attachment{std::move(buffer), length};
  }
};

template <typename R>
struct Message {
  R protobuf_message;
  std::vector<Attachment> attachments;  // in wire order
};

template <typename R>
using SharedMessage = std::shared_ptr<const Message<R>>;

// A request batch: a shared list of shared messages.
template <typename R>
using Batch = std::shared_ptr<const std::vector<SharedMessage<R>>>;

using RequestMessage = Message<proto::file_protocol::RequestOperation>;
using RequestBatch = Batch<proto::file_protocol::RequestOperation>;

// A batch of the given messages.
template <typename R>
[[nodiscard]] Batch<R> make_batch(std::vector<SharedMessage<R>> messages) {
  return std::make_shared<const std::vector<SharedMessage<R>>>(std::move(messages));
}

}  // namespace kelvane_common::network::raw
