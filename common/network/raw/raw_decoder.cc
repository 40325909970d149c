/*
 * Turns a byte stream into decoded batches with a state machine that can resume where it stopped.
 * decode_from reads into a fixed buffer of MAX_BATCH_MESSAGE_SIZE bytes, or straight into an
 * attachment's lease, and then calls try_decode. try_decode runs step, which parses the batch,
 * message and item headers; step_item_data decodes the Protobuf item in place or copies attachment
 * bytes into leased arena memory. The phase lives in state_, and the unparsed bytes lie between
 * begin_ and end_; both survive across calls, so an abandoned call loses nothing. When an
 * attachment needs memory, try_decode awaits one lease and adopt_lease installs it. take_decoded
 * hands over the finished batch and resets the state.
 */
#include "common/network/raw/raw_decoder.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/context/context.h"
#include "common/context/leaf_timer.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/proto/codec.h"
#include "common/proto/message_debug.h"

namespace kelvane_common::network::raw {
namespace {

// The most messages a batch header may reserve room for up front; a larger
// count grows the list as messages actually arrive.
constexpr std::uint64_t MAX_RESERVED_MESSAGES = 1024;

// Attachment remainders of at least this many bytes are read straight into
// their lease instead of through the read buffer.
constexpr std::uint64_t DIRECT_READ_MIN = 16384;
// The most one read through the buffer asks for.
constexpr std::uint64_t BUFFERED_READ_MAX = 16384;

// Builds the value byte by byte, so host byte order and alignment do not matter; for a uint16,
// bytes 01 02 give 0x0201 = 513.
template <typename T>
T read_le(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
  return value;
}

NetworkError input_error(std::string text) { return NetworkError::input_error(std::move(text)); }

// Lists each message.field of the error path before the reason; a path of one entry (A, b) with
// reason r gives "failed to decode Protobuf message: A.b: r".
std::string protobuf_error_text(const proto::DecodeError& error) {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : error.path) out += fmt::format("{}.{}: ", message, field);
  out += error.reason;
  return out;
}

// The return after the switch covers a value that is outside the enum.
std::string_view phase_name(DecodePhase phase) {
  switch (phase) {
    case DecodePhase::None: return "None";
    case DecodePhase::WaitingForMessageHeader: return "WaitingForMessageHeader";
    case DecodePhase::WaitingForItemHeader: return "WaitingForItemHeader";
    case DecodePhase::WaitingForItemData: return "WaitingForItemData";
    case DecodePhase::Decoded: return "Decoded";
  }
  return "None";
}

}  // namespace

// Prints a placeholder for the lease and not its contents, since those are up to 2 MiB of raw
// bytes.
std::string AttachmentMemoryCursor::debug_text() const {
  return debug::Record("AttachmentMemoryCursor").field("memory", "ItemGuard { .. }").field("offset", offset).finish();
}

// Shows only the fields that mean something in the current phase: item fields once past the
// message header, the item's type and length only while its data is awaited, and the fill count
// only for attachments.
template <typename M>
std::string DecodeState<M>::debug_text() const {
  if (phase == DecodePhase::None) return "None";
  auto messages = [this] {
    return debug::list(decoded_messages, [](const DecodedMessage<M>& m) { return m.debug_text(); });
  };
  debug::Record record(phase_name(phase));
  if (phase == DecodePhase::Decoded) {
    return record.field("request_id", request_id).field("messages", messages()).finish();
  }
  record.field("decoded_message_len", decoded_message_len)
      .field("request_id", request_id)
      .field("remaining_messages", remaining_messages);
  if (phase != DecodePhase::WaitingForMessageHeader) {
    record.field("remaining_items", remaining_items)
        .field("current_message_protobuf",
               current_message_protobuf ? "Some(" + proto::debug_text(*current_message_protobuf) + ")"
                                        : std::string("None"))
        .field("current_message_attachment_memory", current_message_attachment_memory
                                                        ? "Some(" + current_message_attachment_memory->debug_text() + ")"
                                                        : std::string("None"))
        .field("current_message_attachments",
               debug::list(current_message_attachments,
                           [](const AttachmentRange& r) { return fmt::format("{}..{}", r.first, r.second); }))
        .field("current_item_index", current_item_index);
    if (phase == DecodePhase::WaitingForItemData) {
      record.field("item_type", raw::debug_text(item_type)).field("item_length", item_length);
      if (item_type == ItemType::RawAttachment) record.field("item_filled", item_filled);
    }
  }
  return record.field("decoded_messages", messages()).finish();
}

// The read buffer is allocated once, at the largest batch size, and is left unfilled; new[]
// without () does not zero it.
template <typename M>
RawDecoder<M>::RawDecoder(std::shared_ptr<AttachmentArena> arena, context::ContextFactory context_factory)
    : arena_(std::move(arena)),
      context_factory_(std::move(context_factory)),
      buffer_(new std::uint8_t[MAX_BATCH_MESSAGE_SIZE]) {}

// When every buffered byte is consumed, both offsets go back to 0, so the next read starts at the
// buffer's front without a memmove.
template <typename M>
void RawDecoder<M>::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

// Returns WaitingForData when more bytes are needed, NeedsMemory when an attachment needs a lease,
// and Decoded when the batch is complete.
template <typename M>
Result<typename RawDecoder<M>::Step, NetworkError> RawDecoder<M>::step() {
  auto& s = state_;
  if (s.phase == DecodePhase::None) {
    // Nothing is consumed until all 10 header bytes are there, so a short read leaves them for the
    // next call.
    if (buffered() < BATCH_HEADER_SIZE) return Step::WaitingForData;
    const std::uint64_t request_id = read_le<std::uint64_t>(front());
    const std::uint16_t count = read_le<std::uint16_t>(front() + 8);
    consume(BATCH_HEADER_SIZE);
    // A count of 0 fails after its header is consumed; no message follows such a header.
    if (count == 0) return fail(input_error(fmt::format("Invalid message count: {}", count)));
    s = DecodeState<M>{};
    s.phase = DecodePhase::WaitingForMessageHeader;
    // decoded_message_len counts the batch's wire bytes so far, starting with its 10 header bytes,
    // and is checked against MAX_BATCH_MESSAGE_SIZE at every item.
    s.decoded_message_len = BATCH_HEADER_SIZE;
    s.request_id = request_id;
    s.remaining_messages = count;
    // A header that claims 65,535 messages reserves room for only 1,024 until the messages arrive,
    // so a header alone cannot force a large allocation.
    s.decoded_messages.reserve(std::min<std::uint64_t>(count, MAX_RESERVED_MESSAGES));
    // The heap budget starts with a fixed allowance plus an expansion share for the header; each
    // later item adds a share in proportion to its wire bytes.
    s.heap_budget.remaining = BATCH_HEAP_ALLOWANCE + proto::MAX_DECODED_EXPANSION * BATCH_HEADER_SIZE;
  }
  // Each case either returns or moves to the next phase; the loop runs as long as the buffered
  // bytes let it.
  for (;;) {
    switch (s.phase) {
      case DecodePhase::Decoded:
        return Step::Decoded;
      case DecodePhase::WaitingForMessageHeader: {
        // Checked before any byte is read, so no byte of the next batch is consumed into this one.
        if (s.remaining_messages == 0) {
          s.phase = DecodePhase::Decoded;
          return Step::Decoded;
        }
        if (buffered() < 1) return Step::WaitingForData;
        const std::uint8_t items = front()[0];
        consume(1);
        // A message needs at least its Protobuf item, so an item count of 0 fails.
        if (items == 0) return fail(input_error(fmt::format("Invalid item count: {}", items)));
        s.decoded_message_len += 1;
        s.remaining_items = items;
        s.current_message_protobuf.reset();
        // Marks where this message's attachments begin in the current lease, so that adopt_lease
        // can move only this message's bytes to a fresh lease.
        s.current_message_attachment_start =
            s.current_message_attachment_memory ? s.current_message_attachment_memory->offset : 0;
        s.current_message_attachments.clear();
        s.current_item_index = 0;
        s.phase = DecodePhase::WaitingForItemHeader;
        break;
      }
      case DecodePhase::WaitingForItemHeader: {
        // As with the batch header, the item header is consumed only once all 5 bytes are
        // buffered.
        if (buffered() < ITEM_HEADER_SIZE) return Step::WaitingForData;
        const std::uint8_t type = front()[0];
        if (type != static_cast<std::uint8_t>(ItemType::Protobuf) &&
            type != static_cast<std::uint8_t>(ItemType::RawAttachment)) {
          consume(1);
          return fail(input_error(fmt::format("Invalid item type: {:x}", type)));
        }
        // The 32-bit wire length is widened to 64 bits, so the sum below cannot overflow.
        const std::uint64_t length = read_le<std::uint32_t>(front() + 1);
        consume(ITEM_HEADER_SIZE);
        // With 3,145,000 bytes counted, a 1,000-byte item gives 3,145,000 + 5 + 1,000 = 3,146,005
        // > 3,145,728 and fails.
        if (s.decoded_message_len + ITEM_HEADER_SIZE + length > MAX_BATCH_MESSAGE_SIZE) {
          return fail(input_error(fmt::format("Message is too large: {} + {} > {}", s.decoded_message_len, length,
                                              MAX_BATCH_MESSAGE_SIZE)));
        }
        // Checked on its own because the batch limit (3 MiB) is above the item limit (2 MiB).
        if (length > MAX_ITEM_SIZE) return fail(input_error(fmt::format("Item is too large: {}", length)));
        s.decoded_message_len += ITEM_HEADER_SIZE;
        s.item_type = static_cast<ItemType>(type);
        s.item_length = length;
        s.phase = DecodePhase::WaitingForItemData;
        break;
      }
      case DecodePhase::WaitingForItemData: {
        // Decoded from step_item_data means that the item is complete; a wait, a need for memory
        // or an error goes back to the caller.
        auto result = step_item_data();
        if (!result || *result != Step::Decoded) return result;
        break;  // the item is complete: go on with the next header
      }
      case DecodePhase::None:
        // The phase was set at the top of this method, so None here is a bug.
        error::broken_invariant("Should have returned by now, current state: {}", s.debug_text());
    }
  }
}

// Step::Decoded here means "this item is complete".
template <typename M>
Result<typename RawDecoder<M>::Step, NetworkError> RawDecoder<M>::step_item_data() {
  auto& s = state_;
  if (s.item_type == ItemType::Protobuf) {
    // A Protobuf item is decoded only when all of it is buffered; its length is at most
    // MAX_ITEM_SIZE, which is below the buffer's capacity.
    if (buffered() < s.item_length) return Step::WaitingForData;
    const auto length = static_cast<std::size_t>(s.item_length);
    // The Protobuf item must come first and only once: a second one, or one at an index above 0,
    // fails.
    if (s.current_message_protobuf.has_value() || s.current_item_index != 0) {
      return fail(input_error(fmt::format("Invalid item index: {}", s.current_item_index)));
    }
    // The message's count and item header add to the batch's budget (its
    // content adds as the decode finds it); the allowance came once, with
    // the batch.
    s.heap_budget.remaining += proto::MAX_DECODED_EXPANSION * (1 + ITEM_HEADER_SIZE);
    // Decoded where it is kept, without a move.
    auto decoded = proto::decode_into(s.current_message_protobuf.emplace(),
                                      std::span<const std::uint8_t>(front(), length), s.heap_budget);
    // The partly decoded message is dropped, so the state shows no Protobuf message.
    if (!decoded) {
      s.current_message_protobuf.reset();
      return fail(input_error(protobuf_error_text(decoded.error())));
    }
    // Consumed only after a successful decode, because the decode reads straight from the buffer.
    consume(length);
  } else {
    // Index 0 belongs to the Protobuf item.
    if (s.current_item_index == 0) {
      return fail(input_error(
          fmt::format("Attachment must follow protocol buffer message: {}", s.current_item_index)));
    }
    // Attachment bytes go to the lease as they arrive (straight from the
    // stream when nothing is buffered, see decode_from): each byte is
    // copied once, and a large attachment never waits whole in the buffer.
    if (!s.current_message_attachment_memory) return Step::NeedsMemory;
    auto& cursor = *s.current_message_attachment_memory;
    auto& memory = cursor.memory->item();
    const std::uint64_t capacity = memory.size();
    // Checked only before the item's first byte. With a capacity of 2,097,152, a start of
    // 1,200,000, an offset of 1,500,000 and a 1,000,000-byte item, the room left is 597,152, which
    // is too little. The message's own bytes are 300,000, and 2,097,152 − 300,000 ≥ 1,000,000, so
    // a fresh lease is asked for. With a start of 0 the message already has the whole lease, and
    // the item fails.
    if (s.item_filled == 0 && capacity - cursor.offset < s.item_length) {
      // The message's attachments must share one lease. When earlier
      // messages of the batch fill part of this one, the message moves to a
      // fresh lease if it fits there.
      const std::uint64_t message_bytes = cursor.offset - s.current_message_attachment_start;
      if (s.current_message_attachment_start != 0 && capacity - message_bytes >= s.item_length) {
        return Step::NeedsMemory;
      }
      return fail(input_error(fmt::format("Attachment is too large for memory: {} < {}", capacity, s.item_length)));
    }
    // Takes at most the item's remainder, so the bytes of the next item stay in the buffer.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), s.item_length - s.item_filled));
    // Writing at offset + item_filled lets a partly filled item go on where it stopped; direct
    // reads in decode_from also advance item_filled.
    if (take != 0) std::memcpy(memory.data() + cursor.offset + s.item_filled, front(), take);
    consume(take);
    s.item_filled += take;
    if (s.item_filled < s.item_length) return Step::WaitingForData;
    // Reset for the next attachment. The range recorded is [offset, offset + length), and the
    // cursor moves past it.
    s.item_filled = 0;
    s.current_message_attachments.emplace_back(cursor.offset, cursor.offset + s.item_length);
    cursor.offset += s.item_length;
    // An attachment adds only its header's share to the budget, since its bytes sit in the lease
    // and not on the heap.
    s.heap_budget.remaining += proto::MAX_DECODED_EXPANSION * ITEM_HEADER_SIZE;
  }
  // The item header was counted when it was read; this adds the item's data.
  s.decoded_message_len += s.item_length;

  // The last item of the message completes it: the message is built and charged to the budget.
  if (s.remaining_items == 1) {
    // What the message keeps beside its protocol-buffer heap: its place in
    // the batch's list and its attachment ranges.
    const std::size_t kept = sizeof(DecodedMessage<M>) +
                             s.current_message_attachments.capacity() * sizeof(AttachmentRange);
    std::optional<SharedDecodedAttachments> attachments;
    // A message with only its Protobuf item gets no attachment list.
    if (!s.current_message_attachments.empty()) {
      KELVANE_ENSURE(s.current_message_attachment_memory.has_value(),
                     "Attachments were decoded without memory to hold them");
      // The lease stays with the batch for the messages that follow.
      attachments.emplace(std::move(s.current_message_attachments),
                          std::shared_ptr<const AttachmentLease>(s.current_message_attachment_memory->memory));
      // The moved-from vector is reassigned, so the next message starts from a known empty list.
      s.current_message_attachments = {};
    }
    if (!s.current_message_protobuf) return fail(input_error("Missing protobuf message"));
    // The bytes the message keeps are taken from the budget; a message that would go over it
    // fails.
    if (kept > s.heap_budget.remaining) {
      return fail(input_error(fmt::format("Decoded messages would take more memory than {} bytes on the wire allow",
                                          s.decoded_message_len)));
    }
    s.heap_budget.remaining -= kept;
    // The list grows to at most the batch's count, so that a complete batch
    // keeps no room beyond its messages.
    auto& list = s.decoded_messages;
    // With a count of 5,000 and 1,024 reserved, the 1,025th message grows the list to min(5,000,
    // 2,048) = 2,048, and a later step caps it at 5,000.
    if (list.size() == list.capacity()) {
      list.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(list.size() + s.remaining_messages, std::max<std::size_t>(1, 2 * list.capacity()))));
    }
    s.decoded_messages.push_back(DecodedMessage<M>{std::move(*s.current_message_protobuf), std::move(attachments)});
    s.current_message_protobuf.reset();
    s.remaining_messages -= 1;
    s.phase = DecodePhase::WaitingForMessageHeader;
  } else {
    // The item index advances, so the next attachment is no longer at index 0.
    s.remaining_items -= 1;
    s.current_item_index += 1;
    s.phase = DecodePhase::WaitingForItemHeader;
  }
  return Step::Decoded;
}

// Runs step until it waits for data or completes the batch. On NeedsMemory it awaits one lease and
// steps again. With no interrupt it waits without limit; with one already interrupted it does not
// wait at all. The waiting flag is set only during the await.
template <typename M>
asio::awaitable<Result<DecodeResult, NetworkError>> RawDecoder<M>::try_decode(WaitInterrupt* interrupt) {
  for (;;) {
    auto stepped = step();
    if (!stepped) co_return fail(std::move(stepped.error()));
    switch (*stepped) {
      case Step::WaitingForData: co_return DecodeResult::WaitingForData;
      case Step::Decoded: co_return DecodeResult::Decoded;
      case Step::NeedsMemory: break;
    }
    // A batch that holds every lease of the arena would wait for itself.
    if (state_.leases_held >= arena_->capacity()) {
      co_return fail(input_error(fmt::format(
          "Attachments of the batch need more memory than the arena holds: {} leases", arena_->capacity())));
    }
    // Nothing of the item was consumed: if this wait is abandoned, the next
    // call asks again.
    Result<std::vector<AttachmentLease>, std::error_code> leases = fail(std::error_code(asio::error::operation_aborted));
    if (interrupt == nullptr) {
      leases = co_await arena_->allocate(1);
    } else if (!interrupt->interrupted) {
      interrupt->waiting = true;
      leases = co_await arena_->allocate(1, interrupt->signal.slot());
      interrupt->waiting = false;
    }
    // A failed or cancelled allocation is thrown, not returned, and the state is left for the next
    // call.
    if (!leases) throw asio::system_error(leases.error());
    // allocate(1) yields one lease, which is installed before the loop steps again.
    adopt_lease(std::move(leases->front()));
  }
}

// Copies the current message's bytes, [start, offset), to the front of the new lease and shifts
// its ranges by start. A start of 1,200,000 and an offset of 1,500,000 move 300,000 bytes, and the
// range (1,200,000, 1,300,000) becomes (0, 100,000). The old lease stays alive through the earlier
// messages' handles.
template <typename M>
void RawDecoder<M>::adopt_lease(AttachmentLease lease) {
  auto& s = state_;
  auto memory = std::make_shared<AttachmentLease>(std::move(lease));
  std::uint64_t offset = 0;
  if (s.current_message_attachment_memory) {
    // Earlier messages keep the old lease; this message's attachments move.
    const auto& old = *s.current_message_attachment_memory;
    const std::uint64_t start = s.current_message_attachment_start;
    offset = old.offset - start;
    if (offset != 0) std::memcpy(memory->item().data(), old.memory->item().data() + start, offset);
    for (auto& range : s.current_message_attachments) range = {range.first - start, range.second - start};
  }
  // The cursor stands after the moved bytes, and the message now begins at 0 of the new lease.
  s.current_message_attachment_memory.emplace(AttachmentMemoryCursor{std::move(memory), offset});
  s.current_message_attachment_start = 0;
  s.leases_held += 1;
}

// Resetting the state drops the cursor's hold on the last lease; the attachments that were handed
// over still keep it.
template <typename M>
DecodedBatch<M> RawDecoder<M>::take_decoded() {
  DecodedBatch<M> batch{NetworkRequestId{state_.request_id}, std::move(state_.decoded_messages)};
  state_ = DecodeState<M>{};
  return batch;
}

// The interface's entry point: it reads with no interrupt.
template <typename M>
asio::awaitable<Result<DecodedBatch<M>, NetworkError>> RawDecoder<M>::decode_from(AsyncStream& stream,
                                                                                 asio::ip::tcp::endpoint address) {
  return decode_from(stream, address, nullptr);
}

template <typename M>
asio::awaitable<Result<DecodedBatch<M>, NetworkError>> RawDecoder<M>::decode_from(AsyncStream& stream,
                                                                                 asio::ip::tcp::endpoint address,
                                                                                 WaitInterrupt* interrupt) {
  auto context = context::ContextFactory::new_system_context("raw_decoder", "decode_from");
  auto timer = context->metrics().new_leaf_timer("network.raw_decoder.decode_from");

  // Bytes of the next batch left by the previous call, or a completed batch, may already decode
  // without a read from the socket.
  if (buffered() != 0 || state_.phase == DecodePhase::Decoded) {
    auto decoded = co_await try_decode(interrupt);
    if (!decoded) co_return fail(std::move(decoded.error()));
    if (*decoded == DecodeResult::Decoded) co_return take_decoded();
  }
  for (;;) {
    // Moves the unparsed bytes to the front to make room for the read at the end.
    if (begin_ != 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // A full buffer leaves no room to read and is treated as a broken invariant.
    KELVANE_ENSURE(end_ < MAX_BATCH_MESSAGE_SIZE, "Unable to read more data because buffer is full ({}/{}).", end_,
                   MAX_BATCH_MESSAGE_SIZE);
    // The rest of a large attachment is read straight into its lease,
    // never past the item's end.
    // Otherwise reads through the buffer are kept modest, so that most of a
    // large attachment that is already waiting in the socket is still read
    // straight into its lease once its header is known.
    asio::mutable_buffer target(buffer_.get() + end_,
                                static_cast<std::size_t>(std::min<std::uint64_t>(MAX_BATCH_MESSAGE_SIZE - end_, BUFFERED_READ_MAX)));
    std::uint8_t* direct = nullptr;
    // A direct read is made only when nothing is buffered, so no earlier byte of the item is still
    // in the buffer; when the item is an attachment with a lease; when at least 16,384 bytes are
    // left; and when the whole item fits. For a 1,000,000-byte item with 200,000 filled, up to
    // 800,000 bytes go to offset + 200,000. The target ends at the item's end, so the next item's
    // bytes never land in the lease.
    if (buffered() == 0 && state_.phase == DecodePhase::WaitingForItemData &&
        state_.item_type == ItemType::RawAttachment && state_.current_message_attachment_memory &&
        state_.item_length - state_.item_filled >= DIRECT_READ_MIN &&
        state_.current_message_attachment_memory->offset + state_.item_length <=
            state_.current_message_attachment_memory->memory->item().size()) {
      // (An item that needs a fresh lease, which an interrupted call did not
      // get, is read through the buffer until it has one.)
      auto& cursor = *state_.current_message_attachment_memory;
      direct = cursor.memory->item().data() + cursor.offset + state_.item_filled;
      target = asio::mutable_buffer(direct, static_cast<std::size_t>(state_.item_length - state_.item_filled));
    }
    // As in try_decode: when the interrupt has already fired, no read is made and the call throws
    // operation_aborted.
    Result<std::size_t, std::error_code> read = fail(std::error_code(asio::error::operation_aborted));
    if (interrupt == nullptr) {
      read = co_await stream.read_some(target);
    } else if (!interrupt->interrupted) {
      interrupt->waiting = true;
      read = co_await stream.read_some(target, interrupt->signal.slot());
      interrupt->waiting = false;
    }
    if (!read) {
      const std::error_code error = read.error();
      // Cancellation is thrown to the caller; the state and buffer stay as they are, so the next
      // call resumes.
      if (error == asio::error::operation_aborted) throw asio::system_error(error);
      // A reset counts as a closed connection, like end of stream.
      if (error == asio::error::connection_reset) co_return fail(NetworkError::connection_closed());
      co_return fail(NetworkError::transfer_failed(
          fmt::format("Failed to read from {}: {}", address_text(address), error.message())));
    }
    // A read of 0 bytes is end of stream.
    if (*read == 0) co_return fail(NetworkError::connection_closed());
    timer.mark_timer("read_buffer");
    context->metrics().add_histogram("network.raw_decoder.bytes_read", static_cast<double>(*read));
    // Direct bytes are already in the lease, not in the buffer. Once the item is complete,
    // step_item_data takes 0 bytes and records its range.
    if (direct != nullptr) {
      state_.item_filled += *read;
      // Nothing to decode until the attachment is complete.
      if (state_.item_filled < state_.item_length) continue;
    } else {
      end_ += *read;
    }

    // A decode error is wrapped with the peer's address and the error's debug text.
    auto decoded = co_await try_decode(interrupt);
    if (!decoded) {
      co_return fail(NetworkError::input_error(fmt::format("Failed to decode message from {}: {}",
                                                           address_text(address), decoded.error().debug_text())));
    }
    if (*decoded == DecodeResult::Decoded) co_return take_decoded();
  }
}

// Explicit instantiations for the response and request message types.
template struct DecodeState<proto::file_protocol::ResponseOperation>;
template struct DecodeState<proto::file_protocol::RequestOperation>;
template class RawDecoder<proto::file_protocol::ResponseOperation>;
template class RawDecoder<proto::file_protocol::RequestOperation>;

}  // namespace kelvane_common::network::raw
