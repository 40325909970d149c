/*
 * Implements the delegate's three duties: socket addresses for numbered locations, the mount
 * handshake on each new connection, and hints in response batches that matched no request. Both
 * address methods share address_of, which reads either the fixed endpoint or the authentication
 * client's cached state and never waits. initialize_connection fetches the proof when an
 * authentication client is configured, begins an immutable-subtree listing, sends one mount
 * request with a 10-second deadline, checks that exactly one reply came and that its status is Ok,
 * and hands its MountResponse to apply_mount_response, which updates the leaderless flag, the
 * subtree listing, the client directory, the delegation recorder and the slot pool.
 */
#include "client/service/network/network_delegate.h"

#include <charconv>
#include <chrono>

#include "client/err/file_error.h"
#include "client/service/network/internal.h"
#include "client/tracing/trace_context.h"
#include "common/context/deadline.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/network/client/oneshot_client.h"
#include "common/proto/file_protocol.h"

namespace tamsel_client::service::network {
namespace {

namespace net = kelvane_common::network;
namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::fail;
using kelvane_common::Result;

using internal::LOG_TARGET;
// Deadline for the whole mount round trip, counted from the moment the request is sent.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);

}  // namespace

Result<asio::ip::tcp::endpoint, net::NetworkError> parse_read_endpoint(const std::string& host,
                                                                        const std::string& port) {
  // Used only in the error text, so a failure shows the host exactly as given, brackets included.
  const std::string text = host + ":" + port;
  auto invalid = [&] { return fail(net::NetworkError::connection_failed("Invalid read endpoint address: " + text)); };
  std::string_view address_text = host;
  // "[::1]" becomes "::1"; text with only one bracket is left whole, and make_address then rejects
  // it.
  if (address_text.size() >= 2 && address_text.front() == '[' && address_text.back() == ']') {
    address_text = address_text.substr(1, address_text.size() - 2);
  }
  std::error_code error;
  auto address = asio::ip::make_address(std::string(address_text), error);
  if (error) return invalid();
  // from_chars into uint16_t rejects values above 65535 and a leading sign; the end check rejects
  // trailing text such as "80x"; "443" gives port 443.
  std::uint16_t number = 0;
  auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (parse_error != std::errc{} || end != port.data() + port.size() || port.empty()) return invalid();
  return asio::ip::tcp::endpoint(address, number);
}

TamselNetworkDelegate::TamselNetworkDelegate(TamselNetworkDelegateFields fields) : fields_(std::move(fields)) {
  // apply_mount_response dereferences slot_pool when the server sends a limit, so a delegate
  // without one is refused here.
  KELVANE_ENSURE(fields_.slot_pool != nullptr, "network delegate needs a slot pool");
}

std::shared_ptr<TamselNetworkDelegate> TamselNetworkDelegate::clone() const {
  // The copy of fields_ shares every shared_ptr cell with this delegate.
  return std::make_shared<TamselNetworkDelegate>(fields_);
}

// The address is always known without waiting: the direct one, or the
// authentication client's cached state.
Result<asio::ip::tcp::endpoint, net::NetworkError> TamselNetworkDelegate::address_of(
    net::NetworkLocationId location) const {
  // With a direct endpoint every location, read indices included, maps to that one address.
  if (const auto* direct = std::get_if<asio::ip::tcp::endpoint>(&fields_.endpoint_source)) return *direct;
  const auto& auth_client = std::get<auth::mount::AuthenticationClient>(fields_.endpoint_source);
  auto state = auth_client.try_get_cached_endpoint();
  // The cached state is only read, never refreshed; when none is cached yet, no address can be
  // given.
  if (!state) return fail(net::NetworkError::connection_failed("No authentication state available"));
  if (location.value == 0) return state->endpoint;
  // Location 0 was handled above, so the subtraction cannot wrap: location 1 is read_endpoints[0],
  // and location 3 with two read endpoints gives j = 2 >= 2, an error.
  const std::uint64_t j = location.value - 1;
  const std::size_t n = state->read_endpoints.size();
  if (j >= n) {
    return fail(net::NetworkError::connection_failed(fmt::format(
        "Invalid read endpoint index {} with num_read_endpoints={}, likely a request sent before endpoint state "
        "refreshed",
        j, n)));
  }
  const auto& entry = state->read_endpoints[j];
  // The endpoint text is parsed again on each call; nothing is cached.
  auto address = parse_read_endpoint(entry.endpoint, entry.endpoint_port);
  if (!address) return fail(std::move(address.error()));
  KELVANE_LOG_TRACE(LOG_TARGET, "Using read endpoint {} for network_location_id={}",
                    fmt::format("{}:{}", address->address().to_string(), address->port()), location.to_string());
  return *address;
}

asio::awaitable<Result<asio::ip::tcp::endpoint, net::NetworkError>> TamselNetworkDelegate::get_location_address(
    net::NetworkLocationId location) {
  co_return address_of(location);
}

// Always returns a value, never nullopt, because address_of never has to wait.
std::optional<Result<asio::ip::tcp::endpoint, net::NetworkError>> TamselNetworkDelegate::location_address_now(
    net::NetworkLocationId location) {
  return address_of(location);
}

asio::awaitable<Result<void, net::NetworkError>> TamselNetworkDelegate::initialize_connection(
    net::client::OneshotNetworkClient& client, net::NetworkLocationId location, std::uint64_t /*index*/) {
  // Taken before the first suspension: the span (root or the caller's)
  // travels with the request, not with whichever thread resumes us.
  std::optional<std::string> traceparent;
  if (fields_.root_span) {
    traceparent = tracing::Span::new_root("client.connect").traceparent();
  } else {
    traceparent = tracing::current_traceparent();
  }
  // Protocol versions below 2 are refused before any network work begins.
  KELVANE_ENSURE(supports_mount_response(fields_.protocol_version),
                 "assertion failed: __self.protocol_version.supports_mount_response()");

  std::string proof;
  // Only the authentication source has a proof; a direct endpoint sends an empty one.
  if (const auto* auth_client = std::get_if<auth::mount::AuthenticationClient>(&fields_.endpoint_source)) {
    auto grant = co_await auth_client->get_or_refresh_endpoint(false);
    // A failed grant aborts the handshake as ConnectionFailed carrying the grant's error.
    if (!grant) co_return fail(net::NetworkError::connection_failed(grant.error()));
    proof = grant->raw_response;
  }

  // Begun before the request goes out: a mark this client clears meanwhile
  // is not brought back by the answer.
  const auto listing = fields_.immutable_subtrees->begin_listing();
  auto message = std::make_shared<net::raw::RequestMessage>();
  auto& request = message->protobuf_message;
  request.set_operation_id(0);
  if (traceparent) request.set_traceparent(*traceparent);
  auto* mount = request.mutable_mount_request();
  mount->set_mount_server_response(std::move(proof));
  mount->set_file_system_id(fields_.file_system_id.value());
  mount->set_protocol_version(fields_.protocol_version);
  mount->set_client_name(fields_.client_name);
  mount->set_client_version(fields_.client_version);
  mount->set_client_id(fields_.client_id.value());
  mount->set_hostname(fields_.hostname);
  mount->set_client_note(fields_.client_note);
  // mount_flag defaults to false in the fields, so it is sent unless set to nullopt; mount_option
  // is sent only when configured.
  if (fields_.mount_option) mount->set_mount_option(*fields_.mount_option);
  if (fields_.mount_flag) mount->set_mount_flag(*fields_.mount_flag);
  auto batch = net::raw::make_batch<fp::RequestOperation>({std::move(message)});

  auto sent = co_await client.send_request(kelvane_common::context::Deadline::from_now(HANDSHAKE_TIMEOUT), location,
                                           std::move(batch));
  // Send failures pass through unchanged; a timeout is reported separately as ConnectionFailed.
  if (!sent) co_return fail(std::move(sent.error()));
  if (sent->is_timed_out()) {
    co_return fail(net::NetworkError::connection_failed("Timed out waiting for server response to mount request"));
  }
  auto& messages = sent->get_received().messages;
  if (messages.size() != 1) {
    co_return fail(net::NetworkError::connection_failed(
        fmt::format("Received unexpected number of responses to mount request: {}", messages.size())));
  }
  const auto& response = messages.front().protobuf_message;
  // The raw value is checked first so that an unknown nonzero number is never cast to
  // ResponseStatus.
  const std::int32_t raw = fp::raw_status(response);
  if (raw != 0 && !fp::is_known_status(raw)) {
    KELVANE_LOG_ERROR(LOG_TARGET, "Received unknown mount response status {} from server, treating as error", raw);
    co_return fail(
        net::NetworkError::connection_failed(fmt::format("Received unknown mount response status: {}", raw)));
  }
  const auto status = static_cast<fp::ResponseStatus>(raw);
  // A version refusal keeps its own error kind, distinct from ConnectionFailed.
  if (status == fp::UnsupportedVersion) {
    KELVANE_LOG_ERROR(LOG_TARGET, "{}", err::unsupported_version_message());
    co_return fail(net::NetworkError::unsupported_version(err::unsupported_version_message()));
  }
  if (status != fp::Ok) {
    co_return fail(net::NetworkError::connection_failed(
        fmt::format("Received unexpected mount response: {}", fp::debug_text(status))));
  }
  // An Ok reply without a MountResponse still succeeds, with nothing applied.
  if (response.has_mount_response()) apply_mount_response(response.mount_response(), *listing);
  co_return Result<void, net::NetworkError>{};
}

void TamselNetworkDelegate::apply_mount_response(const fp::MountResponse& response,
                                                 ImmutableSubtreeListing& listing) {
  if (response.immutable_subtrees_size() > 0) {
    KELVANE_LOG_TRACE(LOG_TARGET, "Enabling leaderless reads for filesystem with preexisting immutable subtrees");
    // Without a leaderless sender the flag is left alone, yet the subtrees are still handed to the
    // listing.
    if (fields_.leaderless_reads) {
      auto flag = *fields_.leaderless_reads;
      leaderless::enable_leaderless_if_disabled(flag);
    }
    // Known before the client directory's delegation is: no change under it
    // is decided without them. Any endpoint may answer, a read endpoint
    // perhaps behind the control endpoint, so the list only adds.
    std::vector<kelvane_common::types::InodeIdV1> roots;
    roots.reserve(static_cast<std::size_t>(response.immutable_subtrees_size()));
    for (const auto& subtree : response.immutable_subtrees()) roots.emplace_back(subtree.inode_id());
    listing.answered(roots, false);
  }
  if (response.has_client_directory_inode_id()) {
    const kelvane_common::types::InodeIdV1 inode(response.client_directory_inode_id());
    *fields_.client_directory->lock() = inode;
    fields_.delegations->note_active_delegation_from_server(inode);
  }
  // The server's limit replaces the pool size only when the reply carries one.
  if (response.has_max_concurrent_operations()) fields_.slot_pool->resize(response.max_concurrent_operations());
}

asio::awaitable<void> TamselNetworkDelegate::handle_unknown_operation(std::vector<net::raw::DecodedResponse> messages,
                                                                      net::NetworkRequestId request_id) {
  for (const auto& message : messages) {
    const auto& hints = message.protobuf_message.hints();
    // Messages without hints are skipped; the rest go to the hint processor with a default ticket.
    if (hints.empty()) continue;
    KELVANE_LOG_DEBUG(LOG_TARGET, "Processing {} response hints from unknown message (request_id: {})", hints.size(),
                      request_id.to_string());
    // Asked at no known moment: as early as any.
    fields_.hints->process_response_hints(hints, ResponseHintTicket{});
  }
  co_return;
}

}  // namespace tamsel_client::service::network
