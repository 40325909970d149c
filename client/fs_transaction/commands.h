// FileSystemCommand: the one namespace or data change a queued file-system
// transaction carries, with its five payloads.
//
// Every command answers four questions:
//   - add_transaction_effects: which inodes and entries it touches (the
//     scheduler orders and merges transactions by these);
//   - mark_cache_clean: what becomes clean in the caches once the server
//     acknowledged it;
//   - add_extended_attributes: the attribute it sets (SetExtendedAttribute
//     only), for merging queued changes of one file;
//   - into_wire: its form in a commit's UnconditionalCommand.
// `Write` stands for data in the queue; the executor turns it into data
// commands of its own, so converting or marking a Write is a broken
// invariant.
//
// mark_cache_clean is a template over the cache handle: it needs the handle's
// `extended_attribute_cache` engine, its `dirent_cache` (an object or a
// pointer with `mark_clean(nonce, directory, name)`) and `remove_inode(id)`.
//
// These types sit below the operations that build them and above the
// caches they mark clean, so that the scheduler, the executor and the service
// can use them without reaching into the facade; they keep the operations
// namespace by which the whole client knows them.
//
// Thread safety: plain values; mark_cache_clean takes one cache lock at a
// time and releases it before the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "client/cache/inode_partition.h"
#include "client/cache/values.h"
#include "client/err/file_error.h"
#include "client/vfs/inode_type.h"
#include "client/vfs/nonce.h"
#include "common/bytes/shared_bytes.h"
#include "common/error/broken_invariant.h"
#include "common/proto/file_protocol.pb.h"
#include "common/result.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations {

namespace wire = kelvane_common::proto::file_protocol;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;

// What a command touches.
class TransactionEffect {
 public:
  enum class Kind : std::uint8_t { StrongInode, WeakInode, StrongEntry };

  [[nodiscard]] static TransactionEffect strong_inode(InodeIdV1 inode) { return {Kind::StrongInode, inode, {}}; }
  [[nodiscard]] static TransactionEffect weak_inode(InodeIdV1 inode) { return {Kind::WeakInode, inode, {}}; }
  [[nodiscard]] static TransactionEffect strong_entry(InodeIdV1 directory, DirectoryEntryName name) {
    return {Kind::StrongEntry, directory, std::move(name)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The inode, or the directory of a StrongEntry.
  [[nodiscard]] InodeIdV1 inode_id() const { return inode_id_; }
  // The entry's name; empty for the inode effects.
  [[nodiscard]] const DirectoryEntryName& name() const { return name_; }

  // `StrongInode(InodeId(0x2))`, `StrongEntry((InodeId(0x1), DirectoryEntryName("a")))`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const TransactionEffect&, const TransactionEffect&) = default;

 private:
  TransactionEffect(Kind kind, InodeIdV1 inode_id, DirectoryEntryName name)
      : kind_(kind), inode_id_(inode_id), name_(std::move(name)) {}

  Kind kind_;
  InodeIdV1 inode_id_;
  DirectoryEntryName name_;
};

}  // namespace tamsel_client::operations

template <>
struct std::hash<tamsel_client::operations::TransactionEffect> {
  std::size_t operator()(const tamsel_client::operations::TransactionEffect& effect) const noexcept {
    std::size_t seed = std::hash<kelvane_common::types::InodeIdV1>{}(effect.inode_id());
    seed ^= static_cast<std::size_t>(effect.kind()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= std::hash<std::string_view>{}(effect.name().bytes()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

namespace tamsel_client::operations {

using TransactionEffects = std::unordered_set<TransactionEffect>;
// Attribute name bytes to (inode type, value; none for a removal).
using ExtendedAttributes =
    std::unordered_map<std::string, std::pair<vfs::InodeType, std::optional<kelvane_common::bytes::SharedBytes>>>;

namespace detail {

inline constexpr const char* OPERATIONS_TARGET = "tamsel_client::operations";

// The directory-entry cache of a cache handle, whether held by value or by pointer.
template <typename D>
decltype(auto) deref(const D& handle) {
  if constexpr (requires { *handle; }) {
    return *handle;
  } else {
    return (handle);
  }
}

inline wire::InodeLocation location_of(InodeIdV1 inode) {
  wire::InodeLocation location;
  location.set_inode_id(inode.value());
  location.set_inode_location(0);
  return location;
}

}  // namespace detail

namespace unlink {

struct UnlinkInode {
  InodeIdV1 inode_id;
  vfs::InodeType inode_type = vfs::InodeType::File;
  InodeIdV1 parent_inode_id;
  DirectoryEntryName name;
  bool is_last_link = false;

  void add_transaction_effects(TransactionEffects& effects) const;
  template <typename Cache>
  void mark_cache_clean(const Cache& cache, vfs::RequestNonce nonce, vfs::JournalNonce /*journal*/) const {
    detail::deref(cache.dirent_cache).mark_clean(nonce, parent_inode_id, name);
    if (is_last_link) cache.remove_inode(inode_id);
  }
  void add_extended_attributes(ExtendedAttributes& /*attributes*/) const {}
  [[nodiscard]] kelvane_common::Result<wire::UnlinkInode, err::FileError> into_wire() const;

  // `UnlinkInode { inode_id: .., inode_type: File, parent_inode_id: .., name: .., is_last_link: true }`
  [[nodiscard]] std::string debug_text() const;
};

}  // namespace unlink

namespace rename {

struct ClobberedInodeDetails {
  InodeIdV1 inode_id;
  vfs::InodeType inode_type = vfs::InodeType::File;
  bool is_final_link = false;

  [[nodiscard]] std::string debug_text() const;
};

struct RenameEntry {
  InodeIdV1 child_inode_id;
  vfs::InodeType child_inode_type = vfs::InodeType::File;
  InodeIdV1 old_parent_id;
  DirectoryEntryName old_name;
  InodeIdV1 new_parent_id;
  DirectoryEntryName new_name;
  std::optional<ClobberedInodeDetails> clobbered;

  void add_transaction_effects(TransactionEffects& effects) const;
  template <typename Cache>
  void mark_cache_clean(const Cache& cache, vfs::RequestNonce nonce, vfs::JournalNonce /*journal*/) const {
    const auto& dirents = detail::deref(cache.dirent_cache);
    dirents.mark_clean(nonce, old_parent_id, old_name);
    dirents.mark_clean(nonce, new_parent_id, new_name);
    if (clobbered && clobbered->is_final_link) cache.remove_inode(clobbered->inode_id);
  }
  void add_extended_attributes(ExtendedAttributes& /*attributes*/) const {}
  // A clobbered inode that is the moving inode itself is a broken invariant.
  [[nodiscard]] kelvane_common::Result<wire::RenameInode, err::FileError> into_wire() const;

  [[nodiscard]] std::string debug_text() const;
};

}  // namespace rename

namespace link {

struct LinkOperation {
  InodeIdV1 parent_id;
  DirectoryEntryName name;
  InodeIdV1 target_inode_id;
  bool is_create = false;
  vfs::InodeType inode_type = vfs::InodeType::File;

  void add_transaction_effects(TransactionEffects& effects) const;
  template <typename Cache>
  void mark_cache_clean(const Cache& cache, vfs::RequestNonce nonce, vfs::JournalNonce /*journal*/) const {
    detail::deref(cache.dirent_cache).mark_clean(nonce, parent_id, name);
  }
  void add_extended_attributes(ExtendedAttributes& /*attributes*/) const {}
  [[nodiscard]] kelvane_common::Result<wire::LinkInode, err::FileError> into_wire() const;

  [[nodiscard]] std::string debug_text() const;
};

}  // namespace link

namespace write {

struct WriteFileData {
  InodeIdV1 inode_id;
  std::uint64_t data_len = 0;

  void add_transaction_effects(TransactionEffects& effects) const;
  // Writes leave the queue as data commands before any commit marks them.
  template <typename Cache>
  void mark_cache_clean(const Cache& /*cache*/, vfs::RequestNonce /*nonce*/, vfs::JournalNonce /*journal*/) const {
    kelvane_common::error::broken_invariant("mark_cache_clean not implemented for WriteFileData");
  }
  void add_extended_attributes(ExtendedAttributes& /*attributes*/) const {}
  // Always a broken invariant: writes travel as data commands.
  [[nodiscard]] kelvane_common::Result<std::monostate, err::FileError> into_wire() const;

  [[nodiscard]] std::string debug_text() const;
};

}  // namespace write

namespace setxattr {

using ExtendedAttributeWire = std::variant<wire::SetExtendedAttribute, wire::RemoveExtendedAttribute>;

struct SetExtendedAttribute {
  InodeIdV1 inode_id;
  vfs::InodeType inode_type = vfs::InodeType::File;
  std::string name;                                         // bytes
  std::optional<kelvane_common::bytes::SharedBytes> value;  // none: the attribute is removed

  void add_transaction_effects(TransactionEffects& effects) const;
  template <typename Cache>
  void mark_cache_clean(const Cache& cache, vfs::RequestNonce nonce, vfs::JournalNonce /*journal*/) const {
    auto ref = cache.extended_attribute_cache.get(
        cache::InodePartition<cache::ExtendedAttributeName>{inode_id, cache::ExtendedAttributeName(name)});
    if (!ref) return;
    auto entry = ref->write();
    if (entry->status.is_dirty() && nonce >= entry->status.get_dirty_nonce()) {
      entry->status = cache::CacheStatus::clean();
    }
  }
  void add_extended_attributes(ExtendedAttributes& attributes) const {
    attributes.insert_or_assign(name, std::pair{inode_type, value});
  }
  // SetExtendedAttribute with a value, RemoveExtendedAttribute without.
  [[nodiscard]] kelvane_common::Result<ExtendedAttributeWire, err::FileError> into_wire() const;

  [[nodiscard]] std::string debug_text() const;
};

}  // namespace setxattr

// The wire form of a command: one choice of UnconditionalCommand's `command`.
using WireCommand = std::variant<wire::LinkInode, wire::UnlinkInode, wire::RenameInode, wire::SetExtendedAttribute,
                                 wire::RemoveExtendedAttribute>;

class FileSystemCommand {
 public:
  // Declaration order is that of the command's debug names.
  using Payload = std::variant<unlink::UnlinkInode, rename::RenameEntry, link::LinkOperation, write::WriteFileData,
                               setxattr::SetExtendedAttribute>;

  template <typename T>
    requires std::is_constructible_v<Payload, T&&>
  FileSystemCommand(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&payload_);
  }

  void add_transaction_effects(TransactionEffects& effects) const {
    std::visit([&](const auto& p) { p.add_transaction_effects(effects); }, payload_);
  }
  template <typename Cache>
  void mark_cache_clean(const Cache& cache, vfs::RequestNonce nonce, vfs::JournalNonce journal) const {
    std::visit([&](const auto& p) { p.mark_cache_clean(cache, nonce, journal); }, payload_);
  }
  void add_extended_attributes(ExtendedAttributes& attributes) const {
    std::visit([&](const auto& p) { p.add_extended_attributes(attributes); }, payload_);
  }
  [[nodiscard]] kelvane_common::Result<WireCommand, err::FileError> into_wire() const;

  // `Unlink(UnlinkInode { .. })`
  [[nodiscard]] std::string debug_text() const;

 private:
  Payload payload_;
};

}  // namespace tamsel_client::operations
