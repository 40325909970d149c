// The permission check of an attribute change (chmod, chown, truncate,
// utimes), as the file-system operations run it before they apply one.
//
// The rules, first match wins:
//   1. an unlinked inode (link count 0)                         -> Unlinked
//   2. setting a given time, caller neither root nor owner      -> NotPermitted
//   3. changing the mode, caller neither root nor owner         -> NotPermitted
//   4. changing uid or gid, caller not root: the caller must own the file, stay
//      its owner, and the new group must be the caller's gid    -> else NotPermitted
//   5. root                                                     -> Allowed
//   6. no size change and no time set to now                    -> Allowed
//   7. otherwise the write bit of the caller's class in the new mode
//      (owner, else group, else other): set -> Allowed, clear   -> AccessDenied
// Only the owner (or root) may change the mode: sharing the file's group is
// not enough, or a group member could set the set-user-ID bit on the owner's
// file.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/types/value_text.h"

namespace kelvane_common::setattr {

// What the check reads of the inode, as it was before the change.
struct SetattrTarget {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // permission bits: 0200 owner, 0020 group, 0002 other write
  std::uint32_t nlink = 0;
};

enum class SetattrTimeChange : std::uint8_t {
  Unchanged = 0,
  Now = 1,    // set to the current time
  Given = 2,  // set to a time the caller supplies
};

struct SetattrChange {
  std::optional<std::uint64_t> size = std::nullopt;
  std::optional<std::uint32_t> mode = std::nullopt;
  std::optional<std::uint32_t> uid = std::nullopt;
  std::optional<std::uint32_t> gid = std::nullopt;
  SetattrTimeChange atime = SetattrTimeChange::Unchanged;
  SetattrTimeChange mtime = SetattrTimeChange::Unchanged;
};

enum class SetattrPermission : std::uint8_t {
  Unlinked = 0,
  NotPermitted = 1,
  AccessDenied = 2,
  Allowed = 3,
};

[[nodiscard]] SetattrPermission validate_setattr_permissions(const SetattrTarget& target, const SetattrChange& change,
                                                             std::uint32_t caller_uid, std::uint32_t caller_gid);

// "Unchanged", "Now", "Given"
[[nodiscard]] std::string debug_text(SetattrTimeChange change);
// "Unlinked", "NotPermitted", "AccessDenied", "Allowed"
[[nodiscard]] std::string debug_text(SetattrPermission permission);

}  // namespace kelvane_common::setattr
