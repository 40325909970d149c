// The small enumerations of inode attributes: the kind of an inode, who owns
// it, and whether delegations may be taken below a directory.
//
// Each has a number on the wire. Reading a number the server should not send
// never fails: an unknown inode type reads as File, an owner mode other than
// 1 as Normal, a delegation policy other than 1 as Allowed.
//
// Debug texts (and InodeType's display text) are the variant names.
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/types/value_text.h"

namespace tamsel_client::vfs {

enum class InodeType : std::uint8_t {
  File = 0,
  Directory = 1,
  Symlink = 2,
  BlockDevice = 3,
  CharacterDevice = 4,
  Fifo = 5,
  Socket = 6,
};

// Whether the server owns the inode; the delegation walk up a path stops at
// a Server inode.
enum class OwnerMode : std::uint8_t {
  Normal = 0,
  Server = 1,
};

// Whether delegations may be taken below this directory.
enum class SubdirectoryDelegations : std::uint8_t {
  Allowed = 0,
  Prohibited = 1,
};

[[nodiscard]] InodeType inode_type_from_wire(std::int64_t number);
[[nodiscard]] OwnerMode owner_mode_from_wire(std::int64_t number);
[[nodiscard]] SubdirectoryDelegations subdirectory_delegations_from_wire(std::int64_t number);

[[nodiscard]] constexpr std::uint8_t to_wire(InodeType value) { return static_cast<std::uint8_t>(value); }
[[nodiscard]] constexpr std::uint8_t to_wire(OwnerMode value) { return static_cast<std::uint8_t>(value); }
[[nodiscard]] constexpr std::uint8_t to_wire(SubdirectoryDelegations value) {
  return static_cast<std::uint8_t>(value);
}

// Variant names, e.g. "CharacterDevice", "Server", "Prohibited".
[[nodiscard]] std::string debug_text(InodeType value);
[[nodiscard]] std::string debug_text(OwnerMode value);
[[nodiscard]] std::string debug_text(SubdirectoryDelegations value);

}  // namespace tamsel_client::vfs
