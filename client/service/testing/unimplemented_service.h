// UnimplementedService: a TamselService whose every remote operation fails
// with a ServerError naming the operation. Tests derive from it and
// override what they exercise, for answers no local file server gives.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "client/service/tamsel_service.h"

namespace tamsel_client::service::testing {

// Every override ignores its arguments and returns the result of fail, so any call a derived test
// service does not override yields an error. The name passed to fail sometimes differs from the
// method name.
class UnimplementedService : public TamselService {
 public:
  // Copies this object as an UnimplementedService; a derived service cloned through this override
  // comes back as the base type and loses its overrides unless it overrides clone_box as well.
  [[nodiscard]] std::unique_ptr<TamselService> clone_box() const override {
    return std::make_unique<UnimplementedService>(*this);
  }

  // The requested count is ignored; the call fails whatever is asked.
  ServiceResult<ReservedInodes> reserve_inodes(std::uint64_t) const override { return fail<ReservedInodes>("reserve_inodes"); }
  // Several operations report a short protocol-style name rather than the method name: getattr,
  // lookup, readdir, getxattr, listxattr and read.
  ServiceResult<AttributesWithNonce> get_attributes(InodeIdV1, OptionalUser) const override {
    return fail<AttributesWithNonce>("getattr");
  }
  ServiceResult<LookupResponse> lookup_inode(InodeIdV1, DirectoryEntryName, OptionalUser) const override {
    return fail<LookupResponse>("lookup");
  }
  ServiceResult<LookupWithDirectory> lookup_inode_with_readdir(InodeIdV1, DirectoryEntryName, OptionalUser) const override {
    return fail<LookupWithDirectory>("lookup_with_readdir");
  }
  ServiceResult<ReadDirectoryPage> read_directory(InodeIdV1, std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                                                  OptionalUser) const override {
    return fail<ReadDirectoryPage>("readdir");
  }
  ServiceResult<std::optional<std::string>> get_extended_attribute(InodeIdV1, std::string, OptionalUser) const override {
    return fail<std::optional<std::string>>("getxattr");
  }
  // The output set passed by reference is left as the caller gave it.
  ServiceResult<void> list_extended_attributes(InodeIdV1, std::set<std::string>&, OptionalUser) const override {
    return fail<void>("listxattr");
  }
  ServiceResult<kelvane_common::network::raw::ArcAttachment> read_inode(InodeIdV1, std::uint64_t, std::uint64_t, bool,
                                                                        OptionalUser) const override {
    return fail<kelvane_common::network::raw::ArcAttachment>("read");
  }
  // Checkout and checkin fail the same way whatever the inode or user.
  ServiceResult<void> checkout(InodeIdV1, bool, OptionalUser) const override { return fail<void>("checkout"); }
  ServiceResult<void> checkin(InodeIdV1, OptionalUser) const override { return fail<void>("checkin"); }
  // checkin_all takes no inode and still fails.
  ServiceResult<std::uint32_t> checkin_all() const override { return fail<std::uint32_t>("checkin_all"); }
  ServiceResult<CreateResult> conditional_create(InodeIdV1, DirectoryEntryName, InodeIdV1, vfs::InodeAttributes,
                                                 OptionalUser) const override {
    return fail<CreateResult>("conditional_create");
  }
  ServiceResult<vfs::JournalNonce> conditional_write(InodeIdV1, std::uint64_t, std::vector<std::byte>,
                                                     OptionalUser) const override {
    return fail<vfs::JournalNonce>("conditional_write");
  }
  ServiceResult<NonceWithAttributes> conditional_unlink(InodeIdV1, DirectoryEntryName, InodeIdV1,
                                                        OptionalUser) const override {
    return fail<NonceWithAttributes>("conditional_unlink");
  }
  ServiceResult<vfs::JournalNonce> conditional_rename(InodeIdV1, DirectoryEntryName, InodeIdV1, DirectoryEntryName,
                                                      OptionalUser) const override {
    return fail<vfs::JournalNonce>("conditional_rename");
  }
  ServiceResult<NonceWithAttributes> conditional_setattr(InodeIdV1, ConditionalSetattrFields, OptionalUser) const override {
    return fail<NonceWithAttributes>("conditional_setattr");
  }
  ServiceResult<NonceWithAttributes> conditional_link(InodeIdV1, DirectoryEntryName, InodeIdV1,
                                                      OptionalUser) const override {
    return fail<NonceWithAttributes>("conditional_link");
  }
  ServiceResult<vfs::JournalNonce> conditional_setxattr(InodeIdV1, std::string, std::string, std::uint32_t,
                                                        OptionalUser) const override {
    return fail<vfs::JournalNonce>("conditional_setxattr");
  }
  ServiceResult<vfs::JournalNonce> conditional_removexattr(InodeIdV1, std::string, OptionalUser) const override {
    return fail<vfs::JournalNonce>("conditional_removexattr");
  }
  // The batches are left as given and the batch number is ignored. In the transaction executor,
  // this error aborts the submission's flushes and discards its unsent cached changes.
  ServiceResult<std::vector<vfs::JournalNonce>> commit_unconditional(std::vector<UnconditionalTransactionBatch>&,
                                                                     std::uint64_t) const override {
    return fail<std::vector<vfs::JournalNonce>>("commit_unconditional");
  }
  ServiceResult<void> set_immutable(InodeIdV1) const override { return fail<void>("set_immutable"); }
  ServiceResult<void> set_mutable(InodeIdV1) const override { return fail<void>("set_mutable"); }
  ServiceResult<std::vector<ImmutableSubtree>> list_immutable_subtrees() const override {
    return fail<std::vector<ImmutableSubtree>>("list_immutable_subtrees");
  }
  // Fails whatever timeout value is passed.
  ServiceResult<std::vector<EndpointPingResult>> ping_all_endpoints(std::uint32_t) const override {
    return fail<std::vector<EndpointPingResult>>("ping_all_endpoints");
  }
  // The checkpoint name is ignored.
  ServiceResult<vfs::JournalNonce> create_checkpoint(std::string) const override {
    return fail<vfs::JournalNonce>("create_checkpoint");
  }

 protected:
  // A coroutine, since ServiceResult is awaited by callers: the error is produced when the caller
  // awaits it, and each call makes a fresh one whose text is the name plus " is not available",
  // for example "getattr is not available".
  template <typename T>
  static ServiceResult<T> fail(std::string operation) {
    co_return kelvane_common::fail(err::FileError::server_error(operation + " is not available"));
  }
};

}  // namespace tamsel_client::service::testing
