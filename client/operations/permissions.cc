/*
 * Decides from an inode's owner, group and mode bits alone whether a user may do what an access
 * mask asks. The anonymous granted() applies root's rule or tests one class of bits, the public
 * check wraps it with the empty-mask and no-user pass and a warning on refusal, and
 * check_access_mode_bits narrows the mask first.
 */
#include "client/operations/permissions.h"

#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {

constexpr std::uint32_t ANY_EXECUTE_BIT = 0111;
constexpr std::uint16_t CLASS_BITS = 07;

bool granted(std::uint16_t mask, const vfs::InodeAttributes& attributes,
             const kelvane_common::types::UnixUserV1& user) {
  // Root skips the class bits; only an execute request needs some execute bit in the mode.
  if (user.uid == 0) {
    if ((mask & ACCESS_EXECUTE) == 0) return true;
    return (attributes.mode & ANY_EXECUTE_BIT) != 0;
  }
  // The other bits sit in the low three; the shifts bring the owner or group bits there. Example:
  // mode 0644, uid 5 asking 6 gets 0644 & 6 = 4, refused.
  std::uint32_t class_bits = attributes.mode;
  if (user.uid == attributes.uid) {
    class_bits = attributes.mode >> 6;
  } else if (user.gid == attributes.gid) {
    class_bits = attributes.mode >> 3;
  }
  // Every requested bit: a class that may only read must not pass a request
  // to read and write.
  const std::uint32_t requested = mask & CLASS_BITS;
  return (class_bits & requested) == requested;
}

}  // namespace

kelvane_common::Result<void, err::FileError> evaluate_permissions_without_delegations(
    std::uint16_t mask, const vfs::InodeAttributes& attributes,
    const std::optional<kelvane_common::types::UnixUserV1>& user) {
  if (mask == 0 || !user) return {};
  if (granted(mask, attributes, *user)) return {};
  KELVANE_LOG_WARN(ACCESS_LOG_TARGET,
                   "Permission denied: inode={:?}, uid={}, gid={}, file_mode={:o}, file_uid={}, file_gid={}, "
                   "mask={:o}",
                   attributes.inode_id, user->uid, user->gid, attributes.mode, attributes.uid, attributes.gid, mask);
  return kelvane_common::fail(err::FileError(err::FileError::Kind::InsufficientPermissions));
}

kelvane_common::Result<void, err::FileError> check_access_mode_bits(
    std::uint32_t mask, const vfs::InodeAttributes& attributes,
    const std::optional<kelvane_common::types::UnixUserV1>& user) {
  // Bits 16 and up are dropped, so 0x10004 is judged as 4.
  return evaluate_permissions_without_delegations(static_cast<std::uint16_t>(mask & 0xFFFF), attributes, user);
}

}  // namespace tamsel_client::operations
