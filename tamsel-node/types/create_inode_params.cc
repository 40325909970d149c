/*
 * Converts the JavaScript create request in two stages. `from_napi_value` checks only the property
 * types and the integer ranges the reader enforces, and it keeps uid and gid as raw doubles.
 * `to_core` runs later: it maps the type name, checks the ids and the mode, and builds the
 * client's request. Because of this split, those later refusals reject the promise instead of
 * throwing.
 */
#include "tamsel-node/types/create_inode_params.h"

#include <fmt/format.h>

#include "tamsel-node/binding/values.h"
#include "tamsel-node/types/ids.h"
#include "tamsel-node/types/inode_attributes.h"

namespace tamsel_node::types {

using binding::BindingResult;
using binding::NapiError;
using binding::ShapeReader;
using kelvane_common::fail;

BindingResult<CreateInodeParams> CreateInodeParams::from_napi_value(napi_env env, napi_value value) {
  ShapeReader reader(env, value, "CreateInodeParams");
  CreateInodeParams params;
  auto inode_type = reader.required("inodeType", binding::read_string);
  if (!inode_type) return fail(std::move(inode_type).error());
  params.inode_type = std::move(*inode_type);
  // The ids are read as plain numbers, so -1, 1.5 or 70000 pass here; `check_id` refuses them in
  // `to_core`.
  auto uid = reader.required("uid", binding::read_number);
  if (!uid) return fail(std::move(uid).error());
  params.uid = *uid;
  auto gid = reader.required("gid", binding::read_number);
  if (!gid) return fail(std::move(gid).error());
  params.gid = *gid;
  // This caps mode at 2^32 - 1 only so the cast below cannot truncate; the tighter 0o7777 limit is
  // applied in `to_core`.
  auto mode = reader.required_unsigned("mode", binding::MAXIMUM_UINT32);
  if (!mode) return fail(std::move(mode).error());
  params.mode = static_cast<std::uint32_t>(*mode);
  auto rdev = reader.optional_unsigned("rdev", binding::MAXIMUM_SAFE_INTEGER);
  if (!rdev) return fail(std::move(rdev).error());
  params.rdev = *rdev;
  auto symlink_target = reader.optional("symlinkTarget", binding::read_string);
  if (!symlink_target) return fail(std::move(symlink_target).error());
  params.symlink_target = std::move(*symlink_target);
  return params;
}

BindingResult<tamsel_client::vfs::CreateInodeParams> CreateInodeParams::to_core() const {
  // The lookup is case-sensitive: "File" maps, but "file" takes the error branch.
  auto type = inode_type_from_name(inode_type);
  if (!type) {
    return fail(NapiError::invalid_arg(fmt::format(
        "Unknown inode type: '{}'. Expected one of: File, Directory, Symlink, BlockDevice, CharacterDevice, Fifo, Socket",
        inode_type)));
  }
  // The checks run in a fixed order (type, uid, gid, mode), and only the first failure is
  // reported.
  auto checked_uid = check_id("uid", uid);
  if (!checked_uid) return fail(std::move(checked_uid).error());
  auto checked_gid = check_id("gid", gid);
  if (!checked_gid) return fail(std::move(checked_gid).error());
  // For example, 0o10000 (4096) is above 0o7777 (4095), which gives "mode 0o10000 exceeds maximum
  // value 0o7777".
  if (mode > MAXIMUM_MODE) {
    return fail(NapiError::invalid_arg(fmt::format("mode 0o{:o} exceeds maximum value 0o{:o}", mode, MAXIMUM_MODE)));
  }
  tamsel_client::vfs::CreateInodeParams core;
  core.inode_type = *type;
  core.uid = *checked_uid;
  core.gid = *checked_gid;
  core.mode = mode;
  // `rdev` and `symlink_target` are copied as given; nothing here compares them with the inode
  // type.
  core.rdev = rdev;
  core.symlink_target = symlink_target;
  return core;
}

}  // namespace tamsel_node::types
