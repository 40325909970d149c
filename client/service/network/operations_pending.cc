// The remote operations that are not wired to their requests yet answer
// with a ServerError naming themselves.
#include "client/service/network/protocol_client.h"

#include <string>

namespace tamsel_client::service::network {
namespace {

template <typename T>
ServiceResult<T> not_built(std::string operation) {
  co_return kelvane_common::fail(err::FileError::server_error(operation + " is not available"));
}

}  // namespace

ServiceResult<ReservedInodes> ProtocolClientNetwork::reserve_inodes(std::uint64_t) const {
  return not_built<ReservedInodes>("reserve_inodes");
}
ServiceResult<AttributesWithNonce> ProtocolClientNetwork::get_attributes(InodeIdV1, OptionalUser) const {
  return not_built<AttributesWithNonce>("getattr");
}
ServiceResult<LookupResponse> ProtocolClientNetwork::lookup_inode(InodeIdV1, DirectoryEntryName, OptionalUser) const {
  return not_built<LookupResponse>("lookup");
}
ServiceResult<LookupWithDirectory> ProtocolClientNetwork::lookup_inode_with_readdir(InodeIdV1, DirectoryEntryName,
                                                                                    OptionalUser) const {
  return not_built<LookupWithDirectory>("lookup_with_readdir");
}
ServiceResult<ReadDirectoryPage> ProtocolClientNetwork::read_directory(InodeIdV1, std::optional<std::uint64_t>,
                                                                       std::optional<std::uint64_t>,
                                                                       OptionalUser) const {
  return not_built<ReadDirectoryPage>("readdir");
}
ServiceResult<std::optional<std::string>> ProtocolClientNetwork::get_extended_attribute(InodeIdV1, std::string,
                                                                                        OptionalUser) const {
  return not_built<std::optional<std::string>>("getxattr");
}
ServiceResult<void> ProtocolClientNetwork::list_extended_attributes(InodeIdV1, std::set<std::string>&,
                                                                    OptionalUser) const {
  return not_built<void>("listxattr");
}
ServiceResult<kelvane_common::network::raw::ArcAttachment> ProtocolClientNetwork::read_inode(InodeIdV1, std::uint64_t,
                                                                                             std::uint64_t, bool,
                                                                                             OptionalUser) const {
  return not_built<kelvane_common::network::raw::ArcAttachment>("read");
}
ServiceResult<void> ProtocolClientNetwork::checkout(InodeIdV1, bool, OptionalUser) const {
  return not_built<void>("checkout");
}
ServiceResult<void> ProtocolClientNetwork::checkin(InodeIdV1, OptionalUser) const { return not_built<void>("checkin"); }
ServiceResult<std::uint32_t> ProtocolClientNetwork::checkin_all() const {
  return not_built<std::uint32_t>("checkin_all");
}
ServiceResult<void> ProtocolClientNetwork::set_immutable(InodeIdV1) const { return not_built<void>("set_immutable"); }
ServiceResult<void> ProtocolClientNetwork::set_mutable(InodeIdV1) const { return not_built<void>("set_mutable"); }
ServiceResult<std::vector<ImmutableSubtree>> ProtocolClientNetwork::list_immutable_subtrees() const {
  return not_built<std::vector<ImmutableSubtree>>("list_immutable_subtrees");
}
ServiceResult<std::vector<EndpointPingResult>> ProtocolClientNetwork::ping_all_endpoints(std::uint32_t) const {
  return not_built<std::vector<EndpointPingResult>>("ping_all_endpoints");
}
ServiceResult<vfs::JournalNonce> ProtocolClientNetwork::create_checkpoint(std::string) const {
  return not_built<vfs::JournalNonce>("create_checkpoint");
}

}  // namespace tamsel_client::service::network
