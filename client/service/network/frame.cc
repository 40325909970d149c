/*
 * Turns server replies (ResponseOperation messages inside a NetworkResponse) into typed client
 * results such as journal nonces, inode attributes, lookup answers and directory pages. Each
 * extractor takes the response by value, checks that the expected response_data variant is set,
 * moves that payload out and converts it with the vfs from_wire helpers. A wrong variant becomes a
 * server_error FileError, and some of those errors include debug text of the variant actually
 * received. The batch reconciler pairs two replies with the lookup and listing request ids and
 * then hands each one to the lookup or readdir parser.
 */
#include "client/service/network/frame.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <utility>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/proto/file_protocol.h"

namespace tamsel_client::service::network {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::fail;

// The CommitResponse of a reply, taken out of it; the error when the reply
// carries another variant or lacks the journal nonce.
FrameResult<fp::CommitResponse> take_commit_response(NetworkResponse& response, std::string_view operation) {
  if (!response.reply.has_commit_response()) {
    return fail(err::FileError::server_error("expected CommitResponse for " + std::string(operation)));
  }
  // The payload is moved out of the caller's response, so the caller must not read that
  // CommitResponse afterwards.
  fp::CommitResponse commit = std::move(*response.reply.mutable_commit_response());
  // A faulty server can send this, so it fails the operation, not the process.
  KELVANE_ENSURE(commit.has_journal_nonce(), "missing journal nonce for {}", operation);
  return commit;
}

}  // namespace

// Only the inode id is carried over, and the location field is always set to zero.
fp::InodeLocation inode_location(kelvane_common::types::InodeIdV1 inode) {
  fp::InodeLocation location;
  location.set_inode_id(inode.value());
  location.set_inode_location(0);
  return location;
}

std::string response_data_debug_text(const fp::ResponseOperation& reply) {
  const auto* descriptor = reply.GetDescriptor();
  const auto* reflection = reply.GetReflection();
  const auto* oneof = descriptor->FindOneofByName("response_data");
  // Returns "None" both when the message has no oneof named response_data and when that oneof has
  // no variant set.
  const auto* chosen = oneof == nullptr ? nullptr : reflection->GetOneofFieldDescriptor(reply, oneof);
  if (chosen == nullptr) return "None";
  // Every response-data variant is named after its message type.
  const auto& payload = reflection->GetMessage(reply, chosen);
  // The result wraps the variant's message type name and its debug text in "Some(...)".
  kelvane_common::debug::Tuple variant(payload.GetDescriptor()->name());
  variant.item(fp::debug_text(payload));
  return "Some(" + variant.finish() + ")";
}

// The text is prefix, then the variant's debug text, then suffix; for example, a reply with no
// variant gives "Received unexpected response None from server for ReadDirectory".
err::FileError unexpected_response(std::string_view prefix, const fp::ResponseOperation& reply,
                                   std::string_view suffix) {
  std::string text(prefix);
  text += response_data_debug_text(reply);
  text += suffix;
  return err::FileError::server_error(std::move(text));
}

// A commit error, whether a wrong variant or a missing nonce, is passed on unchanged.
FrameResult<vfs::JournalNonce> extract_journal_nonce(NetworkResponse response, std::string_view operation) {
  auto commit = take_commit_response(response, operation);
  if (!commit) return fail(std::move(commit.error()));
  return vfs::JournalNonce::from_wire(commit->journal_nonce());
}

FrameResult<NonceWithAttributes> extract_commit_response_with_attrs(NetworkResponse response,
                                                                   std::string_view operation) {
  auto commit = take_commit_response(response, operation);
  if (!commit) return fail(std::move(commit.error()));
  NonceWithAttributes result{vfs::JournalNonce::from_wire(commit->journal_nonce()), std::nullopt};
  // Attributes are optional in a commit reply, so result.attributes stays nullopt when the server
  // omits them.
  if (commit->has_attributes()) {
    result.attributes = vfs::InodeAttributes::from_wire(std::move(*commit->mutable_attributes()));
  }
  return result;
}

FrameResult<LookupResponse> parse_lookup_response(NetworkResponse response) {
  if (!response.reply.has_lookup_response()) {
    return fail(unexpected_response("Received unexpected response ", response.reply, " from server for LookupInode"));
  }
  auto& lookup = *response.reply.mutable_lookup_response();
  LookupResponse result;
  // Each field is copied only if present, so an absent inode location or offset leaves the
  // LookupResponse default for that field.
  if (lookup.has_inode_location()) result.inode_id = kelvane_common::types::InodeIdV1(lookup.inode_location().inode_id());
  if (lookup.has_offset()) result.offset = lookup.offset();
  // Attributes and nonce are taken only as a pair: if either is missing, both keep their defaults.
  if (lookup.has_attributes() && lookup.has_journal_nonce()) {
    result.attributes = vfs::InodeAttributes::from_wire(std::move(*lookup.mutable_attributes()));
    result.journal_nonce = vfs::JournalNonce::from_wire(lookup.journal_nonce());
  }
  return result;
}

FrameResult<ReadDirectoryPage> parse_readdir_response(NetworkResponse response) {
  if (!response.reply.has_read_directory_response()) {
    return fail(unexpected_response("Received unexpected response ", response.reply, " from server for ReadDirectory"));
  }
  // The page is the wire message itself, moved out without conversion.
  return std::move(*response.reply.mutable_read_directory_response());
}

FrameResult<LookupWithDirectory> reconcile_lookup_with_readdir(std::vector<FrameResult<NetworkResponse>> results,
                                                               std::uint64_t lookup_id, std::uint64_t listing_id) {
  // The count is checked before matching, so one or three results fail the whole batch even if
  // some of them are valid.
  if (results.size() != 2) {
    return fail(err::FileError::server_error(
        fmt::format("Expected 2 responses for lookup_with_readdir, got {}", results.size())));
  }

  // Each slot holds the reply of its own request, or an error placed there.
  std::optional<FrameResult<NetworkResponse>> lookup_slot;
  std::optional<FrameResult<NetworkResponse>> listing_slot;
  std::vector<err::FileError> errors;
  for (auto& result : results) {
    if (!result) {
      errors.push_back(std::move(result.error()));
      continue;
    }
    const std::uint64_t id = result->operation_id;
    // A second reply to the same request is as foreign as an unknown id.
    auto* slot = id == lookup_id ? &lookup_slot : id == listing_id ? &listing_slot : nullptr;
    if (slot == nullptr || slot->has_value()) {
      return fail(
          err::FileError::server_error(fmt::format("Unexpected operation_id {} in lookup_with_readdir batch", id)));
    }
    slot->emplace(std::move(result));
  }
  // Errors carry no operation id: they fill the slots in order.
  for (auto& error : errors) {
    if (!lookup_slot) {
      lookup_slot.emplace(fail(std::move(error)));
    } else if (!listing_slot) {
      listing_slot.emplace(fail(std::move(error)));
    }
  }

  LookupWithDirectory answer;
  if (!lookup_slot) {
    return fail(err::FileError::server_error("Missing LookupResponse in lookup_with_readdir batch"));
  }
  // If the lookup failed with NoSuchFile, answer.lookup keeps its default value and processing
  // continues to the listing.
  if (!*lookup_slot) {
    // Not found is an answer: the entry does not exist.
    if (lookup_slot->error().kind() != err::FileError::Kind::NoSuchFile) return fail(std::move(lookup_slot->error()));
  } else {
    auto parsed = parse_lookup_response(std::move(**lookup_slot));
    if (!parsed) return fail(std::move(parsed.error()));
    answer.lookup = std::move(*parsed);
  }
  // A failed listing only costs the page: the caller lists the directory
  // itself.
  if (listing_slot && *listing_slot) {
    auto page = parse_readdir_response(std::move(**listing_slot));
    if (!page) return fail(std::move(page.error()));
    answer.page = std::move(*page);
  }
  return answer;
}

}  // namespace tamsel_client::service::network
