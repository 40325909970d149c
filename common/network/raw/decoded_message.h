// The batch format's incoming side: decoded messages and their attachments.
//
// A received message's attachments are copied, once, into one 2 MiB buffer
// leased from the protocol's arena. `SharedDecodedAttachments` holds the
// lease behind a shared handle together with the attachments' ranges;
// `ArcAttachment` is one attachment that shares the lease. The lease goes
// back to the arena when the last of them is dropped, from whatever thread:
// a consumer that keeps attachments holds arena memory, and so holds back
// decoding once the arena is exhausted.
//
// Thread safety: immutable values; copies may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/allocator/arena.h"
#include "common/bytes/default_init_allocator.h"
#include "common/network/ids.h"
#include "common/proto/file_protocol.pb.h"

namespace kelvane_common::network::raw {

// Decode buffers are written before they are read: they are not zero-filled,
// so an arena's untouched memory costs nothing.
using AttachmentBytes = std::vector<std::uint8_t, bytes::DefaultInitAllocator<std::uint8_t>>;
using AttachmentArena = allocator::arena::ArenaAllocator<AttachmentBytes>;
using AttachmentLease = allocator::arena::ItemGuard<AttachmentBytes>;

// (start, end) offsets in the lease, end exclusive.
using AttachmentRange = std::pair<std::uint64_t, std::uint64_t>;

class ArcAttachment {
 public:
  ArcAttachment(std::shared_ptr<const AttachmentLease> memory, AttachmentRange range)
      : memory_(std::move(memory)), range_(range) {}

  // The attachment's bytes, valid while this handle lives.
  [[nodiscard]] std::span<const std::uint8_t> get() const {
    return std::span<const std::uint8_t>(memory_->item()).subspan(range_.first, range_.second - range_.first);
  }
  [[nodiscard]] std::uint64_t len() const { return range_.second - range_.first; }

 private:
  std::shared_ptr<const AttachmentLease> memory_;
  AttachmentRange range_;
};

class SharedDecodedAttachments {
 public:
  SharedDecodedAttachments(std::vector<AttachmentRange> ranges, std::shared_ptr<const AttachmentLease> memory)
      : ranges_(std::move(ranges)), memory_(std::move(memory)) {}

  [[nodiscard]] std::size_t size() const { return ranges_.size(); }
  [[nodiscard]] const std::vector<AttachmentRange>& ranges() const { return ranges_; }
  // Attachment `index` (from 0) sharing the lease; an index out of range is
  // a broken invariant of the caller.
  [[nodiscard]] ArcAttachment get_owned(std::size_t index) const;

 private:
  std::vector<AttachmentRange> ranges_;
  std::shared_ptr<const AttachmentLease> memory_;
};

template <typename M>
struct DecodedMessage {
  M protobuf_message;
  // Absent when the message had no attachment item.
  std::optional<SharedDecodedAttachments> attachments;

  // "DecodedMessage { protobuf_message: <debug text>, attachments: [] }", or
  // with the count of attachments in the list ("[3]").
  [[nodiscard]] std::string debug_text() const;
};

// One decoded batch: its request id and messages in batch order.
template <typename M>
struct DecodedBatch {
  NetworkRequestId request_id;
  std::vector<DecodedMessage<M>> messages;
};

using DecodedResponse = DecodedMessage<proto::file_protocol::ResponseOperation>;
using DecodedResponseBatch = DecodedBatch<proto::file_protocol::ResponseOperation>;

extern template struct DecodedMessage<proto::file_protocol::ResponseOperation>;
extern template struct DecodedMessage<proto::file_protocol::RequestOperation>;

}  // namespace kelvane_common::network::raw
