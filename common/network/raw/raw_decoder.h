// RawDecoder: reads batches in the format of common/network/raw/message.h
// from one stream, incrementally.
//
// The decoder keeps a read buffer of MAX_BATCH_MESSAGE_SIZE bytes and a
// decode state. It consumes a header or a protocol-buffer item only once it
// is wholly buffered; attachment bytes move into their arena lease as they
// arrive (the rest of a large attachment is read from the stream straight
// into the lease), each byte copied once. A batch arriving one byte at a
// time decodes exactly like one arriving whole, and a call abandoned while
// waiting (for bytes or for attachment memory) leaves the state, the
// buffered bytes and a partly filled lease for the next call.
//
// Peer input is untrusted: every malformed frame is an InputError with a
// fixed text, checked before anything is allocated for it; no allocation is
// sized by the peer beyond the format's limits (a batch header reserves room
// for at most a bounded number of messages, attachment memory comes from
// the arena). The heap a batch keeps (each message's place in the batch's
// list, its protocol-buffer heap and its attachment ranges) is held to
// MAX_DECODED_EXPANSION times the batch's bytes plus BATCH_HEAP_ALLOWANCE;
// a batch that would keep more fails with an InputError. The list grows
// with the messages that arrive, to at most the batch's count.
// A message's attachments are copied once into one 2 MiB arena
// lease, which the next messages of the batch share while they fit; when
// every lease is held by consumers, decoding waits for one to come back (it
// does not fail). A batch never waits on itself: one that would need more
// leases than the arena has fails with an InputError.
//
// After an error the decoder is not used again: its stream is abandoned.
//
// Threading: owned by the one task that reads the stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context_factory.h"
#include "common/network/error.h"
#include "common/network/protocol.h"
#include "common/network/raw/decoded_message.h"
#include "common/network/raw/message.h"
#include "common/network/stream.h"
#include "common/proto/codec.h"
#include "common/result.h"

namespace kelvane_common::network::raw {

// The heap a batch may keep beyond MAX_DECODED_EXPANSION times its bytes.
// Each message keeps its place in the batch's list (some 160 bytes) and its
// protocol-buffer objects, more than eight times the 20-odd bytes of the
// smallest replies (a commit's journal nonce, a bare status); this leaves
// room for the replies to a wave of thousands of such requests.
inline constexpr std::size_t BATCH_HEAP_ALLOWANCE = std::size_t{1} << 20;

// The lease being filled with the current batch's attachments. Messages
// of one batch that follow each other share it while their attachments fit,
// so that a batch holds at most a few leases, bounded by its own byte limit,
// however many messages it carries.
struct AttachmentMemoryCursor {
  std::shared_ptr<AttachmentLease> memory;
  std::uint64_t offset = 0;  // first free byte

  // "AttachmentMemoryCursor { memory: ItemGuard { .. }, offset: 3 }"
  [[nodiscard]] std::string debug_text() const;
};

enum class DecodePhase : std::uint8_t { None, WaitingForMessageHeader, WaitingForItemHeader, WaitingForItemData, Decoded };

template <typename M>
struct DecodeState {
  DecodePhase phase = DecodePhase::None;
  std::uint64_t decoded_message_len = 0;  // bytes of the batch consumed, headers included
  std::uint64_t request_id = 0;
  std::uint64_t remaining_messages = 0;
  std::uint64_t remaining_items = 0;
  std::optional<M> current_message_protobuf;
  std::optional<AttachmentMemoryCursor> current_message_attachment_memory;
  // Where the current message's attachments start in that lease.
  std::uint64_t current_message_attachment_start = 0;
  std::vector<AttachmentRange> current_message_attachments;
  // Leases taken for this batch; more than the arena holds is an error.
  std::uint64_t leases_held = 0;
  // The heap the batch's messages may still take: one allowance per batch
  // (not per message) plus a multiple of its bytes, less what the messages
  // decoded so far keep.
  proto::DecodeBudget heap_budget;
  std::uint64_t current_item_index = 0;
  ItemType item_type = ItemType::Protobuf;
  std::uint64_t item_length = 0;
  std::uint64_t item_filled = 0;  // attachment bytes already in the lease
  std::vector<DecodedMessage<M>> decoded_messages;  // the `messages` of Decoded

  // The structure form of the current phase's fields ("None" between batches).
  [[nodiscard]] std::string debug_text() const;
};

enum class DecodeResult : std::uint8_t { WaitingForData, Decoded };

// Lets the task that owns a decoder interrupt its waits (stream reads and
// waits for attachment memory) from another task on the same strand.
// `interrupt()` cancels the wait in progress, if any, and makes every later
// wait fail at once with operation_aborted; the decoder's state and buffered
// bytes stay as they were. The signal is emitted only while a wait is
// installed on it, never into an operation that has completed.
//
// Threading: used on the decoder's strand only.
struct WaitInterrupt {
  asio::cancellation_signal signal;
  bool waiting = false;
  bool interrupted = false;

  void interrupt() {
    interrupted = true;
    if (waiting) signal.emit(asio::cancellation_type::terminal);
  }
};

template <typename M>
class RawDecoder final : public NetworkDecoder<M> {
 public:
  RawDecoder(std::shared_ptr<AttachmentArena> arena, context::ContextFactory context_factory);

  [[nodiscard]] asio::awaitable<Result<DecodedBatch<M>, NetworkError>> decode_from(
      AsyncStream& stream, asio::ip::tcp::endpoint address) override;
  // As above; `interrupt` (when given) can end the call's waits.
  [[nodiscard]] asio::awaitable<Result<DecodedBatch<M>, NetworkError>> decode_from(AsyncStream& stream,
                                                                                 asio::ip::tcp::endpoint address,
                                                                                 WaitInterrupt* interrupt);

  // Decodes from the bytes already buffered; errors are InputErrors with the
  // frame's own text. May wait for attachment memory.
  [[nodiscard]] asio::awaitable<Result<DecodeResult, NetworkError>> try_decode(WaitInterrupt* interrupt = nullptr);

  [[nodiscard]] const DecodeState<M>& state() const { return state_; }
  [[nodiscard]] std::size_t buffered() const { return end_ - begin_; }

 private:
  enum class Step : std::uint8_t { WaitingForData, Decoded, NeedsMemory };

  // Runs the state machine over the buffered bytes without waiting.
  [[nodiscard]] Result<Step, NetworkError> step();
  [[nodiscard]] Result<Step, NetworkError> step_item_data();
  [[nodiscard]] DecodedBatch<M> take_decoded();
  // Makes `lease` the one the current message's attachments go to, moving
  // those already decoded into it.
  void adopt_lease(AttachmentLease lease);

  [[nodiscard]] const std::uint8_t* front() const { return buffer_.get() + begin_; }
  void consume(std::size_t n);

  std::shared_ptr<AttachmentArena> arena_;
  context::ContextFactory context_factory_;
  DecodeState<M> state_;
  // The read buffer: unread bytes in [begin_, end_).
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

extern template class RawDecoder<proto::file_protocol::ResponseOperation>;
extern template class RawDecoder<proto::file_protocol::RequestOperation>;

}  // namespace kelvane_common::network::raw
