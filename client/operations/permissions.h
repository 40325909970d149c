// The mode-bit rule: may a Unix user do what an access mask asks on an
// inode, judged by the inode's owner, group and mode bits alone?
//
// The rule, in order:
//   1. A mask of 0, or no user (an operation run without a caller identity):
//      granted.
//   2. uid 0 (root): a mask with the execute bit (1) is granted only when the
//      mode has at least one execute bit (0o111); any other mask is granted.
//      Directories follow the same rule (search is execute).
//   3. Everyone else gets one class of bits: the owner bits when the uid is
//      the inode's uid, else the group bits when the (primary) gid is the
//      inode's gid, else the other bits. Only that class counts, even where
//      another class would grant more.
//   4. Granted when the class holds every requested bit of read (4), write
//      (2) and execute (1); mask bits above those three are ignored.
// Uids and gids are compared at their full 32 bits: a user is never mistaken
// for the owner, or for root, because the low 16 bits of two ids agree.
//
// A refusal logs at warn level (target "tamsel_client::operations::access")
// and is InsufficientPermissions.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "client/err/file_error.h"
#include "client/vfs/inode_attributes.h"
#include "common/result.h"
#include "common/types/unix_user.h"

namespace tamsel_client::operations {

inline constexpr const char* ACCESS_LOG_TARGET = "tamsel_client::operations::access";

// The mask bits the rule reads.
inline constexpr std::uint16_t ACCESS_READ = 4;
inline constexpr std::uint16_t ACCESS_WRITE = 2;
inline constexpr std::uint16_t ACCESS_EXECUTE = 1;

// The rule above for one inode's attributes.
[[nodiscard]] kelvane_common::Result<void, err::FileError> evaluate_permissions_without_delegations(
    std::uint16_t mask, const vfs::InodeAttributes& attributes,
    const std::optional<kelvane_common::types::UnixUserV1>& user);

// The mode-bit decision of `checkAccess`: its 32-bit mask cut to the low 16
// bits, then the rule above. The write bit is judged by the mode bits only;
// whether a delegation would allow a change plays no part.
[[nodiscard]] kelvane_common::Result<void, err::FileError> check_access_mode_bits(
    std::uint32_t mask, const vfs::InodeAttributes& attributes,
    const std::optional<kelvane_common::types::UnixUserV1>& user);

}  // namespace tamsel_client::operations
