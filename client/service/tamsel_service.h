// TamselService: the one interface through which the rest of the client
// talks to the remote file service, and OwnedTamselServiceClient, the owning
// handle its holders keep.
//
// Every operation but `clone_box` is a coroutine that starts when first
// awaited and ends with its result or a FileError. Arguments are taken by
// value, except where an operation borrows (`batches` of
// `commit_unconditional`, `names` of `list_extended_attributes`): there the
// caller keeps the argument alive and awaits the operation at once.
// `user` is the caller on whose behalf the request is made, absent for
// requests the client makes on its own account.
//
// `clone_box` is synchronous: for the protocol client it shares the
// client's shared handles and copies its plain values into a new
// allocation.
//
// OwnedTamselServiceClient owns exactly one implementation. Copying it
// calls `clone_box`; dropping it destroys its implementation (whatever the
// implementation shares lives on in the other copies), so a copy stays
// fully usable after the original is gone.
//
// Thread safety: an implementation may be moved to and used from any
// worker thread; any number of operations run at once on one service or
// its copies.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/cache/file/file_data_cache.h"
#include "client/err/file_error.h"
#include "client/fs_transaction/transaction.h"
#include "client/vfs/serializable_write.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/nonce.h"
#include "common/bytes/chain.h"
#include "common/bytes/range.h"
#include "common/error/broken_invariant.h"
#include "common/network/raw/decoded_message.h"
#include "common/proto/file_protocol.pb.h"
#include "common/result.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "common/types/unix_user.h"

namespace tamsel_client::service {

template <typename T>
using ServiceResult = asio::awaitable<kelvane_common::Result<T, err::FileError>>;

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using OptionalUser = std::optional<UnixUserV1>;
using ReadDirectoryPage = kelvane_common::proto::file_protocol::ReadDirectoryResponse;
using ImmutableSubtree = kelvane_common::proto::file_protocol::ImmutableSubtree;

// The answer to a lookup. Every field absent: the entry does not exist.
// `attributes` and `journal_nonce` are present together or not at all.
struct LookupResponse {
  std::optional<InodeIdV1> inode_id;
  std::optional<vfs::InodeAttributes> attributes;
  std::optional<std::uint64_t> offset;
  std::optional<vfs::JournalNonce> journal_nonce;

  // "LookupResponse { inode_id: ..., attributes: ..., offset: ..., journal_nonce: ... }"
  [[nodiscard]] std::string debug_text() const;
};

// The outcome of pinging one server location `count` times: the round-trip
// times and the server's receive timestamps, both in nanoseconds.
// `endpoint_name` is "file system" for the control endpoint and "read-N"
// for read endpoint N.
struct EndpointPingResult {
  std::string endpoint_name;
  std::vector<std::uint64_t> round_trip_times_ns;
  std::vector<std::uint64_t> server_receive_timestamps_ns;
};

// The granted block of inode ids.
struct ReservedInodes {
  std::uint64_t first_inode_id = 0;
  std::uint64_t count = 0;
};

struct LookupWithDirectory {
  LookupResponse lookup;
  std::optional<ReadDirectoryPage> page;
};

struct AttributesWithNonce {
  vfs::InodeAttributes attributes;
  vfs::JournalNonce journal_nonce;
};

struct NonceWithAttributes {
  vfs::JournalNonce journal_nonce;
  std::optional<vfs::InodeAttributes> attributes;
};

struct CreateResult {
  std::vector<std::uint64_t> delegations_issued;
  vfs::JournalNonce journal_nonce;
};

// The attribute fields a conditional setattr changes, each only when set.
// The three 32-bit values travel in the order given (mode, uid, gid).
struct ConditionalSetattrFields {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> size;
  std::optional<vfs::Timestamp> atime;
  std::optional<vfs::Timestamp> mtime;
  bool atime_now = false;
  bool mtime_now = false;
};

// One change of a commit batch: queued metadata (a transaction with its
// guards, attributes and command) or a range of a file's flushed data.
struct UnconditionalMetadata {
  operations::FileSystemTransaction transaction;
};

struct UnconditionalData {
  cache::file::DataRef inode_ref;
  vfs::RequestNonce nonce;
  std::optional<kelvane_common::bytes::range::Range> file_range_to_clean;
  operations::write::SerializableWriteFileData command;
  std::optional<kelvane_common::bytes::chain::ChainBuffer> attachment;
};

class UnconditionalTransaction {
 public:
  using Variant = std::variant<UnconditionalMetadata, UnconditionalData>;

  explicit UnconditionalTransaction(UnconditionalMetadata metadata) : value_(std::move(metadata)) {}
  explicit UnconditionalTransaction(UnconditionalData data) : value_(std::move(data)) {}
  UnconditionalTransaction(UnconditionalTransaction&&) noexcept = default;
  UnconditionalTransaction& operator=(UnconditionalTransaction&&) noexcept = default;
  UnconditionalTransaction(const UnconditionalTransaction&) = delete;
  UnconditionalTransaction& operator=(const UnconditionalTransaction&) = delete;

  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] Variant& value() { return value_; }

  // "Metadata(...)" or "Data { inode_ref: ..., nonce: ..., file_range_to_clean: ...,
  // command: ..., attachment: ... }"; attachments show lengths, never bytes.
  [[nodiscard]] std::string debug_text() const;

 private:
  Variant value_;
};

// Transactions the service commits together in one request and answers with
// one journal nonce.
struct UnconditionalTransactionBatch {
  std::vector<UnconditionalTransaction> transactions;

  // "UnconditionalTransactionBatch { transactions: [...] }"
  [[nodiscard]] std::string debug_text() const;
};

class TamselService {
 public:
  virtual ~TamselService() = default;

  // A new owning pointer to a copy of this service.
  [[nodiscard]] virtual std::unique_ptr<TamselService> clone_box() const = 0;

  [[nodiscard]] virtual ServiceResult<ReservedInodes> reserve_inodes(std::uint64_t count) const = 0;
  [[nodiscard]] virtual ServiceResult<AttributesWithNonce> get_attributes(InodeIdV1 inode, OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<LookupResponse> lookup_inode(InodeIdV1 parent, DirectoryEntryName name,
                                                                   OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<LookupWithDirectory> lookup_inode_with_readdir(InodeIdV1 parent,
                                                                                     DirectoryEntryName name,
                                                                                     OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<ReadDirectoryPage> read_directory(InodeIdV1 inode,
                                                                        std::optional<std::uint64_t> offset,
                                                                        std::optional<std::uint64_t> verifier,
                                                                        OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<std::optional<std::string>> get_extended_attribute(InodeIdV1 inode,
                                                                                         std::string name,
                                                                                         OptionalUser user) const = 0;
  // Adds the inode's attribute names to `names` (borrowed: await at once).
  [[nodiscard]] virtual ServiceResult<void> list_extended_attributes(InodeIdV1 inode, std::set<std::string>& names,
                                                                     OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<kelvane_common::network::raw::ArcAttachment> read_inode(
      InodeIdV1 inode, std::uint64_t offset, std::uint64_t length, bool leaderless, OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<void> checkout(InodeIdV1 inode, bool force, OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<void> checkin(InodeIdV1 inode, OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<std::uint32_t> checkin_all() const = 0;
  [[nodiscard]] virtual ServiceResult<CreateResult> conditional_create(InodeIdV1 parent, DirectoryEntryName name,
                                                                       InodeIdV1 new_inode,
                                                                       vfs::InodeAttributes attributes,
                                                                       OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<vfs::JournalNonce> conditional_write(InodeIdV1 inode, std::uint64_t offset,
                                                                           std::vector<std::byte> data,
                                                                           OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<NonceWithAttributes> conditional_unlink(InodeIdV1 parent,
                                                                              DirectoryEntryName name,
                                                                              InodeIdV1 inode,
                                                                              OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<vfs::JournalNonce> conditional_rename(InodeIdV1 old_parent,
                                                                            DirectoryEntryName old_name,
                                                                            InodeIdV1 new_parent,
                                                                            DirectoryEntryName new_name,
                                                                            OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<NonceWithAttributes> conditional_setattr(InodeIdV1 inode,
                                                                               ConditionalSetattrFields fields,
                                                                               OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<NonceWithAttributes> conditional_link(InodeIdV1 parent, DirectoryEntryName name,
                                                                            InodeIdV1 inode,
                                                                            OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<vfs::JournalNonce> conditional_setxattr(InodeIdV1 inode, std::string name,
                                                                              std::string value, std::uint32_t flags,
                                                                              OptionalUser user) const = 0;
  [[nodiscard]] virtual ServiceResult<vfs::JournalNonce> conditional_removexattr(InodeIdV1 inode, std::string name,
                                                                                 OptionalUser user) const = 0;
  // One journal nonce per batch, in batch order. `batches` is borrowed:
  // await at once. The data transactions' attachments are moved out.
  [[nodiscard]] virtual ServiceResult<std::vector<vfs::JournalNonce>> commit_unconditional(
      std::vector<UnconditionalTransactionBatch>& batches, std::uint64_t batch_num) const = 0;
  [[nodiscard]] virtual ServiceResult<void> set_immutable(InodeIdV1 inode) const = 0;
  [[nodiscard]] virtual ServiceResult<void> set_mutable(InodeIdV1 inode) const = 0;
  [[nodiscard]] virtual ServiceResult<std::vector<ImmutableSubtree>> list_immutable_subtrees() const = 0;
  [[nodiscard]] virtual ServiceResult<std::vector<EndpointPingResult>> ping_all_endpoints(
      std::uint32_t ping_count) const = 0;
  [[nodiscard]] virtual ServiceResult<vfs::JournalNonce> create_checkpoint(std::string checkpoint_name) const = 0;
};

class OwnedTamselServiceClient {
 public:
  // Moves `service` into a new allocation that the handle owns (any
  // implementation).
  template <typename S>
    requires std::is_base_of_v<TamselService, S>
  [[nodiscard]] static OwnedTamselServiceClient create(S service) {
    return OwnedTamselServiceClient(std::make_unique<S>(std::move(service)));
  }

  // Takes over an implementation; a null pointer is a broken invariant.
  explicit OwnedTamselServiceClient(std::unique_ptr<TamselService> service) : service_(std::move(service)) {
    KELVANE_ENSURE(service_ != nullptr, "OwnedTamselServiceClient needs a service");
  }
  OwnedTamselServiceClient(const OwnedTamselServiceClient& other) : OwnedTamselServiceClient(other.service_->clone_box()) {}
  OwnedTamselServiceClient& operator=(const OwnedTamselServiceClient& other) {
    if (this != &other) service_ = other.service_->clone_box();
    return *this;
  }
  OwnedTamselServiceClient(OwnedTamselServiceClient&&) noexcept = default;
  OwnedTamselServiceClient& operator=(OwnedTamselServiceClient&&) noexcept = default;

  [[nodiscard]] TamselService& get() const { return *service_; }
  TamselService* operator->() const { return service_.get(); }
  TamselService& operator*() const { return *service_; }

 private:
  std::unique_ptr<TamselService> service_;
};

}  // namespace tamsel_client::service
