// The attributes of an inode as JavaScript sees them (`InodeAttributes`), the
// results that carry them (`CreateResult`, `LookupResponse`), and the names
// of the inode types.
//
// Properties are set in a fixed order; `rdev` and `symlinkTarget` are left
// out altogether when the inode has none. Times are whole milliseconds since
// the Unix epoch: a time before 1970 shows as 0, and one too far ahead for a
// signed 64-bit count of milliseconds shows as the largest such count.
// Back-pointers, inlined extended attributes, the owner mode and the
// subdirectory-delegation flag stay inside the client.
//
// Thread safety: `from_core` anywhere; `to_napi_value` on the JavaScript
// thread.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/vfs/inode_attributes.h"
#include "client/vfs/inode_type.h"
#include "client/vfs/timestamp.h"
#include "tamsel-node/binding/error.h"

namespace tamsel_node::types {

// "File", "Directory", "Symlink", "BlockDevice", "CharacterDevice", "Fifo",
// "Socket".
[[nodiscard]] std::string_view inode_type_name(tamsel_client::vfs::InodeType type);
// The exact, case-sensitive name; nullopt for anything else.
[[nodiscard]] std::optional<tamsel_client::vfs::InodeType> inode_type_from_name(std::string_view name);

// Milliseconds since the epoch: 0 before it, saturated at INT64_MAX.
[[nodiscard]] std::int64_t time_to_milliseconds(tamsel_client::vfs::Timestamp time);

struct InodeAttributes {
  std::int64_t inode_id = 0;
  tamsel_client::vfs::InodeType inode_type = tamsel_client::vfs::InodeType::File;
  std::int64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::int64_t ctime_ms = 0;
  std::int64_t atime_ms = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t btime_ms = 0;
  std::optional<std::int64_t> rdev;
  std::optional<std::string> symlink_target;  // bytes, decoded lossily on the way out

  [[nodiscard]] static InodeAttributes from_core(tamsel_client::vfs::InodeAttributes attributes);
  [[nodiscard]] binding::BindingResult<napi_value> to_napi_value(napi_env env) const;
};

// The result of `create`; `LookupResponse` is the same shape.
struct CreateResult {
  std::int64_t inode_id = 0;
  InodeAttributes attributes;

  [[nodiscard]] binding::BindingResult<napi_value> to_napi_value(napi_env env) const;
};
using LookupResponse = CreateResult;

}  // namespace tamsel_node::types
