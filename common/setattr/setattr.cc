/*
 * Walks the permission rules in a fixed order and returns the first verdict that applies, judging
 * the write bit against the inode as it would be after the change.
 */
#include "common/setattr/setattr.h"

namespace kelvane_common::setattr {
namespace {

constexpr std::uint32_t ROOT = 0;
constexpr std::uint32_t OWNER_WRITE = 0200;
constexpr std::uint32_t GROUP_WRITE = 0020;
constexpr std::uint32_t OTHER_WRITE = 0002;

}  // namespace

SetattrPermission validate_setattr_permissions(const SetattrTarget& target, const SetattrChange& change,
                                               std::uint32_t caller_uid, std::uint32_t caller_gid) {
  // Unrequested fields keep the inode's current values; e.g. truncating a 0444 file while setting
  // mode 0644 is judged against 0644.
  const std::uint32_t new_uid = change.uid.value_or(target.uid);
  const std::uint32_t new_gid = change.gid.value_or(target.gid);
  const std::uint32_t new_mode = change.mode.value_or(target.mode);
  const bool privileged = caller_uid == ROOT;
  const bool owner = caller_uid == target.uid;

  if (target.nlink == 0) return SetattrPermission::Unlinked;

  const bool sets_given_time =
      change.atime == SetattrTimeChange::Given || change.mtime == SetattrTimeChange::Given;
  if (sets_given_time && !privileged && !owner) return SetattrPermission::NotPermitted;

  if (change.mode && !privileged && !owner) return SetattrPermission::NotPermitted;

  if ((change.uid || change.gid) && !privileged) {
    // E.g. owner 1000 with gid 200 on a file in group 100: setting gid 200 passes, but setting
    // only uid 1000 leaves new_gid at 100, which is not 200.
    if (!owner || caller_uid != new_uid || caller_gid != new_gid) return SetattrPermission::NotPermitted;
  }

  if (privileged) return SetattrPermission::Allowed;

  const bool sets_time_now = change.atime == SetattrTimeChange::Now || change.mtime == SetattrTimeChange::Now;
  // Mode, ownership and given-time requests were settled above; only truncation and set-to-now
  // still need the write bit.
  if (!change.size && !sets_time_now) return SetattrPermission::Allowed;

  // Truncation and set-to-now need write permission, the owner's included.
  std::uint32_t write_bit = OTHER_WRITE;
  // Owner is tested first: the owner of a 0464 file is checked against 0200 and denied although
  // the group bit is set.
  if (caller_uid == new_uid) {
    write_bit = OWNER_WRITE;
  } else if (caller_gid == new_gid) {
    write_bit = GROUP_WRITE;
  }
  return (new_mode & write_bit) != 0 ? SetattrPermission::Allowed : SetattrPermission::AccessDenied;
}

std::string debug_text(SetattrTimeChange change) {
  switch (change) {
    case SetattrTimeChange::Unchanged: return "Unchanged";
    case SetattrTimeChange::Now: return "Now";
    case SetattrTimeChange::Given: return "Given";
  }
  // Reached only for a value outside the named enumerators, such as one cast from a raw byte.
  return fmt::format("SetattrTimeChange({})", static_cast<int>(change));
}

std::string debug_text(SetattrPermission permission) {
  switch (permission) {
    case SetattrPermission::Unlinked: return "Unlinked";
    case SetattrPermission::NotPermitted: return "NotPermitted";
    case SetattrPermission::AccessDenied: return "AccessDenied";
    case SetattrPermission::Allowed: return "Allowed";
  }
  return fmt::format("SetattrPermission({})", static_cast<int>(permission));
}

}  // namespace kelvane_common::setattr
