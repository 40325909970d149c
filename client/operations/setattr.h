// Changing attributes: what an attribute change (chmod, chown, truncate,
// utimes) does to an inode's attributes, apart from the caches and the
// service around it.
//
// `apply_attribute_change` edits a working copy of the attributes in place:
// it takes the requested values (mode, uid, gid, size, atime, mtime and
// ctime, each optional), the one wall-clock reading of the attempt and the
// caller, asks validate_setattr_permissions whether the caller may make the
// change (judged on the owner, group and mode from before it), and gives
// the truncate-up amount (new size minus old) when the size grows. On an
// error the copy is to be thrown away: it may hold part of the change.
//
// Values are stored as given, with two exceptions: a mode replaces only the
// permission bits (07777), as chmod does, so the file-type bits the inode
// carries stay; and a mode set by a caller who is not root and not in the
// file's group loses its set-group-ID bit (a caller must not hand itself a
// group it is not in). A size is refused for anything but a regular file:
// IsADirectory for a directory, InvalidArguments otherwise, as the server
// refuses it.
//
// The operation around it (`TamselFileSystem::setattr`, setattr.cc) applies
// the copy under the inode's attribute write lock and queues the change.
//
// Thread safety: a pure function, no input or output, no lock.
#pragma once

#include <cstdint>
#include <optional>

#include "client/err/file_error.h"
#include "client/operations/time_change.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/limits.h"
#include "client/vfs/timestamp.h"
#include "common/result.h"
#include "common/types/unix_user.h"

namespace tamsel_client::operations::setattr {

inline constexpr const char* SETATTR_LOG_TARGET = "tamsel_client::operations::setattr";
// The name of the one lock an attribute change takes.
inline constexpr const char* INODE_METADATA_LOCK = "inode_metadata";
inline constexpr std::uint32_t SET_GROUP_ID_BIT = 02000;
// The bits a mode change replaces.
inline constexpr std::uint32_t PERMISSION_BITS = 07777;
// The largest size a file can be given (client/vfs/limits.h). A larger one is
// InvalidArguments before anything is loaded: the server refuses it, and a
// refused commit would end the connection.
using vfs::MAX_FILE_SIZE;

// One requested change; an absent value leaves the attribute as it is,
// except ctime, which becomes the current time when absent.
struct AttributeChange {
  std::optional<std::uint32_t> mode = std::nullopt;
  std::optional<std::uint32_t> uid = std::nullopt;
  std::optional<std::uint32_t> gid = std::nullopt;
  std::optional<std::uint64_t> size = std::nullopt;
  std::optional<TimeChange> atime = std::nullopt;
  std::optional<TimeChange> mtime = std::nullopt;
  std::optional<vfs::Timestamp> ctime = std::nullopt;
};

// Applies `change` to `attributes` at `now` for `caller`; the truncate-up
// amount, or NoSuchFile (link count 0), IsADirectory or InvalidArguments (a
// size for a directory or another non-file), AttributeUpdateNotPermitted or
// InsufficientPermissions.
[[nodiscard]] kelvane_common::Result<std::optional<std::uint64_t>, err::FileError> apply_attribute_change(
    vfs::InodeAttributes& attributes, const AttributeChange& change, vfs::Timestamp now,
    const kelvane_common::types::UnixUserV1& caller);

}  // namespace tamsel_client::operations::setattr
