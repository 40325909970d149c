// The commit of queued changes and the conditional changes.
//
// A commit sends its batches in waves as wide as the free request slots:
// each batch becomes exactly one request message whose commands are the
// batch's transactions in order, and whose attachments are the data
// transactions' chain buffers in the same order. The server answers each
// message with the journal nonce of that batch.
//
// A conditional change is one request of its own, answered with a
// CommitResponse. A commit or create reply without one (or without its
// journal nonce) breaks what the server promises; it is thrown as a
// BrokenInvariant that fails this one operation at its task boundary.
#include "client/service/network/commit_operations.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/service/network/frame.h"
#include "client/service/network/protocol_client.h"
#include "common/bytes/cow.h"
#include "common/bytes/shared_bytes.h"
#include "common/crc/crc64.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/proto/codec.h"

namespace tamsel_client::service::network {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
namespace raw = kelvane_common::network::raw;
using kelvane_common::fail;
using kelvane_common::Result;
using kelvane_common::bytes::SharedBytes;
using kelvane_common::bytes::chain::ChainBuffer;
using kelvane_common::bytes::chain::ChainBufferItemKind;
using kelvane_common::bytes::cow::SnapshottedCowBuffer;
using kelvane_common::network::NetworkLocationId;

// Log targets for the commit trace and the per-write trace; the labels name the requests given to
// the retry sends and appear in the reply-count errors.
constexpr std::string_view CLIENT_TARGET = "tamsel_client::service::client";
constexpr std::string_view WRITE_TARGET = "tamsel_client::operations::write";
constexpr std::string_view COMMIT_LABEL = "commit_unconditional";
constexpr std::string_view WRITE_LABEL = "conditional_write";
// Every commit and every conditional change goes to location 0.
constexpr NetworkLocationId CONTROL_LOCATION{0};

// Appends one data transaction's WriteData command and moves its
// attachment, frozen, to the message's attachment list.
void add_data_command(UnconditionalData& data, bool crc_enabled, fp::RequestOperation& request,
                      std::vector<raw::Attachment>& attachments) {
  // The command's fields are copied as given; only the attachment's length is checked, against
  // data_len, further down.
  const auto& command = data.command;
  auto* write = request.add_commands()->mutable_write_data();
  *write->mutable_inode_location() = inode_location(command.inode_id);
  write->set_offset(command.offset.value());
  write->set_length(command.data_len);
  write->set_new_file_size(command.new_file_size);
  write->set_prepend_zeroes(command.prepend_zeroes);

  std::uint64_t attached = 0;
  // A write without an attachment counts as 0 attached bytes, so it passes the length check only
  // with data_len 0.
  if (data.attachment) {
    raw::FrozenChain frozen = freeze_attachment(*data.attachment);
    // The transaction gives up its attachment here, so building the same batch again would find no
    // attachment and fail the length check for any write with data.
    data.attachment.reset();
    attached = frozen.len();
    // Each attachment travels as one framed item, so it must fit within MAX_ITEM_SIZE.
    KELVANE_ENSURE(attached <= raw::MAX_ITEM_SIZE,
                   "attachment of {} bytes for {} is larger than the {} bytes one item may carry", attached,
                   command.inode_id.debug_text(), raw::MAX_ITEM_SIZE);
    // The CRC covers the frozen bytes and is set only when CRC is enabled; attachments are
    // appended in command order, which the server's next-attachment rule depends on.
    if (crc_enabled) write->set_crc64(attachment_crc64(frozen));
    attachments.push_back(raw::Attachment::of(std::move(frozen)));
  }
  // The server takes the next attachment for every write with data: a
  // length that differs from what is attached would shift every later
  // write of the message onto the wrong bytes.
  KELVANE_ENSURE(attached == command.data_len,
                 "data_len {} of the write to {} at {} does not match its attachment of {} bytes", command.data_len,
                 command.inode_id.debug_text(), command.offset.debug_text(), attached);
  KELVANE_LOG_TRACE(WRITE_TARGET,
                    "Converting WriteFileData command for inode_id={}, offset={}, data_len={}, "
                    "prepend_zeroes={}",
                    command.inode_id.debug_text(), command.offset.value(), command.data_len, command.prepend_zeroes);
}

// The request message of one batch (its slot is set when its wave is
// formed).
Result<std::shared_ptr<raw::RequestMessage>, err::FileError> build_commit_message(
    UnconditionalTransactionBatch& batch, std::uint64_t operation_id, const std::optional<std::string>& traceparent,
    bool crc_enabled) {
  // Transactions become commands in batch order: a data transaction adds a WriteData and its
  // attachment, and any other is read as UnconditionalMetadata and converted by into_wire, whose
  // error ends the build.
  auto message = std::make_shared<raw::RequestMessage>();
  auto& request = message->protobuf_message;
  for (auto& transaction : batch.transactions) {
    if (auto* data = std::get_if<UnconditionalData>(&transaction.value())) {
      add_data_command(*data, crc_enabled, request, message->attachments);
    } else {
      auto command = std::get<UnconditionalMetadata>(transaction.value()).transaction.into_wire();
      if (!command) return fail(std::move(command).error());
      *request.add_commands() = std::move(*command);
    }
  }
  // The framing cannot carry more; the connection's writer would refuse the
  // whole wave on every attempt.
  KELVANE_ENSURE(message->attachments.size() <= raw::MAX_ATTACHMENTS_PER_MESSAGE,
                 "commit batch has {} attachments, more than the {} a message may carry", message->attachments.size(),
                 raw::MAX_ATTACHMENTS_PER_MESSAGE);
  // The operation id and traceparent are set once per message; the slot is set by the wave loop.
  request.set_operation_id(operation_id);
  if (traceparent) request.set_traceparent(*traceparent);
  return message;
}

// The bytes `message` takes in a batch frame: its item count, its protobuf
// item and its attachment items.
std::uint64_t framed_size(const raw::RequestMessage& message) {
  // One byte for the item count, then a header and a body for each item: a 40-byte protobuf with
  // one 4096-byte attachment takes 1 + 2 × ITEM_HEADER_SIZE + 4136 bytes.
  std::uint64_t size = 1 + raw::ITEM_HEADER_SIZE + kelvane_common::proto::encoded_len(message.protobuf_message);
  for (const auto& attachment : message.attachments) size += raw::ITEM_HEADER_SIZE + attachment.length;
  return size;
}

}  // namespace

// Builds a frozen chain over the same offsets as the chain: static zero items become zero ranges,
// views over snapshotted copy-on-write buffers are referenced by their interior range, and every
// other item is copied into new shared bytes. A chain with gaps is refused, since a gap has no
// bytes to send.
raw::FrozenChain freeze_attachment(const ChainBuffer& chain) {
  KELVANE_ENSURE(!chain.has_gaps(), "attachment of {} bytes is not fully filled: {}", chain.len(), chain.debug_text());
  raw::FrozenChain frozen;
  for (const auto& piece : chain.items()) {
    const auto& item = piece.item;
    if (item.kind() == ChainBufferItemKind::StaticZeroData) {
      frozen.apply_zeros_over(piece.offset, item.len());
      continue;
    }
    if (const auto* view = item.view()) {
      // Only a view whose buffer is a SnapshottedCowBuffer avoids the copy; any other view falls
      // through to the copy below.
      if (const auto* snapshot = dynamic_cast<const SnapshottedCowBuffer*>(&view->buffer())) {
        frozen.apply_over(piece.offset, *snapshot, view->interior_range().start(), view->interior_range().end());
        continue;
      }
    }
    std::vector<std::byte> copy;
    copy.reserve(item.len());
    item.visit([&](std::span<const std::byte> bytes) { copy.insert(copy.end(), bytes.begin(), bytes.end()); });
    frozen.apply_over(piece.offset, SharedBytes::from_vector(std::move(copy)));
  }
  return frozen;
}

// Each span is folded into the running value in chain order, starting from 0, so an empty chain
// leaves the result at 0.
std::uint64_t attachment_crc64(const raw::FrozenChain& chain) {
  std::uint64_t crc = 0;
  auto visited = chain.visit_spans([&](std::span<const std::byte> bytes) {
    crc = kelvane_common::crc::crc64_ecma_refl_with_init(
        crc, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  });
  // A failed visit is reported as a broken invariant, not returned to the caller.
  if (!visited) kelvane_common::error::broken_invariant("attachment checksum: {}", visited.error().message);
  return crc;
}

// Sends the batches in order, one wave at a time, and returns one journal nonce per batch, in
// batch order. Each wave takes between 1 and n − done slots, builds messages until either the
// slots or one frame's room runs out, and sends them together. It checks each reply against its
// message before the next wave starts. With 10 batches that all fit and 4 slots granted each time,
// the waves are 4, 4 and 2. Any error returns only that error.
ServiceResult<std::vector<vfs::JournalNonce>> ProtocolClientNetwork::commit_unconditional(
    std::vector<UnconditionalTransactionBatch>& batches, std::uint64_t batch_num) const {
  const std::size_t n = batches.size();
  KELVANE_LOG_TRACE(CLIENT_TARGET, "commit_unconditional(): batch_num={} sending {} requests: {}", batch_num, n,
                    kelvane_common::debug::list(batches, [](const auto& batch) { return batch.debug_text(); }));
  // One traceparent, read at the start, goes on every batch of every wave.
  const auto traceparent = tracing::current_traceparent();
  std::vector<vfs::JournalNonce> nonces;
  nonces.reserve(n);
  std::size_t done = 0;
  // A message built for a wave it did not fit into; it goes first in the
  // next one (its operation id already taken, so ids stay in batch order).
  std::shared_ptr<raw::RequestMessage> carried;
  std::size_t built = 0;
  while (done < n) {
    // Held until the wave's replies are read: the slots bound what is
    // outstanding, and every later wave waits for free ones.
    auto slots = co_await parts_.slot_pool->acquire_range(1, n - done);
    // A failed acquire ends the commit with its error; the waves already sent are not undone.
    if (!slots) co_return fail(std::move(slots.error()));

    // As many batches as there are slots, and as fit into one frame.
    RequestMessages messages;
    messages.reserve(slots->size());
    std::vector<std::uint64_t> operation_ids;
    operation_ids.reserve(slots->size());
    // The frame size starts at the batch header and grows by each message's framed size.
    std::uint64_t frame_size = raw::BATCH_HEADER_SIZE;
    while (messages.size() < slots->size()) {
      if (!carried) {
        // Every batch is built and none is carried, so the wave ends with what it already holds.
        if (built == n) break;
        // fetch_add gives each message a distinct id even while other copies of the client draw
        // from the same counter.
        const std::uint64_t operation_id = parts_.next_operation_id->fetch_add(1, std::memory_order_relaxed);
        auto message = build_commit_message(batches[built], operation_id, traceparent, !parts_.crc_disabled);
        if (!message) co_return fail(std::move(message.error()));
        carried = std::move(*message);
        ++built;
      }
      const std::uint64_t size = framed_size(*carried);
      // A message that would overflow a non-empty frame is carried to the next wave. The first
      // message of a wave must fit on its own, so a message larger than MAX_BATCH_MESSAGE_SIZE
      // minus the header stops the commit at the check below.
      if (!messages.empty() && frame_size + size > raw::MAX_BATCH_MESSAGE_SIZE) break;
      KELVANE_ENSURE(frame_size + size <= raw::MAX_BATCH_MESSAGE_SIZE,
                     "commit batch of {} bytes does not fit into one request of at most {} bytes", size,
                     raw::MAX_BATCH_MESSAGE_SIZE - raw::BATCH_HEADER_SIZE);
      frame_size += size;
      // The i-th message of the wave takes the i-th slot of the acquired range.
      carried->protobuf_message.set_slot((*slots)[messages.size()].slot());
      operation_ids.push_back(carried->protobuf_message.operation_id());
      messages.push_back(std::move(carried));
      carried.reset();
    }
    // k is at least 1: at the start of each wave either a message is carried or an unbuilt batch
    // remains, and the first message either fits or fails the check above.
    const std::size_t k = messages.size();
    // Slots this wave cannot use go back at once.
    slots->erase(slots->begin() + static_cast<std::ptrdiff_t>(k), slots->end());

    // The wave's messages go to location 0 together; a failure of the whole send ends the commit
    // with its error.
    auto replies = co_await send_batch_with_retry(CONTROL_LOCATION, std::string(COMMIT_LABEL), std::move(messages));
    if (!replies) co_return fail(std::move(replies.error()));
    // A reply short or extra, or one answering another message, would hand
    // a batch the nonce of another one.
    if (replies->size() != k) {
      co_return fail(err::FileError::server_error(fmt::format(
          "Received unexpected number of responses to {} request: {}", COMMIT_LABEL, replies->size())));
    }
    // Replies are matched to messages by position and then confirmed by operation id.
    for (std::size_t i = 0; i < k; ++i) {
      auto& reply = (*replies)[i];
      if (!reply) co_return fail(std::move(reply.error()));
      if (reply->operation_id != operation_ids[i]) {
        co_return fail(err::FileError::server_error(fmt::format("Unexpected operation_id {} in {} reply, expected {}",
                                                                reply->operation_id, COMMIT_LABEL,
                                                                operation_ids[i])));
      }
      KELVANE_ENSURE(reply->reply.has_commit_response(), "expected CommitResponse for unconditional transaction");
      const auto& commit = reply->reply.commit_response();
      KELVANE_ENSURE(commit.has_journal_nonce(), "missing journal nonce for unconditional transaction");
      nonces.push_back(vfs::JournalNonce::from_wire(commit.journal_nonce()));
    }
    // done advances by the wave's size only after every reply in the wave has passed its checks.
    done += k;
  }
  co_return nonces;
}

// Sends a CreateInode carrying id, parent, name, type and attributes with the caller's user, and
// returns the delegations the reply issued together with its journal nonce.
ServiceResult<CreateResult> ProtocolClientNetwork::conditional_create(InodeIdV1 parent, DirectoryEntryName name,
                                                                      InodeIdV1 new_inode,
                                                                      vfs::InodeAttributes attributes,
                                                                      OptionalUser user) const {
  fp::RequestOperation request;
  auto* create = request.mutable_create_inode();
  create->set_inode_id(new_inode.value());
  create->set_parent_id(parent.value());
  create->set_name(std::string(name.bytes()));
  // The inode type is read before the next line moves the attributes into their wire form.
  create->set_inode_type(static_cast<fp::InodeType>(vfs::to_wire(attributes.inode_type)));
  *create->mutable_attributes() = std::move(attributes).to_wire();
  auto reply = co_await send_request_with_retry(CONTROL_LOCATION, "conditional_create", std::move(request), user);
  if (!reply) co_return fail(std::move(reply.error()));
  KELVANE_ENSURE(reply->reply.has_commit_response(), "expected CommitResponse for conditional create");
  const auto& commit = reply->reply.commit_response();
  KELVANE_ENSURE(commit.has_journal_nonce(), "missing journal nonce for conditional create");
  co_return CreateResult{std::move(reply->delegations_issued), vfs::JournalNonce::from_wire(commit.journal_nonce())};
}

ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::conditional_write(InodeIdV1 inode, std::uint64_t offset,
                                                                          std::vector<std::byte> data,
                                                                          OptionalUser user) const {
  // The length is taken before the data is moved into the chain; an empty write gets an empty
  // chain, whose CRC of 0 is still sent.
  const std::uint64_t length = data.size();
  raw::FrozenChain chain;
  if (!data.empty()) chain.apply_over(0, SharedBytes::from_vector(std::move(data)));
  const std::uint64_t crc = attachment_crc64(chain);

  // Unlike the other conditional changes, the write acquires its own slot and sends a single raw
  // message through send_batch_with_retry, setting the id, user, slot and traceparent itself.
  auto slot = co_await parts_.slot_pool->acquire();
  if (!slot) co_return fail(std::move(slot.error()));
  auto message = std::make_shared<raw::RequestMessage>();
  auto& request = message->protobuf_message;
  request.set_operation_id(parts_.next_operation_id->fetch_add(1, std::memory_order_relaxed));
  if (user) {
    request.mutable_user()->set_uid(user->uid);
    request.mutable_user()->set_gid(user->gid);
  }
  request.set_slot(slot->slot());
  if (auto traceparent = tracing::current_traceparent()) request.set_traceparent(std::move(*traceparent));
  auto* write = request.mutable_write_data();
  *write->mutable_inode_location() = inode_location(inode);
  write->set_offset(offset);
  write->set_length(length);
  write->set_crc64(crc);
  message->attachments.push_back(raw::Attachment::of(std::move(chain)));

  auto replies = co_await send_batch_with_retry(CONTROL_LOCATION, std::string(WRITE_LABEL),
                                                RequestMessages{std::move(message)});
  if (!replies) co_return fail(std::move(replies.error()));
  // Exactly one reply must come back for the single message.
  if (replies->size() != 1) {
    co_return fail(err::FileError::server_error(
        fmt::format("Received unexpected number of responses to {} request: {}", WRITE_LABEL, replies->size())));
  }
  auto& reply = replies->front();
  if (!reply) co_return fail(std::move(reply.error()));
  // The nonce is taken from the one reply by extract_journal_nonce, with the write's label.
  co_return extract_journal_nonce(std::move(*reply), WRITE_LABEL);
}

ServiceResult<NonceWithAttributes> ProtocolClientNetwork::conditional_unlink(InodeIdV1 parent, DirectoryEntryName name,
                                                                             InodeIdV1 inode, OptionalUser user) const {
  fp::RequestOperation request;
  auto* unlink = request.mutable_unlink_inode();
  *unlink->mutable_inode_location() = inode_location(inode);
  *unlink->mutable_parent_location() = inode_location(parent);
  unlink->set_name(std::string(name.bytes()));
  auto reply = co_await send_request_with_retry(CONTROL_LOCATION, "conditional_unlink", std::move(request), user);
  if (!reply) co_return fail(std::move(reply.error()));
  // Unlink returns the nonce together with the attributes that extract_commit_response_with_attrs
  // reads from the reply.
  co_return extract_commit_response_with_attrs(std::move(*reply), "conditional_unlink");
}

ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::conditional_rename(InodeIdV1 old_parent,
                                                                           DirectoryEntryName old_name,
                                                                           InodeIdV1 new_parent,
                                                                           DirectoryEntryName new_name,
                                                                           OptionalUser user) const {
  fp::RequestOperation request;
  auto* rename = request.mutable_rename_inode();
  *rename->mutable_old_parent_location() = inode_location(old_parent);
  rename->set_old_name(std::string(old_name.bytes()));
  *rename->mutable_new_parent_location() = inode_location(new_parent);
  rename->set_new_name(std::string(new_name.bytes()));
  auto reply = co_await send_request_with_retry(CONTROL_LOCATION, "conditional_rename", std::move(request), user);
  if (!reply) co_return fail(std::move(reply.error()));
  // Rename returns only the journal nonce from the reply.
  co_return extract_journal_nonce(std::move(*reply), "conditional_rename");
}

ServiceResult<NonceWithAttributes> ProtocolClientNetwork::conditional_setattr(InodeIdV1 inode,
                                                                              ConditionalSetattrFields fields,
                                                                              OptionalUser user) const {
  fp::RequestOperation request;
  auto* set = request.mutable_set_attributes();
  *set->mutable_inode_location() = inode_location(inode);
  // Only the fields supplied are set; absent ones are left off the request.
  if (fields.mode) set->set_mode(*fields.mode);
  if (fields.uid) set->set_uid(*fields.uid);
  if (fields.gid) set->set_gid(*fields.gid);
  if (fields.size) set->set_size(*fields.size);
  // The wire carries seconds unsigned: a time before the epoch travels as
  // its two's complement, as in the wire attributes.
  if (fields.atime) {
    set->set_atime(static_cast<std::uint64_t>(fields.atime->seconds()));
    set->set_atime_nanos(fields.atime->nanos());
  }
  if (fields.mtime) {
    set->set_mtime(static_cast<std::uint64_t>(fields.mtime->seconds()));
    set->set_mtime_nanos(fields.mtime->nanos());
  }
  if (fields.atime_now || fields.mtime_now) {
    // set_to_now is a bit mask, 1 for atime and 2 for mtime, so asking for both sends 3; it is set
    // only when at least one is asked for.
    set->set_set_to_now((fields.atime_now ? 1u : 0u) | (fields.mtime_now ? 2u : 0u));
  }
  auto reply = co_await send_request_with_retry(CONTROL_LOCATION, "conditional_setattr", std::move(request), user);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return extract_commit_response_with_attrs(std::move(*reply), "conditional_setattr");
}

ServiceResult<NonceWithAttributes> ProtocolClientNetwork::conditional_link(InodeIdV1 parent, DirectoryEntryName name,
                                                                           InodeIdV1 inode, OptionalUser user) const {
  fp::RequestOperation request;
  auto* link = request.mutable_link_inode();
  link->set_inode_id(inode.value());
  *link->mutable_parent_location() = inode_location(parent);
  link->set_name(std::string(name.bytes()));
  // is_create is set to false explicitly on this request.
  link->set_is_create(false);
  auto reply = co_await send_request_with_retry(CONTROL_LOCATION, "conditional_link", std::move(request), user);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return extract_commit_response_with_attrs(std::move(*reply), "conditional_link");
}

ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::conditional_setxattr(InodeIdV1 inode, std::string name,
                                                                             std::string value, std::uint32_t flags,
                                                                             OptionalUser user) const {
  fp::RequestOperation request;
  auto* setxattr = request.mutable_set_extended_attribute();
  *setxattr->mutable_inode_location() = inode_location(inode);
  setxattr->mutable_attribute()->set_name(std::move(name));
  setxattr->mutable_attribute()->set_value(std::move(value));
  // The flags are passed to the server unchanged.
  setxattr->set_attribute_flags(flags);
  auto reply = co_await send_request_with_retry(CONTROL_LOCATION, "conditional_setxattr", std::move(request), user);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return extract_journal_nonce(std::move(*reply), "conditional_setxattr");
}

ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::conditional_removexattr(InodeIdV1 inode, std::string name,
                                                                                OptionalUser user) const {
  fp::RequestOperation request;
  auto* removexattr = request.mutable_remove_extended_attribute();
  *removexattr->mutable_inode_location() = inode_location(inode);
  removexattr->set_name(std::move(name));
  auto reply = co_await send_request_with_retry(CONTROL_LOCATION, "conditional_removexattr", std::move(request), user);
  if (!reply) co_return fail(std::move(reply.error()));
  // Remove returns only the journal nonce from the reply.
  co_return extract_journal_nonce(std::move(*reply), "conditional_removexattr");
}

}  // namespace tamsel_client::service::network
