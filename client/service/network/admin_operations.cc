// The protocol client's delegation, immutability and administrative
// operations: one request each to the control endpoint, except the pings,
// which visit every endpoint.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <string_view>
#include <utility>

#include "client/service/network/frame.h"
#include "client/service/network/protocol_client.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::service::network {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::fail;
using kelvane_common::network::NetworkLocationId;

// Location 0 is the control endpoint. Read endpoints are numbered from 1, as ping_all_endpoints
// relies on.
constexpr NetworkLocationId CONTROL_LOCATION{0};
// The endpoint name reported in the control endpoint's ping result.
constexpr std::string_view CONTROL_ENDPOINT_NAME = "file system";

// A version-4 UUID from the cryptographic random source, in its 36-character
// lower-case hyphenated form. The server de-duplicates checkpoints by it, so
// it must not repeat across clients or restarts.
std::string random_uuid_v4() {
  // All 16 bytes come from the random source; only the version and variant bits are overwritten
  // below.
  std::array<unsigned char, 16> bytes{};
  // A failing random source is treated as a broken invariant rather than returned as an error, so
  // a checkpoint never carries a weak identifier.
  kelvane_common::error::ensure(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1,
                                "the cryptographic random source failed");
  // The high nibble of byte 6 becomes 4, the version, which is why the third group of the text
  // always starts with '4'.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant, so the fourth group starts with 8, 9, a or
  // b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits: 32 digits plus 4
    // hyphens makes the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    fmt::format_to(std::back_inserter(text), "{:02x}", bytes[i]);
  }
  return text;
}

}  // namespace

// Sent without a user. The result reports the start and count from the server's reply, not the
// requested count.
ServiceResult<ReservedInodes> ProtocolClientNetwork::reserve_inodes(std::uint64_t count) const {
  fp::RequestOperation request;
  request.mutable_reserve_inode_ids()->set_count(count);
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "reserve_inodes", std::move(request), std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  const auto& reply = response->reply;
  // Any reply of another variant, or with no data, becomes a server error whose text includes the
  // reply's debug form.
  if (!reply.has_reserve_inode_ids_response()) {
    co_return fail(unexpected_response("Received un expected response ", reply, " from server for ReserveInodeIds"));
  }
  const auto& granted = reply.reserve_inode_ids_response();
  co_return ReservedInodes{granted.start_inode_id(), granted.inode_id_count()};
}

// Only checkout and checkin forward the caller's user. A successful reply counts as done whatever
// data it carries.
ServiceResult<void> ProtocolClientNetwork::checkout(InodeIdV1 inode, bool force, OptionalUser user) const {
  fp::RequestOperation request;
  auto* checkout = request.mutable_checkout_inode_subtree();
  checkout->set_inode_id(inode.value());
  checkout->set_force(force);
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "checkout", std::move(request), user);
  if (!response) co_return fail(std::move(response.error()));
  co_return kelvane_common::Result<void, err::FileError>{};
}

ServiceResult<void> ProtocolClientNetwork::checkin(InodeIdV1 inode, OptionalUser user) const {
  fp::RequestOperation request;
  request.mutable_checkin_inode_subtree()->set_inode_id(inode.value());
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "checkin", std::move(request), user);
  if (!response) co_return fail(std::move(response.error()));
  co_return kelvane_common::Result<void, err::FileError>{};
}

// A reply of the right variant whose count was left out yields 0, the wire default.
ServiceResult<std::uint32_t> ProtocolClientNetwork::checkin_all() const {
  fp::RequestOperation request;
  request.mutable_checkin_all_delegations();
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "checkin_all", std::move(request), std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  const auto& reply = response->reply;
  if (!reply.has_checkin_all_delegations_response()) {
    co_return fail(
        unexpected_response("Received un expected response ", reply, " from server for CheckinAllDelegations"));
  }
  co_return reply.checkin_all_delegations_response().count();
}

// Immutability requests name the inode through inode_location rather than a bare id, and carry no
// user.
ServiceResult<void> ProtocolClientNetwork::set_immutable(InodeIdV1 inode) const {
  fp::RequestOperation request;
  *request.mutable_set_immutable()->mutable_inode_location() = inode_location(inode);
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "set_immutable", std::move(request), std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  co_return kelvane_common::Result<void, err::FileError>{};
}

ServiceResult<void> ProtocolClientNetwork::set_mutable(InodeIdV1 inode) const {
  fp::RequestOperation request;
  *request.mutable_set_mutable()->mutable_inode_location() = inode_location(inode);
  auto response = co_await send_request_with_retry(CONTROL_LOCATION, "set_mutable", std::move(request), std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  co_return kelvane_common::Result<void, err::FileError>{};
}

ServiceResult<std::vector<ImmutableSubtree>> ProtocolClientNetwork::list_immutable_subtrees() const {
  fp::RequestOperation request;
  request.mutable_list_immutable_subtrees();
  auto response =
      co_await send_request_with_retry(CONTROL_LOCATION, "list_immutable_subtrees", std::move(request), std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  auto& reply = response->reply;
  if (!reply.has_list_immutable_subtrees_response()) {
    co_return fail(
        unexpected_response("Received unexpected response ", reply, " from server for ListImmutableSubtrees"));
  }
  // The reply is not used after this, so its subtrees are moved out in the server's order.
  auto& listed = *reply.mutable_list_immutable_subtrees_response()->mutable_immutable_subtrees();
  co_return std::vector<ImmutableSubtree>(std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
}

// Pings the control endpoint first, then each read endpoint in turn. The first failure returns
// only its error, and the results gathered so far are discarded.
ServiceResult<std::vector<EndpointPingResult>> ProtocolClientNetwork::ping_all_endpoints(std::uint32_t ping_count) const {
  std::vector<EndpointPingResult> results;
  auto control = co_await ping_endpoint(CONTROL_LOCATION, std::string(CONTROL_ENDPOINT_NAME), ping_count);
  if (!control) co_return fail(std::move(control.error()));
  results.push_back(std::move(*control));
  // A direct connection has no read endpoints.
  const std::size_t read_endpoints = parts_.auth_client ? parts_.auth_client->get_read_endpoints().size() : 0;
  // Starts at 1 because 0 is the control location. With two read endpoints this pings locations 1
  // and 2, named read-1 and read-2.
  for (std::size_t i = 1; i <= read_endpoints; ++i) {
    auto read = co_await ping_endpoint(NetworkLocationId{i}, fmt::format("read-{}", i), ping_count);
    if (!read) co_return fail(std::move(read.error()));
    results.push_back(std::move(*read));
  }
  co_return results;
}

ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::create_checkpoint(std::string checkpoint_name) const {
  fp::RequestOperation request;
  auto* checkpoint = request.mutable_create_checkpoint();
  // The UUID is drawn once per call, before the request goes to send_request_with_retry. Every
  // attempt for this call carries the same one, while a second call gets a new one.
  checkpoint->set_request_uuid(random_uuid_v4());
  checkpoint->set_name(std::move(checkpoint_name));
  auto response =
      co_await send_request_with_retry(CONTROL_LOCATION, "create_checkpoint", std::move(request), std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  const auto& reply = response->reply;
  if (!reply.has_create_checkpoint_response()) {
    // These two failures use short fixed texts, unlike the other operations, which quote the
    // reply.
    co_return fail(err::FileError::server_error("unexpected response for create_checkpoint"));
  }
  if (!reply.create_checkpoint_response().has_journal_nonce()) {
    co_return fail(err::FileError::server_error("missing journal_nonce in checkpoint response"));
  }
  co_return vfs::JournalNonce::from_wire(reply.create_checkpoint_response().journal_nonce());
}

}  // namespace tamsel_client::service::network
