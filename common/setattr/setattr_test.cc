#include "common/setattr/setattr.h"

#include <gtest/gtest.h>

namespace kelvane_common::setattr {
namespace {

using P = SetattrPermission;
using T = SetattrTimeChange;

struct Caller {
  std::uint32_t uid, gid;
};
// The file belongs to 1000:100.
constexpr Caller ROOT{0, 0};
constexpr Caller OWNER{1000, 100};
constexpr Caller OWNER_OTHER_GID{1000, 200};
constexpr Caller GROUP_MEMBER{2000, 100};
constexpr Caller OTHER{3000, 300};

SetattrChange size(std::uint64_t s) { return {.size = s}; }
SetattrChange mode(std::uint32_t m) { return {.mode = m}; }
SetattrChange times(T atime, T mtime) { return {.atime = atime, .mtime = mtime}; }

TEST(Setattr, PermissionTable) {
  struct Case {
    const char* what;
    std::uint32_t file_mode;
    std::uint32_t nlink;
    SetattrChange change;
    Caller caller;
    P want;
  } cases[] = {
      // Unlinked wins over everything, root included.
      {"unlinked, root", 0644, 0, size(0), ROOT, P::Unlinked},
      {"unlinked, other chmod", 0644, 0, mode(0777), OTHER, P::Unlinked},
      // Root may do anything on a linked inode, whatever the mode.
      {"root everything", 0000, 1,
       {.size = 0, .mode = 07777, .uid = 5, .gid = 5, .atime = T::Given, .mtime = T::Now}, ROOT, P::Allowed},
      // Given times: owner only.
      {"other mtime given", 0666, 1, times(T::Unchanged, T::Given), OTHER, P::NotPermitted},
      {"group atime given", 0666, 1, times(T::Given, T::Unchanged), GROUP_MEMBER, P::NotPermitted},
      {"owner mtime given, no write bit", 0444, 1, times(T::Unchanged, T::Given), OWNER, P::Allowed},
      // Times set to now: the write bit of the caller's class.
      {"other now, no other write", 0664, 1, times(T::Now, T::Now), OTHER, P::AccessDenied},
      {"other now, other write", 0646, 1, times(T::Now, T::Unchanged), OTHER, P::Allowed},
      {"group now, group write", 0664, 1, times(T::Unchanged, T::Now), GROUP_MEMBER, P::Allowed},
      {"group now, only other write", 0646, 1, times(T::Unchanged, T::Now), GROUP_MEMBER, P::AccessDenied},
      {"owner now, only group write", 0464, 1, times(T::Now, T::Unchanged), OWNER, P::AccessDenied},
      // Truncation: the owner needs its own write bit too.
      {"owner truncate 0444", 0444, 1, size(0), OWNER, P::AccessDenied},
      {"owner truncate 0644", 0644, 1, size(0), OWNER, P::Allowed},
      {"owner truncate after chmod +w", 0444, 1, {.size = 0, .mode = 0644}, OWNER, P::Allowed},
      {"owner truncate after chmod -w", 0644, 1, {.size = 0, .mode = 0444}, OWNER, P::AccessDenied},
      {"other truncate", 0666, 1, size(10), OTHER, P::Allowed},
      // Mode changes: owner or root only; a group member is refused.
      {"owner chmod", 0644, 1, mode(04755), OWNER, P::Allowed},
      {"group member chmod setuid", 0664, 1, mode(04775), GROUP_MEMBER, P::NotPermitted},
      {"group member chmod same mode", 0664, 1, mode(0664), GROUP_MEMBER, P::NotPermitted},
      {"other chmod", 0666, 1, mode(0777), OTHER, P::NotPermitted},
      // Ownership: an owner may only keep itself as owner and move to its own gid.
      {"owner chown to self and own gid", 0644, 1, {.uid = 1000, .gid = 100}, OWNER, P::Allowed},
      {"owner chgrp to own gid", 0644, 1, {.gid = 200}, OWNER_OTHER_GID, P::Allowed},
      {"owner chown self, file group not own gid", 0644, 1, {.uid = 1000}, OWNER_OTHER_GID, P::NotPermitted},
      {"owner gives file away", 0644, 1, {.uid = 2000}, OWNER, P::NotPermitted},
      {"owner chgrp to foreign gid", 0644, 1, {.gid = 300}, OWNER, P::NotPermitted},
      {"other chown to self", 0666, 1, {.uid = 3000, .gid = 300}, OTHER, P::NotPermitted},
      {"group member chgrp", 0666, 1, {.gid = 100}, GROUP_MEMBER, P::NotPermitted},
      // Ownership passes, then truncation needs the owner write bit of the new mode.
      {"owner chgrp and truncate 0404", 0404, 1, {.size = 0, .gid = 200}, OWNER_OTHER_GID, P::AccessDenied},
      {"owner chgrp and truncate 0604", 0604, 1, {.size = 0, .gid = 200}, OWNER_OTHER_GID, P::Allowed},
      // Nothing requested.
      {"other, empty change", 0000, 1, {}, OTHER, P::Allowed},
  };
  for (const auto& c : cases) {
    SetattrTarget target{.uid = 1000, .gid = 100, .mode = c.file_mode, .nlink = c.nlink};
    EXPECT_EQ(debug_text(validate_setattr_permissions(target, c.change, c.caller.uid, c.caller.gid)),
              debug_text(c.want))
        << c.what;
  }
}

TEST(Setattr, DebugTexts) {
  EXPECT_EQ(fmt::format("{} {:?}", P::AccessDenied, T::Now), "AccessDenied Now");
}

}  // namespace
}  // namespace kelvane_common::setattr
