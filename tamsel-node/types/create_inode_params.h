// `CreateInodeParams`: the new inode that JavaScript's `create` asks for.
//
// Read on the JavaScript thread: missing or mistyped properties, a `mode`
// that is not an integer from 0 to 2^32 - 1 and an `rdev` that is not one
// from 0 to 2^53 - 1 are thrown by the method (binding/values.h). Checked
// and converted by `to_core` inside the asynchronous part, whose failures
// reject the promise: an unknown inode-type name, an id that is not an
// integer from 0 to 65535 (ids.h), a mode above 0o7777.
//
// Thread safety: `from_napi_value` on the JavaScript thread; `to_core`
// anywhere.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/vfs/inode_attributes.h"
#include "tamsel-node/binding/error.h"

namespace tamsel_node::types {

// The largest mode a new inode may have: permission bits with set-user-id,
// set-group-id and sticky.
inline constexpr std::uint32_t MAXIMUM_MODE = 07777;

struct CreateInodeParams {
  std::string inode_type;
  double uid = 0;  // checked by to_core
  double gid = 0;  // checked by to_core
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> rdev;
  std::optional<std::string> symlink_target;

  [[nodiscard]] static binding::BindingResult<CreateInodeParams> from_napi_value(napi_env env, napi_value value);

  // The client's create request, or InvalidArg:
  //   "Unknown inode type: 'file'. Expected one of: File, Directory, Symlink,
  //    BlockDevice, CharacterDevice, Fifo, Socket"
  //   "uid 65536 exceeds maximum value 65535" (and the other id refusals)
  //   "mode 0o10000 exceeds maximum value 0o7777"
  [[nodiscard]] binding::BindingResult<tamsel_client::vfs::CreateInodeParams> to_core() const;
};

}  // namespace tamsel_node::types
