/*
 * Builds, converts and describes one FileSystemTransaction, whose state is the request nonce, at
 * most one command, one attribute change per inode in an ordered map, and the set of inodes whose
 * carried size is authoritative. set_command and the add_attributes pair fill that state while the
 * operation runs. into_wire reads it to build the single wire UnconditionalCommand, and format
 * reads it for log text. The attribute map is keyed and walked by inode id, so both outputs list
 * inodes in ascending id order whatever order they were added in.
 */
#include "client/fs_transaction/transaction.h"

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

void FileSystemTransaction::set_command(FileSystemCommand command) {
  // The check runs before the assignment, so a rejected second command leaves the first one in
  // place.
  KELVANE_ENSURE(!command_.has_value(), "Command can only be set once per metadata transaction");
  command_ = std::move(command);
}

void FileSystemTransaction::add_attributes(InodeMetadataRef ref, vfs::InodeAttributes attributes) {
  // The key is read into a local first because `ref` is moved inside the same call, and the order
  // in which arguments are evaluated is unspecified.
  const InodeIdV1 inode = ref.key();
  // Assigning over an earlier pair gives its reference back.
  set_attributes_.insert_or_assign(inode, AttributeChange{std::move(ref), std::move(attributes)});
}

void FileSystemTransaction::add_attributes_with_authoritative_size(InodeMetadataRef ref,
                                                                   vfs::InodeAttributes attributes) {
  // Recorded in a set, so repeating it is harmless. The mark stays even if a later plain
  // add_attributes replaces this inode's pair.
  authoritative_size_inodes_.insert(ref.key());
  add_attributes(std::move(ref), std::move(attributes));
}

kelvane_common::Result<wire::UnconditionalCommand, err::FileError> FileSystemTransaction::into_wire() const {
  wire::UnconditionalCommand out;
  if (command_) {
    auto converted = command_->into_wire();
    // A failed command conversion returns at once, and no set-attribute entries are built.
    if (!converted) return kelvane_common::fail(std::move(converted).error());
    // Each variant alternative goes to its own wire field. The last branch takes whatever
    // alternative is left and stores it as remove_extended_attribute.
    std::visit(
        [&](auto&& message) {
          using T = std::decay_t<decltype(message)>;
          if constexpr (std::is_same_v<T, wire::LinkInode>) {
            *out.mutable_link_inode() = std::move(message);
          } else if constexpr (std::is_same_v<T, wire::UnlinkInode>) {
            *out.mutable_unlink_inode() = std::move(message);
          } else if constexpr (std::is_same_v<T, wire::RenameInode>) {
            *out.mutable_rename_inode() = std::move(message);
          } else if constexpr (std::is_same_v<T, wire::SetExtendedAttribute>) {
            *out.mutable_set_extended_attribute() = std::move(message);
          } else {
            *out.mutable_remove_extended_attribute() = std::move(message);
          }
        },
        std::move(*converted));
  }
  for (const auto& [inode, change] : set_attributes_) {
    // Copied because the method is const: only the outgoing message gets the live size, and the
    // stored change keeps its own size.
    vfs::InodeAttributes attributes = change.attributes;
    const bool authoritative = authoritative_size_inodes_.contains(inode);
    if (!authoritative) {
      // Reads the cache entry through the held reference. For example, a carried size of 4096 with
      // 8192 cached after a later write sends 8192 and logs one warning.
      const std::uint64_t live_size = change.ref.read()->attributes.size;
      if (live_size != attributes.size) {
        KELVANE_LOG_WARN(detail::OPERATIONS_TARGET,
                         "into_wire: inode={}, nonce={}, overriding stale size {} with live size {}", inode.to_string(),
                         nonce_.debug_text(), attributes.size, live_size);
        attributes.size = live_size;
      }
    }
    KELVANE_LOG_DEBUG(detail::OPERATIONS_TARGET,
                      "into_wire: inode={}, attrs_size={}, nlink={}, nonce={}, has_command={}, size_authoritative={}",
                      inode.to_string(), attributes.size, attributes.nlink, nonce_.debug_text(), command_.has_value(),
                      authoritative);
    // One set_attributes entry per map entry, in ascending inode order, carrying the location
    // derived from the inode id.
    auto* set = out.add_set_attributes();
    *set->mutable_inode_location() = detail::location_of(inode);
    *set->mutable_attributes() = std::move(attributes).to_wire();
  }
  return out;
}

std::string FileSystemTransaction::format() const {
  // Map order gives ascending ids, e.g. inodes 31 then 2 added print as [InodeId(0x2),
  // InodeId(0x1f)].
  const std::string inodes = kelvane_common::debug::list(
      set_attributes_, [](const auto& entry) { return entry.first.to_string(); });
  // A transaction without a command still lists its attribute inodes, e.g. "Transaction(Empty,
  // set_attr=[])".
  if (!command_) return fmt::format("Transaction(Empty, set_attr={})", inodes);
  return std::visit(
      [&](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, unlink::UnlinkInode>) {
          return fmt::format("Transaction(Unlink({}/{} [{}]), set_attr={})", p.parent_inode_id.to_string(),
                             p.name.debug_text(), p.inode_id.to_string(), inodes);
        } else if constexpr (std::is_same_v<T, rename::RenameEntry>) {
          return fmt::format("Transaction(Rename({}/{} -> {}/{}), set_attr={})", p.old_parent_id.to_string(),
                             p.old_name.debug_text(), p.new_parent_id.to_string(), p.new_name.debug_text(), inodes);
        } else if constexpr (std::is_same_v<T, link::LinkOperation>) {
          return fmt::format("Transaction(Link({} -> {}/{}), set_attr={})", p.target_inode_id.to_string(),
                             p.parent_id.to_string(), p.name.debug_text(), inodes);
        } else if constexpr (std::is_same_v<T, write::WriteFileData>) {
          return fmt::format("Transaction(Write({}, length={}), set_attr={})", p.inode_id.to_string(), p.data_len,
                             inodes);
        } else {
          // The remaining alternative prints its name as a byte list, so "ab" shows as [97, 98].
          return fmt::format("Transaction(SetExtendedAttribute({}, name={}), set_attr={})", p.inode_id.to_string(),
                             kelvane_common::debug::byte_list(p.name), inodes);
        }
      },
      command_->payload());
}

}  // namespace tamsel_client::operations
