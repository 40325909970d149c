// The remote operations that are not wired to their requests yet answer
// with a ServerError naming themselves.
#include "client/service/network/protocol_client.h"

#include <string>

namespace tamsel_client::service::network {
namespace {

// A coroutine that completes with a ServerError once it is awaited; the text is the operation name
// followed by " is not available", so "conditional_write" yields "conditional_write is not
// available".
template <typename T>
ServiceResult<T> not_built(std::string operation) {
  // The co_return is what makes this a coroutine even though nothing is awaited, so the failure
  // reaches the caller only when the result is awaited.
  co_return kelvane_common::fail(err::FileError::server_error(operation + " is not available"));
}

}  // namespace

// Every method below hands not_built its own result type and its own name, so a caller can tell
// from the error text which operation answered.
ServiceResult<CreateResult> ProtocolClientNetwork::conditional_create(InodeIdV1, DirectoryEntryName, InodeIdV1,
                                                                      vfs::InodeAttributes, OptionalUser) const {
  return not_built<CreateResult>("conditional_create");
}
ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::conditional_write(InodeIdV1, std::uint64_t,
                                                                          std::vector<std::byte>, OptionalUser) const {
  return not_built<vfs::JournalNonce>("conditional_write");
}
ServiceResult<NonceWithAttributes> ProtocolClientNetwork::conditional_unlink(InodeIdV1, DirectoryEntryName, InodeIdV1,
                                                                             OptionalUser) const {
  return not_built<NonceWithAttributes>("conditional_unlink");
}
ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::conditional_rename(InodeIdV1, DirectoryEntryName, InodeIdV1,
                                                                           DirectoryEntryName, OptionalUser) const {
  return not_built<vfs::JournalNonce>("conditional_rename");
}
ServiceResult<NonceWithAttributes> ProtocolClientNetwork::conditional_setattr(InodeIdV1, ConditionalSetattrFields,
                                                                              OptionalUser) const {
  return not_built<NonceWithAttributes>("conditional_setattr");
}
ServiceResult<NonceWithAttributes> ProtocolClientNetwork::conditional_link(InodeIdV1, DirectoryEntryName, InodeIdV1,
                                                                           OptionalUser) const {
  return not_built<NonceWithAttributes>("conditional_link");
}
ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::conditional_setxattr(InodeIdV1, std::string, std::string,
                                                                             std::uint32_t, OptionalUser) const {
  return not_built<vfs::JournalNonce>("conditional_setxattr");
}
ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::conditional_removexattr(InodeIdV1, std::string,
                                                                                OptionalUser) const {
  return not_built<vfs::JournalNonce>("conditional_removexattr");
}
// The batches vector is taken by reference and not touched here, so the caller's batches come back
// unchanged along with the error.
ServiceResult<std::vector<vfs::JournalNonce>> ProtocolClientNetwork::commit_unconditional(
    std::vector<UnconditionalTransactionBatch>&, std::uint64_t) const {
  return not_built<std::vector<vfs::JournalNonce>>("commit_unconditional");
}

}  // namespace tamsel_client::service::network
