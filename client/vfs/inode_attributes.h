// InodeAttributes: the client's own form of one inode's metadata.
//
// Every layer above the service speaks this form: the caches store it, the
// file-system operations edit it, transactions carry it to the server and
// the addon converts it to its JavaScript shape. It is kept apart from the
// wire message of the same name (kelvane_common::proto::file_protocol::
// InodeAttributes) and converted to and from it without loss: uid, gid and
// mode keep all 32 bits the wire carries, and times keep any seconds count
// and their nanoseconds, so attributes read from a server and written back
// change nothing the client did not change.
//
// Reading the wire form never fails: an unknown inode type reads as File,
// an owner mode or delegation policy other than 1 as its first value,
// nanoseconds above 999,999,999 as 999,999,999. The wire `semantics` is not
// kept; the wire form written back always says ExclusivelyOwned (0).
//
// Copies are deep (target, back-pointer names, attribute names and values).
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/err/file_error.h"
#include "client/vfs/inode_type.h"
#include "client/vfs/timestamp.h"
#include "common/proto/file_protocol.pb.h"
#include "common/result.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"

namespace tamsel_client::vfs {

namespace wire = kelvane_common::proto::file_protocol;

// One hard link of an inode: the directory holding it and the entry's name.
struct InodeBackpointer {
  kelvane_common::types::InodeIdV1 parent_inode_id;
  std::string entry_name;  // bytes

  // `InodeBackpointer { parent_inode_id: InodeId(0x1), entry_name: "a" }`,
  // the name read as UTF-8 with invalid sequences replaced.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const InodeBackpointer&, const InodeBackpointer&) = default;
};

// An extended attribute the server sent along with the attributes.
struct InlinedXattr {
  std::string name;                  // bytes
  std::optional<std::string> value;  // bytes

  friend bool operator==(const InlinedXattr&, const InlinedXattr&) = default;
};

struct InodeAttributes {
  kelvane_common::types::InodeIdV1 inode_id;
  InodeType inode_type = InodeType::File;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // permission bits with set-user-id, set-group-id and sticky
  std::optional<std::uint64_t> rdev;
  std::uint32_t nlink = 0;
  Timestamp ctime;
  Timestamp atime;
  Timestamp mtime;
  Timestamp btime;
  std::optional<std::string> symlink_target;
  std::vector<InodeBackpointer> backpointers;  // in insertion order
  std::vector<InlinedXattr> inlined_xattrs;
  OwnerMode owner_mode = OwnerMode::Normal;
  SubdirectoryDelegations subdirectory_delegations = SubdirectoryDelegations::Allowed;

  [[nodiscard]] static InodeAttributes from_wire(const wire::InodeAttributes& attributes);
  [[nodiscard]] static InodeAttributes from_wire(wire::InodeAttributes&& attributes);
  [[nodiscard]] wire::InodeAttributes to_wire() const&;
  [[nodiscard]] wire::InodeAttributes to_wire() &&;

  // Records one more hard link under (parent, name). A directory that is
  // already linked (nlink not 0) cannot take another link: ServerError
  // "directory {id} has nlink={n}, cannot add link further", nothing changed.
  // A directory gets nlink 2 (its entry and its own "."), anything else one
  // more. ctime becomes `time`, or now.
  [[nodiscard]] kelvane_common::Result<void, err::FileError> add_link(kelvane_common::types::InodeIdV1 parent,
                                                                     kelvane_common::types::DirectoryEntryName name,
                                                                     std::optional<Timestamp> time = std::nullopt);

  // Records the removal of the hard link (parent, name); true when nlink has
  // reached 0. Refused with a ServerError (and an error log, nothing changed)
  // for nlink 0 and for a directory with more than 2 links. A directory goes
  // to nlink 0, anything else one less; ctime becomes `time`, or now; every
  // back-pointer equal to (parent, name) goes, the others keep their order
  // (finding none is no error).
  [[nodiscard]] kelvane_common::Result<bool, err::FileError> remove_link(
      kelvane_common::types::InodeIdV1 parent, const kelvane_common::types::DirectoryEntryName& name,
      std::optional<Timestamp> time = std::nullopt);

  // `InodeAttributes { inode_id: InodeId(0x2), inode_type: File, ... }`, all
  // 17 fields in declaration order.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const InodeAttributes&, const InodeAttributes&) = default;
};

// What a caller asks of a new inode.
struct CreateInodeParams {
  InodeType inode_type = InodeType::File;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> rdev;
  std::optional<std::string> symlink_target;

  // The attributes of a new inode linked as `name` in `parent`: inode id 0
  // (no number yet), all four times now (read once), size 4096 for a
  // directory, the target's length for a symbolic link, else 0; nlink 2 for
  // a directory, else 1; one back-pointer; Normal owner, Allowed delegations.
  [[nodiscard]] InodeAttributes to_attributes(kelvane_common::types::InodeIdV1 parent,
                                              const kelvane_common::types::DirectoryEntryName& name) &&;
};

}  // namespace tamsel_client::vfs
