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
// Values are stored as given, with two exceptions: the mode keeps its low 16
// bits, and a mode set by a caller who is not root and not in the file's
// group loses its set-group-ID bit (a caller must not hand itself a group it
// is not in).
//
// The operation around it (`TamselFileSystem::setattr`, setattr.cc) applies
// the copy under the inode's attribute write lock and queues the change.
//
// Thread safety: a pure function, no input or output, no lock.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "client/err/file_error.h"
#include "client/operations/time_change.h"
#include "client/vfs/inode_attributes.h"
#include "client/vfs/timestamp.h"
#include "common/result.h"
#include "common/types/unix_user.h"

namespace tamsel_client::operations::setattr {

inline constexpr const char* SETATTR_LOG_TARGET = "tamsel_client::operations::setattr";
// The name of the one lock an attribute change takes.
inline constexpr const char* INODE_METADATA_LOCK = "inode_metadata";
inline constexpr std::uint32_t SET_GROUP_ID_BIT = 02000;
// The largest size a file can be given: the largest signed 64-bit file
// offset. A larger one (what a negative JavaScript number becomes) is
// InvalidArguments before anything is loaded: the server refuses it, and a
// refused commit would end the connection.
inline constexpr std::uint64_t MAX_FILE_SIZE = std::numeric_limits<std::int64_t>::max();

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
// amount, or NoSuchFile (link count 0), AttributeUpdateNotPermitted or
// InsufficientPermissions.
[[nodiscard]] kelvane_common::Result<std::optional<std::uint64_t>, err::FileError> apply_attribute_change(
    vfs::InodeAttributes& attributes, const AttributeChange& change, vfs::Timestamp now,
    const kelvane_common::types::UnixUserV1& caller);

}  // namespace tamsel_client::operations::setattr
