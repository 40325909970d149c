/*
 * Converts inode metadata between the protocol message and InodeAttributes, and keeps the link
 * count, back-pointers and ctime in step as links are added or removed. It also renders the whole
 * record as debug text and builds the attributes of a newly created inode. Each converter has a
 * copying form that duplicates its source and hands it to the moving form, so all field mapping
 * lives in one function per direction. The link methods check every refusal before they change
 * anything, so a failed call leaves the value as it was.
 */
#include "client/vfs/inode_attributes.h"

#include <algorithm>

#include "common/debug/debug_text.h"
#include "common/log/log.h"

namespace tamsel_client::vfs {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;

constexpr std::string_view TARGET = "tamsel_client::vfs";
// Size given to a new directory by to_attributes.
constexpr std::uint64_t DIRECTORY_SIZE = 4096;

}  // namespace

std::string InodeBackpointer::debug_text() const {
  return kelvane_common::debug::Record("InodeBackpointer")
      .field("parent_inode_id", parent_inode_id.debug_text())
      .field("entry_name", kelvane_common::debug::quoted(entry_name))
      .finish();
}

InodeAttributes InodeAttributes::from_wire(const wire::InodeAttributes& attributes) {
  return from_wire(wire::InodeAttributes(attributes));
}

// Moves strings out of `w` instead of copying them (link target, back-pointer names, xattr names
// and values), which leaves those strings of `w` moved-from.
InodeAttributes InodeAttributes::from_wire(wire::InodeAttributes&& w) {
  InodeAttributes a;
  a.inode_id = InodeIdV1(w.inode_id());
  a.inode_type = inode_type_from_wire(w.inode_type());
  a.size = w.size();
  a.uid = w.uid();
  a.gid = w.gid();
  a.mode = w.mode();
  // rdev is taken only when present, so an rdev of 0 and no rdev stay distinct after a round trip.
  if (w.has_rdev()) a.rdev = w.rdev();
  a.nlink = w.nlink();
  a.ctime = Timestamp::from_parts(w.ctime(), w.ctime_nanos());
  a.atime = Timestamp::from_parts(w.atime(), w.atime_nanos());
  a.mtime = Timestamp::from_parts(w.mtime(), w.mtime_nanos());
  a.btime = Timestamp::from_parts(w.btime(), w.btime_nanos());
  if (w.has_link_target()) a.symlink_target = std::move(*w.mutable_link_target());
  a.backpointers.reserve(static_cast<std::size_t>(w.backpointers_size()));
  for (auto& b : *w.mutable_backpointers()) {
    // Back-pointers keep the order of the wire list.
    a.backpointers.push_back(InodeBackpointer{InodeIdV1(b.parent_id()), std::move(*b.mutable_name())});
  }
  a.inlined_xattrs.reserve(static_cast<std::size_t>(w.inlined_xattrs_size()));
  for (auto& x : *w.mutable_inlined_xattrs()) {
    // An xattr whose value field is unset reads as nullopt, which differs from an empty value.
    InlinedXattr xattr{std::move(*x.mutable_name()), std::nullopt};
    if (x.has_value()) xattr.value = std::move(*x.mutable_value());
    a.inlined_xattrs.push_back(std::move(xattr));
  }
  a.owner_mode = owner_mode_from_wire(w.owner_mode());
  a.subdirectory_delegations = subdirectory_delegations_from_wire(w.subdirectory_delegations());
  return a;
}

// Copies *this and converts the copy, so the caller's strings are left untouched.
wire::InodeAttributes InodeAttributes::to_wire() const& { return InodeAttributes(*this).to_wire(); }

// Moves the strings out of *this; after the call, its target, back-pointer names and xattr
// contents are moved-from.
wire::InodeAttributes InodeAttributes::to_wire() && {
  wire::InodeAttributes w;
  w.set_inode_id(inode_id.value());
  w.set_inode_type(static_cast<wire::InodeType>(vfs::to_wire(inode_type)));
  w.set_size(size);
  w.set_uid(uid);
  w.set_gid(gid);
  w.set_mode(mode);
  // rdev and the link target are written only when present, mirroring has_rdev and has_link_target
  // on the reading side.
  if (rdev) w.set_rdev(*rdev);
  w.set_nlink(nlink);
  w.set_ctime(ctime.seconds());
  w.set_ctime_nanos(ctime.nanos());
  w.set_atime(atime.seconds());
  w.set_atime_nanos(atime.nanos());
  w.set_mtime(mtime.seconds());
  w.set_mtime_nanos(mtime.nanos());
  w.set_btime(btime.seconds());
  w.set_btime_nanos(btime.nanos());
  if (symlink_target) w.set_link_target(std::move(*symlink_target));
  w.mutable_backpointers()->Reserve(static_cast<int>(backpointers.size()));
  for (auto& b : backpointers) {
    auto* out = w.add_backpointers();
    out->set_parent_id(b.parent_inode_id.value());
    out->set_name(std::move(b.entry_name));
  }
  w.mutable_inlined_xattrs()->Reserve(static_cast<int>(inlined_xattrs.size()));
  for (auto& x : inlined_xattrs) {
    auto* out = w.add_inlined_xattrs();
    out->set_name(std::move(x.name));
    if (x.value) out->set_value(std::move(*x.value));
  }
  w.set_semantics(wire::ExclusivelyOwned);
  w.set_owner_mode(static_cast<wire::OwnerMode>(vfs::to_wire(owner_mode)));
  w.set_subdirectory_delegations(static_cast<wire::SubdirectoryDelegations>(vfs::to_wire(subdirectory_delegations)));
  return w;
}

kelvane_common::Result<void, err::FileError> InodeAttributes::add_link(InodeIdV1 parent, DirectoryEntryName name,
                                                                      std::optional<Timestamp> time) {
  // The overflow check comes first and covers every inode type, so a directory at UINT32_MAX is
  // refused with the inode message, not the directory one.
  if (nlink == UINT32_MAX) {
    return kelvane_common::fail(err::FileError::server_error(
        fmt::format("inode {} has nlink={}, cannot add link further", inode_id.debug_text(), nlink)));
  }
  if (inode_type == InodeType::Directory) {
    // Any nonzero count, even 1, means the directory is already linked.
    if (nlink != 0) {
      return kelvane_common::fail(err::FileError::server_error(
          fmt::format("directory {} has nlink={}, cannot add link further", inode_id.debug_text(), nlink)));
    }
    // Example: a fresh directory at nlink 0 goes to 2, while a file at 7 goes to 8.
    nlink = 2;
  } else {
    nlink += 1;
  }
  ctime = time ? *time : Timestamp::now();
  // The back-pointer is appended even when the same (parent, name) is already listed; remove_link
  // later erases every copy.
  backpointers.push_back(InodeBackpointer{parent, std::string(name.bytes())});
  return {};
}

kelvane_common::Result<bool, err::FileError> InodeAttributes::remove_link(InodeIdV1 parent,
                                                                         const DirectoryEntryName& name,
                                                                         std::optional<Timestamp> time) {
  // This runs before the directory rule, so a directory at nlink 0 is also refused with the inode
  // message.
  if (nlink == 0) {
    KELVANE_LOG_ERROR(TARGET,
                      "Attempted to remove link with nlink=0 for inode {} from parent {} with name {}, file "
                      "system inconsistency detected (attributes: {})",
                      inode_id.debug_text(), parent.debug_text(), kelvane_common::debug::byte_list(name.bytes()),
                      debug_text());
    return kelvane_common::fail(
        err::FileError::server_error(fmt::format("inode {} has nlink=0, cannot unlink further", inode_id.debug_text())));
  }
  // A directory at nlink 1 or 2 passes this check; anything higher is refused.
  if (inode_type == InodeType::Directory && nlink > 2) {
    KELVANE_LOG_ERROR(TARGET,
                      "Attempted to remove link with nlink={} for directory {} from parent {} with name {}, "
                      "file system inconsistency detected (attributes: {})",
                      nlink, inode_id.debug_text(), parent.debug_text(), kelvane_common::debug::byte_list(name.bytes()),
                      debug_text());
    return kelvane_common::fail(err::FileError::server_error(
        fmt::format("directory {} has nlink={}, cannot unlink further", inode_id.debug_text(), nlink)));
  }
  // A non-directory loses exactly one link however many back-pointers match below, even none; for
  // example, nlink 3 becomes 2.
  nlink = inode_type == InodeType::Directory ? 0 : nlink - 1;
  ctime = time ? *time : Timestamp::now();
  // Removes every back-pointer with this parent and these exact name bytes; a link with the same
  // name under another parent stays.
  std::erase_if(backpointers, [&](const InodeBackpointer& b) {
    return b.parent_inode_id == parent && b.entry_name == name.bytes();
  });
  // On success a directory always reports true, because its count is now 0.
  return nlink == 0;
}

std::string InodeAttributes::debug_text() const {
  namespace debug = kelvane_common::debug;
  auto number = [](auto n) { return fmt::format("{}", n); };
  auto time = [](const Timestamp& t) { return t.debug_text(); };
  return debug::Record("InodeAttributes")
      .field("inode_id", inode_id.debug_text())
      .field("inode_type", vfs::debug_text(inode_type))
      .field("size", size)
      .field("uid", uid)
      .field("gid", gid)
      .field("mode", mode)
      .field("rdev", debug::optional(rdev, number))
      .field("nlink", nlink)
      .field("ctime", time(ctime))
      .field("atime", time(atime))
      .field("mtime", time(mtime))
      .field("btime", time(btime))
      .field("symlink_target", debug::optional(symlink_target, [](const std::string& s) { return debug::quoted(s); }))
      .field("backpointers", debug::list(backpointers, [](const InodeBackpointer& b) { return b.debug_text(); }))
      .field("inlined_xattrs", debug::list(inlined_xattrs,
                                           [](const InlinedXattr& x) {
                                             // Xattr names and values print as byte lists because
                                             // they may hold any bytes, including NUL.
                                             return debug::pair(
                                                 debug::byte_list(x.name),
                                                 debug::optional(x.value, [](const std::string& v) {
                                                   return debug::byte_list(v);
                                                 }));
                                           }))
      .field("owner_mode", vfs::debug_text(owner_mode))
      .field("subdirectory_delegations", vfs::debug_text(subdirectory_delegations))
      .finish();
}

// Consumes the params: the symlink target is moved into the result, which leaves the params with a
// moved-from target.
InodeAttributes CreateInodeParams::to_attributes(InodeIdV1 parent, const DirectoryEntryName& name) && {
  Timestamp now = Timestamp::now();
  InodeAttributes a;
  a.inode_id = InodeIdV1(0);
  a.inode_type = inode_type;
  a.uid = uid;
  a.gid = gid;
  a.mode = mode;
  a.rdev = rdev;
  switch (inode_type) {
    case InodeType::Directory: a.size = DIRECTORY_SIZE; break;
    // Size is the target's byte length, so "abc" gives 3; a symlink with no target gets 0.
    case InodeType::Symlink: a.size = symlink_target ? symlink_target->size() : 0; break;
    default: a.size = 0; break;
  }
  a.symlink_target = std::move(symlink_target);
  a.nlink = inode_type == InodeType::Directory ? 2 : 1;
  a.ctime = a.atime = a.mtime = a.btime = now;
  // Only the given link is recorded; inlined_xattrs stay empty, and the owner mode and delegations
  // keep their defaults.
  a.backpointers.push_back(InodeBackpointer{parent, std::string(name.bytes())});
  return a;
}

}  // namespace tamsel_client::vfs
