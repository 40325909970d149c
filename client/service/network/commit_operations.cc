// The commit of queued changes and the conditional changes.
//
// A commit sends its batches in waves as wide as the free request slots:
// each batch becomes exactly one request message whose commands are the
// batch's transactions in order, and whose attachments are the data
// transactions' chain buffers in the same order. The server answers each
// message with the journal nonce of that batch.
#include "client/service/network/commit_operations.h"

#include <cstring>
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

constexpr std::string_view CLIENT_TARGET = "tamsel_client::service::client";
constexpr std::string_view WRITE_TARGET = "tamsel_client::operations::write";
constexpr std::string_view COMMIT_LABEL = "commit_unconditional";
constexpr NetworkLocationId CONTROL_LOCATION{0};

// Appends one data transaction's WriteData command and moves its
// attachment, frozen, to the message's attachment list.
void add_data_command(UnconditionalData& data, bool crc_enabled, fp::RequestOperation& request,
                      std::vector<raw::Attachment>& attachments) {
  const auto& command = data.command;
  auto* write = request.add_commands()->mutable_write_data();
  *write->mutable_inode_location() = inode_location(command.inode_id);
  write->set_offset(command.offset.value());
  write->set_length(command.data_len);
  write->set_new_file_size(command.new_file_size);
  write->set_prepend_zeroes(command.prepend_zeroes);

  std::uint64_t attached = 0;
  if (data.attachment) {
    raw::FrozenChain frozen = freeze_attachment(*data.attachment);
    data.attachment.reset();
    attached = frozen.len();
    if (crc_enabled) write->set_crc64(attachment_crc64(frozen));
    attachments.push_back(raw::Attachment::of(std::move(frozen)));
  }
  // The server takes the next attachment for every write with data: a
  // length that differs from what is attached would shift every later
  // write of the message onto the wrong bytes.
  kelvane_common::error::ensure(attached == command.data_len,
                                "data_len {} of the write to {} at {} does not match its attachment of {} bytes",
                                command.data_len, command.inode_id.debug_text(), command.offset.debug_text(),
                                attached);
  kelvane_common::log::trace(WRITE_TARGET,
                             "Converting WriteFileData command for inode_id={}, offset={}, data_len={}, "
                             "prepend_zeroes={}",
                             command.inode_id.debug_text(), command.offset.value(), command.data_len,
                             command.prepend_zeroes);
}

// The request message of one batch, on `slot`.
Result<raw::SharedMessage<fp::RequestOperation>, err::FileError> build_commit_message(
    UnconditionalTransactionBatch& batch, std::uint32_t slot, std::uint64_t operation_id,
    const std::optional<std::string>& traceparent, bool crc_enabled) {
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
  request.set_operation_id(operation_id);
  request.set_slot(slot);
  if (traceparent) request.set_traceparent(*traceparent);
  return raw::SharedMessage<fp::RequestOperation>(std::move(message));
}

}  // namespace

raw::FrozenChain freeze_attachment(const ChainBuffer& chain) {
  kelvane_common::error::ensure(!chain.has_gaps(), "attachment of {} bytes is not fully filled: {}", chain.len(),
                                chain.debug_text());
  raw::FrozenChain frozen;
  for (const auto& piece : chain.items()) {
    const auto& item = piece.item;
    if (item.kind() == ChainBufferItemKind::StaticZeroData) {
      frozen.apply_zeros_over(piece.offset, item.len());
      continue;
    }
    if (const auto* view = item.view()) {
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

std::uint64_t attachment_crc64(const raw::FrozenChain& chain) {
  std::uint64_t crc = 0;
  auto visited = chain.visit_spans([&](std::span<const std::byte> bytes) {
    crc = kelvane_common::crc::crc64_ecma_refl_with_init(
        crc, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  });
  if (!visited) kelvane_common::error::broken_invariant("attachment checksum: {}", visited.error().message);
  return crc;
}

ServiceResult<std::vector<vfs::JournalNonce>> ProtocolClientNetwork::commit_unconditional(
    std::vector<UnconditionalTransactionBatch>& batches, std::uint64_t batch_num) const {
  const std::size_t n = batches.size();
  if (kelvane_common::log::enabled(kelvane_common::log::Level::Trace, CLIENT_TARGET)) {
    kelvane_common::log::trace(
        CLIENT_TARGET, "commit_unconditional(): batch_num={} sending {} requests: {}", batch_num, n,
        kelvane_common::debug::list(batches, [](const auto& batch) { return batch.debug_text(); }));
  }
  const auto traceparent = tracing::current_traceparent();
  std::vector<vfs::JournalNonce> nonces;
  nonces.reserve(n);
  std::size_t done = 0;
  while (done < n) {
    // Held until the wave's replies are read: the slots bound what is
    // outstanding, and every later wave waits for free ones.
    auto slots = co_await parts_.slot_pool->acquire_range(1, n - done);
    if (!slots) co_return fail(std::move(slots.error()));
    const std::size_t k = slots->size();

    RequestMessages messages;
    messages.reserve(k);
    std::vector<std::uint64_t> operation_ids;
    operation_ids.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t operation_id = parts_.next_operation_id->fetch_add(1, std::memory_order_relaxed);
      auto message = build_commit_message(batches[done + i], (*slots)[i].slot(), operation_id, traceparent,
                                          !parts_.crc_disabled);
      if (!message) co_return fail(std::move(message.error()));
      messages.push_back(std::move(*message));
      operation_ids.push_back(operation_id);
    }

    auto replies = co_await send_batch_with_retry(CONTROL_LOCATION, std::string(COMMIT_LABEL), std::move(messages));
    if (!replies) co_return fail(std::move(replies.error()));
    // A reply short or extra, or one answering another message, would hand
    // a batch the nonce of another one.
    if (replies->size() != k) {
      co_return fail(err::FileError::server_error(fmt::format(
          "Received unexpected number of responses to {} request: {}", COMMIT_LABEL, replies->size())));
    }
    for (std::size_t i = 0; i < k; ++i) {
      auto& reply = (*replies)[i];
      if (!reply) co_return fail(std::move(reply.error()));
      if (reply->operation_id != operation_ids[i]) {
        co_return fail(err::FileError::server_error(fmt::format("Unexpected operation_id {} in {} reply, expected {}",
                                                                reply->operation_id, COMMIT_LABEL,
                                                                operation_ids[i])));
      }
      kelvane_common::error::ensure(reply->reply.has_commit_response(),
                                    "expected CommitResponse for unconditional transaction");
      const auto& commit = reply->reply.commit_response();
      kelvane_common::error::ensure(commit.has_journal_nonce(),
                                    "missing journal nonce for unconditional transaction");
      nonces.push_back(vfs::JournalNonce::from_wire(commit.journal_nonce()));
    }
    done += k;
  }
  co_return nonces;
}

}  // namespace tamsel_client::service::network
