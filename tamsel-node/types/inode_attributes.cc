/*
 * Maps the client's inode types to and from their JavaScript names through one seven-entry table,
 * and turns the client's attributes into the JavaScript object. `from_core` copies the fields and
 * turns each timestamp into milliseconds. `to_napi_value` then sets the properties in a fixed
 * order, adding `rdev` and `symlinkTarget` only when present. `CreateResult` nests that object
 * under "attributes".
 */
#include "tamsel-node/types/inode_attributes.h"

#include <array>
#include <limits>
#include <utility>

#include "tamsel-node/binding/values.h"

namespace tamsel_node::types {
namespace {

using tamsel_client::vfs::InodeType;

// Both lookups scan this table linearly, so an entry added here becomes known in both directions
// at once.
constexpr std::array<std::pair<InodeType, std::string_view>, 7> INODE_TYPE_NAMES = {{
    {InodeType::File, "File"},
    {InodeType::Directory, "Directory"},
    {InodeType::Symlink, "Symlink"},
    {InodeType::BlockDevice, "BlockDevice"},
    {InodeType::CharacterDevice, "CharacterDevice"},
    {InodeType::Fifo, "Fifo"},
    {InodeType::Socket, "Socket"},
}};

}  // namespace

std::string_view inode_type_name(InodeType type) {
  for (const auto& [value, name] : INODE_TYPE_NAMES) {
    if (value == type) return name;
  }
  // A type that is not in the table is shown as "File".
  return "File";
}

std::optional<InodeType> inode_type_from_name(std::string_view name) {
  for (const auto& [value, known] : INODE_TYPE_NAMES) {
    if (known == name) return value;
  }
  return std::nullopt;
}

std::int64_t time_to_milliseconds(tamsel_client::vfs::Timestamp time) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // Any negative second count, that is any time before 1970, shows as 0.
  if (time.seconds() < 0) return 0;
  // (MAX - 999) / 1000 = 9223372036854774 is the largest second count for which seconds × 1000 +
  // 999 still fits in int64; anything above it saturates.
  if (time.seconds() > (MAX - 999) / 1000) return MAX;
  // Sub-millisecond nanoseconds are truncated: 2 s and 1,999,999 ns give 2001.
  return time.seconds() * 1000 + static_cast<std::int64_t>(time.nanos() / 1'000'000);
}

InodeAttributes InodeAttributes::from_core(tamsel_client::vfs::InodeAttributes attributes) {
  InodeAttributes shape;
  shape.inode_id = static_cast<std::int64_t>(attributes.inode_id.value());
  shape.inode_type = attributes.inode_type;
  shape.size = static_cast<std::int64_t>(attributes.size);
  shape.uid = attributes.uid;
  shape.gid = attributes.gid;
  shape.mode = attributes.mode;
  shape.nlink = attributes.nlink;
  shape.ctime_ms = time_to_milliseconds(attributes.ctime);
  shape.atime_ms = time_to_milliseconds(attributes.atime);
  shape.mtime_ms = time_to_milliseconds(attributes.mtime);
  shape.btime_ms = time_to_milliseconds(attributes.btime);
  // An absent rdev leaves the optional empty, so `to_napi_value` omits the property.
  if (attributes.rdev) shape.rdev = static_cast<std::int64_t>(*attributes.rdev);
  shape.symlink_target = std::move(attributes.symlink_target);
  return shape;
}

binding::BindingResult<napi_value> InodeAttributes::to_napi_value(napi_env env) const {
  binding::ObjectBuilder object(env);
  object.set_int64("inodeId", inode_id)
      .set_string("inodeType", inode_type_name(inode_type))
      .set_int64("size", size)
      .set_uint32("uid", uid)
      .set_uint32("gid", gid)
      .set_uint32("mode", mode)
      .set_uint32("nlink", nlink)
      .set_int64("ctimeMs", ctime_ms)
      .set_int64("atimeMs", atime_ms)
      .set_int64("mtimeMs", mtime_ms)
      .set_int64("btimeMs", btime_ms);
  if (rdev) object.set_int64("rdev", *rdev);
  // The stored target is raw bytes, so it is decoded lossily rather than required to be valid
  // UTF-8.
  if (symlink_target) object.set("symlinkTarget", binding::make_lossy_string(env, *symlink_target));
  return std::move(object).finish();
}

// The inode id appears twice in the result: at the top level and again inside "attributes".
binding::BindingResult<napi_value> CreateResult::to_napi_value(napi_env env) const {
  // The nested attributes result is passed to `set` without a check here; `finish` yields the
  // builder's overall outcome.
  return std::move(binding::ObjectBuilder(env)
                       .set_int64("inodeId", inode_id)
                       .set("attributes", attributes.to_napi_value(env)))
      .finish();
}

}  // namespace tamsel_node::types
