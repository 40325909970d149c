/*
 * Reads the three inode attribute enums from their wire numbers and gives each value its variant
 * name as debug text. Reading never fails: an unknown type number becomes File, and the owner mode
 * and delegation policy read only 1 as their second value. Each debug_text switch has a case for
 * every enumerator and reaches broken_invariant only for a value that is none of them.
 */
#include "client/vfs/inode_type.h"

#include "common/error/broken_invariant.h"

namespace tamsel_client::vfs {

InodeType inode_type_from_wire(std::int64_t number) {
  // Socket is the highest enumerator, so numbers 0..6 are kept and anything else, such as 7 or -1,
  // reads as File; an enumerator added after Socket needs this bound moved.
  if (number < 0 || number > static_cast<std::int64_t>(InodeType::Socket)) return InodeType::File;
  // The number here lies in 0..6, so it names an existing enumerator.
  return static_cast<InodeType>(number);
}

// Only 1 means Server; 0, 2 and negative numbers all read as Normal.
OwnerMode owner_mode_from_wire(std::int64_t number) { return number == 1 ? OwnerMode::Server : OwnerMode::Normal; }

SubdirectoryDelegations subdirectory_delegations_from_wire(std::int64_t number) {
  return number == 1 ? SubdirectoryDelegations::Prohibited : SubdirectoryDelegations::Allowed;
}

std::string debug_text(InodeType value) {
  switch (value) {
    case InodeType::File: return "File";
    case InodeType::Directory: return "Directory";
    case InodeType::Symlink: return "Symlink";
    case InodeType::BlockDevice: return "BlockDevice";
    case InodeType::CharacterDevice: return "CharacterDevice";
    case InodeType::Fifo: return "Fifo";
    case InodeType::Socket: return "Socket";
  }
  // Reached only when the value holds a number none of the cases name, e.g. a byte cast straight
  // into the enum.
  kelvane_common::error::broken_invariant("InodeType {} out of range", static_cast<int>(value));
}

std::string debug_text(OwnerMode value) {
  switch (value) {
    case OwnerMode::Normal: return "Normal";
    case OwnerMode::Server: return "Server";
  }
  kelvane_common::error::broken_invariant("OwnerMode {} out of range", static_cast<int>(value));
}

std::string debug_text(SubdirectoryDelegations value) {
  switch (value) {
    case SubdirectoryDelegations::Allowed: return "Allowed";
    case SubdirectoryDelegations::Prohibited: return "Prohibited";
  }
  kelvane_common::error::broken_invariant("SubdirectoryDelegations {} out of range", static_cast<int>(value));
}

}  // namespace tamsel_client::vfs
