// The frame every remote operation of the protocol client shares: how a
// request names an inode, and how a successful reply (a NetworkResponse) is
// checked for the response-data variant an operation requires and
// unpacked.
//
// A reply of another variant than required is the server's fault, not
// ours: it becomes a FileError::ServerError whose text carries the debug
// text of the reply's response data ("Some(Variant(...))" or "None"),
// through `unexpected_response`. A CommitResponse without a journal nonce,
// however, breaks what every commit reply promises: the extraction
// functions throw BrokenInvariant, which fails the one operation in which it
// happens (caught at the task boundary) and never the process.
//
// Each function consumes the reply it is given; what it does not return
// (hints, delegations, attachment) is dropped with it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/err/file_error.h"
#include "client/service/network/network_response.h"
#include "client/service/tamsel_service.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/nonce.h"
#include "common/proto/file_protocol.pb.h"
#include "common/result.h"
#include "common/types/inode_id.h"

namespace tamsel_client::service::network {

template <typename T>
using FrameResult = kelvane_common::Result<T, err::FileError>;

// The largest read one request may ask for (also exported to JavaScript as
// MAXIMUM_READ_SIZE).
inline constexpr std::uint64_t MAXIMUM_READ_SIZE = 1048576;

// Requests name an inode by its id; the location number is always 0.
[[nodiscard]] kelvane_common::proto::file_protocol::InodeLocation inode_location(kelvane_common::types::InodeIdV1 inode);

// "Some(GetAttributesResponse(GetAttributesResponse { ... }))", or "None"
// for a reply without response data.
[[nodiscard]] std::string response_data_debug_text(const kelvane_common::proto::file_protocol::ResponseOperation& reply);

// ServerError: `prefix`, the reply's response-data debug text, `suffix`.
[[nodiscard]] err::FileError unexpected_response(std::string_view prefix,
                                                 const kelvane_common::proto::file_protocol::ResponseOperation& reply,
                                                 std::string_view suffix);

// The journal nonce of a CommitResponse. Another variant: ServerError
// "expected CommitResponse for <operation>". No nonce: BrokenInvariant
// "missing journal nonce for <operation>".
[[nodiscard]] FrameResult<vfs::JournalNonce> extract_journal_nonce(NetworkResponse response,
                                                                   std::string_view operation);

// As extract_journal_nonce, with the CommitResponse's attributes when it
// has them.
[[nodiscard]] FrameResult<NonceWithAttributes> extract_commit_response_with_attrs(NetworkResponse response,
                                                                                  std::string_view operation);

// A LookupResponse: `inode_id` and `offset` as sent; attributes and journal
// nonce only together (one without the other: neither).
[[nodiscard]] FrameResult<LookupResponse> parse_lookup_response(NetworkResponse response);

// The ReadDirectoryResponse as the server sent it.
[[nodiscard]] FrameResult<ReadDirectoryPage> parse_readdir_response(NetworkResponse response);

// The answer of the combined lookup-and-list batch from its two results
// (`lookup_id` and `listing_id` are the operation ids of the two requests).
// Replies go to their request by operation id; errors, which carry none,
// fill the lookup first, then the listing. The lookup decides the outcome
// (NoSuchFile: the all-absent answer); the listing only adds its page when
// it succeeded. Other than two results, or a reply whose id is unknown or
// repeated: ServerError.
[[nodiscard]] FrameResult<LookupWithDirectory> reconcile_lookup_with_readdir(
    std::vector<FrameResult<NetworkResponse>> results, std::uint64_t lookup_id, std::uint64_t listing_id);

}  // namespace tamsel_client::service::network
