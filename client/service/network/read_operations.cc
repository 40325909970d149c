// The protocol client's read operations: attributes, lookups (alone or with
// the first page of the parent's listing), directory pages, extended
// attributes and file data.
#include <string_view>
#include <utility>

#include "client/service/network/frame.h"
#include "client/service/network/protocol_client.h"
#include "client/tracing/trace_context.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::service::network {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::fail;
using kelvane_common::network::NetworkLocationId;

// Log target for warnings written here, such as the missing-attributes warning in get_attributes.
constexpr std::string_view CLIENT_LOG_TARGET = "tamsel_client::service::client";
// Operation name handed to send_batch_with_retry for the paired lookup and listing batch.
constexpr std::string_view LOOKUP_WITH_READDIR = "lookup_with_readdir";
// Location of the control endpoint; every operation here except a leaderless read sends to it.
constexpr NetworkLocationId CONTROL_LOCATION{0};

// One message of a batch the operation numbers and slots itself, framed as
// the sender frames a single request.
std::shared_ptr<kelvane_common::network::raw::RequestMessage> batch_message(fp::RequestOperation request,
                                                                            std::uint64_t operation_id,
                                                                            const OptionalUser& user,
                                                                            const SlotGuard& slot,
                                                                            const std::optional<std::string>& traceparent) {
  auto message = std::make_shared<kelvane_common::network::raw::RequestMessage>();
  auto& built = message->protobuf_message;
  built = std::move(request);
  built.set_operation_id(operation_id);
  if (user) {
    built.mutable_user()->set_uid(user->uid);
    built.mutable_user()->set_gid(user->gid);
  }
  // Only the slot number is copied from the guard, so the caller has to keep the guard alive until
  // the batch is answered, as lookup_inode_with_readdir does.
  built.set_slot(slot.slot());
  if (traceparent) built.set_traceparent(*traceparent);
  return message;
}

}  // namespace

ServiceResult<AttributesWithNonce> ProtocolClientNetwork::get_attributes(InodeIdV1 inode, OptionalUser user) const {
  fp::RequestOperation request;
  *request.mutable_get_attributes()->mutable_inode_location() = inode_location(inode);
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "getattr", std::move(request), user);
  // Errors from the send, including server statuses the sender turns into errors, are passed on
  // unchanged.
  if (!response) co_return fail(std::move(response.error()));
  auto& reply = response->reply;
  // A successful reply of another operation's kind is reported through unexpected_response.
  if (!reply.has_get_attributes_response()) {
    co_return fail(unexpected_response("Received un expected response ", reply, " from server for GetAttributes"));
  }
  auto& found = *reply.mutable_get_attributes_response();
  // Both parts are needed to build the result; without either one, the inode is reported as
  // BadFileHandle rather than as a server error.
  if (!found.has_attributes() || !found.has_journal_nonce()) {
    KELVANE_LOG_WARN(CLIENT_LOG_TARGET, "get_attributes: missing attributes or nonce in response for inode_id={}",
                     inode.debug_text());
    co_return fail(err::FileError(err::FileError::Kind::BadFileHandle));
  }
  // The attributes are moved out of the reply, which this coroutine owns, instead of being copied.
  co_return AttributesWithNonce{vfs::InodeAttributes::from_wire(std::move(*found.mutable_attributes())),
                                vfs::JournalNonce::from_wire(found.journal_nonce())};
}

ServiceResult<LookupResponse> ProtocolClientNetwork::lookup_inode(InodeIdV1 parent, DirectoryEntryName name,
                                                                  OptionalUser user) const {
  fp::RequestOperation request;
  auto* lookup = request.mutable_lookup_inode();
  *lookup->mutable_parent_location() = inode_location(parent);
  lookup->set_name(std::string(name.bytes()));
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "lookup", std::move(request), user);
  if (!response) {
    // Not found is an answer: the entry does not exist.
    if (response.error().kind() == err::FileError::Kind::NoSuchFile) co_return LookupResponse{};
    co_return fail(std::move(response.error()));
  }
  co_return parse_lookup_response(std::move(*response));
}

// Sends the lookup of name and the first page of the parent's listing as one two-message batch to
// the control location. Each message has its own operation id and one of two slots acquired
// together, and reconcile_lookup_with_readdir matches the two results by those ids.
ServiceResult<LookupWithDirectory> ProtocolClientNetwork::lookup_inode_with_readdir(InodeIdV1 parent,
                                                                                    DirectoryEntryName name,
                                                                                    OptionalUser user) const {
  // Read once so both messages carry the same trace context.
  auto traceparent = tracing::current_traceparent();
  // The lookup id is taken before the slots and the listing id later, from the same shared
  // counter, so the two ids need not be adjacent; both are handed to the reconciler.
  const std::uint64_t lookup_id = parts_.next_operation_id->fetch_add(1, std::memory_order_relaxed);
  // Asks for exactly two slots; if that fails the call ends before anything is sent, though the
  // lookup id is already used up.
  auto slots = co_await parts_.slot_pool->acquire_range(2, 2);
  if (!slots) co_return fail(std::move(slots.error()));
  // Guards the indexing of (*slots)[0] and (*slots)[1] below.
  KELVANE_ENSURE(slots->size() == 2, "acquire_range(2, 2) granted {} slots", slots->size());

  fp::RequestOperation lookup;
  *lookup.mutable_lookup_inode()->mutable_parent_location() = inode_location(parent);
  lookup.mutable_lookup_inode()->set_name(std::string(name.bytes()));
  fp::RequestOperation listing;
  auto* first_page = listing.mutable_read_directory();
  *first_page->mutable_inode_location() = inode_location(parent);
  // Offset 0 with verifier 0 asks for the first page of the listing.
  first_page->set_offset(0);
  first_page->set_offset_verifier(0);

  RequestMessages messages;
  messages.push_back(batch_message(std::move(lookup), lookup_id, user, (*slots)[0], traceparent));
  const std::uint64_t listing_id = parts_.next_operation_id->fetch_add(1, std::memory_order_relaxed);
  messages.push_back(batch_message(std::move(listing), listing_id, user, (*slots)[1], traceparent));

  auto results = co_await send_batch_with_retry(CONTROL_LOCATION, std::string(LOOKUP_WITH_READDIR), std::move(messages));
  // The slot guards are dropped once the batch returns, before its outcome is checked, so this
  // happens on success and on failure alike.
  slots->clear();  // the batch is answered
  if (!results) co_return fail(std::move(results.error()));
  co_return reconcile_lookup_with_readdir(std::move(*results), lookup_id, listing_id);
}

ServiceResult<ReadDirectoryPage> ProtocolClientNetwork::read_directory(InodeIdV1 inode,
                                                                       std::optional<std::uint64_t> offset,
                                                                       std::optional<std::uint64_t> verifier,
                                                                       OptionalUser user) const {
  fp::RequestOperation request;
  auto* listing = request.mutable_read_directory();
  *listing->mutable_inode_location() = inode_location(inode);
  // Offset and verifier are set only when given; a call with neither leaves both fields unset in
  // the request.
  if (offset) listing->set_offset(*offset);
  if (verifier) listing->set_offset_verifier(*verifier);
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "readdir", std::move(request), user);
  if (!response) co_return fail(std::move(response.error()));
  co_return parse_readdir_response(std::move(*response));
}

ServiceResult<std::optional<std::string>> ProtocolClientNetwork::get_extended_attribute(InodeIdV1 inode,
                                                                                        std::string name,
                                                                                        OptionalUser user) const {
  fp::RequestOperation request;
  auto* get = request.mutable_get_extended_attribute();
  *get->mutable_inode_location() = inode_location(inode);
  get->set_name(std::move(name));
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "getxattr", std::move(request), user);
  if (!response) {
    // A missing attribute is an answer, not an error: the call yields an empty optional, as it
    // also does below for an extended-attribute reply without a value.
    if (response.error().kind() == err::FileError::Kind::NoSuchAttribute) co_return std::optional<std::string>{};
    co_return fail(std::move(response.error()));
  }
  auto& reply = response->reply;
  if (!reply.has_extended_attribute()) {
    co_return fail(
        unexpected_response("Received un expected response ", reply, " from server for GetExtendedAttribute"));
  }
  auto& attribute = *reply.mutable_extended_attribute();
  if (!attribute.has_value()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(*attribute.mutable_value()));
}

ServiceResult<void> ProtocolClientNetwork::list_extended_attributes(InodeIdV1 inode, std::set<std::string>& names,
                                                                    OptionalUser user) const {
  fp::RequestOperation request;
  *request.mutable_list_extended_attributes()->mutable_inode_location() = inode_location(inode);
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "listxattr", std::move(request), user);
  if (!response) co_return fail(std::move(response.error()));
  auto& reply = response->reply;
  if (!reply.has_list_extended_attributes_response()) {
    co_return fail(
        unexpected_response("Received un expected response ", reply, " from server for ListExtendedAttributes"));
  }
  // Names are added to the caller's set without clearing it: names already there stay, duplicates
  // collapse, and on any error above the set is left untouched.
  for (auto& attribute : *reply.mutable_list_extended_attributes_response()->mutable_attributes()) {
    names.insert(std::move(*attribute.mutable_name()));
  }
  co_return kelvane_common::Result<void, err::FileError>{};
}

ServiceResult<kelvane_common::network::raw::ArcAttachment> ProtocolClientNetwork::read_inode(
    InodeIdV1 inode, std::uint64_t offset, std::uint64_t length, bool leaderless, OptionalUser user) const {
  // Lengths above MAXIMUM_READ_SIZE are refused before anything is sent; a length equal to it is
  // allowed.
  if (length > MAXIMUM_READ_SIZE) {
    co_return fail(err::FileError(err::FileError::Kind::InvalidArguments));
  }
  fp::RequestOperation request;
  NetworkLocationId location = CONTROL_LOCATION;
  // A leaderless read uses the replica variant of the request and a location picked from the
  // inode; otherwise the read goes to the control location.
  if (leaderless) {
    auto* read = request.mutable_read_inode_from_replica();
    *read->mutable_inode_location() = inode_location(inode);
    read->set_offset(offset);
    read->set_length(length);
    location = leaderless_location(inode);
  } else {
    auto* read = request.mutable_read_inode();
    *read->mutable_inode_location() = inode_location(inode);
    read->set_offset(offset);
    read->set_length(length);
  }
  auto response = co_await send_request_with_retry(location, "read", std::move(request), user);
  if (!response) co_return fail(std::move(response.error()));
  // A successful read has to carry its data as an attachment; a reply without one is reported as
  // an unexpected response.
  if (!response->attachment) {
    co_return fail(unexpected_response("Unexpectedly did not receive an attachment ", response->reply,
                                       " from server for ReadInode"));
  }
  co_return std::move(*response->attachment);
}

kelvane_common::network::NetworkLocationId ProtocolClientNetwork::leaderless_location(InodeIdV1 inode) const {
  // The control endpoint takes its share beside the read endpoints; all reads
  // of one inode go to one place while the endpoint list stays the same.
  const std::uint64_t read_endpoints = parts_.auth_client ? parts_.auth_client->get_read_endpoints().size() : 0;
  // With n read endpoints the inode id is taken modulo n + 1, so location 0 is one of the choices:
  // with three read endpoints, inode 10 gives 10 % 4 = 2. Without an auth client the modulus is 1,
  // and every inode maps to location 0.
  return NetworkLocationId{inode.value() % (read_endpoints + 1)};
}

}  // namespace tamsel_client::service::network
