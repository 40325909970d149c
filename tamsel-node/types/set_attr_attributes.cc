/*
 * Reads setattr's changes from JavaScript and turns them into the file system's request.
 * `from_napi_value` reads every property as optional and range-checks mode, size and the times,
 * but keeps uid and gid as raw numbers. `to_request` runs later: it checks the ids with this
 * shape's suffix and converts the millisecond times into TimeChange values or a Timestamp. An
 * absent property stays nullopt from start to finish.
 */
#include "tamsel-node/types/set_attr_attributes.h"

#include <fmt/format.h>

#include "tamsel-node/binding/values.h"
#include "tamsel-node/types/ids.h"

namespace tamsel_node::types {
namespace {

using binding::BindingResult;
using binding::NapiError;
using binding::ShapeReader;
using kelvane_common::fail;
using tamsel_client::operations::TimeChange;

constexpr const char* SHAPE = "SetAttrAttributes";

// For example, "uid" gives " on SetAttrAttributes.uid".
std::string suffix(std::string_view property) { return fmt::format(" on {}.{}", SHAPE, property); }

BindingResult<std::optional<std::uint32_t>> checked_id(const char* name, std::optional<double> value) {
  // An absent id passes as absent; only a present one is checked.
  if (!value) return std::optional<std::uint32_t>();
  auto id = check_id(name, *value);
  if (!id) return fail(std::move(id).error().with_suffix(suffix(name)));
  return std::optional<std::uint32_t>(*id);
}

// -1 is now; the reader refused every earlier time.
std::optional<TimeChange> time_change(std::optional<std::int64_t> milliseconds) {
  if (!milliseconds) return std::nullopt;
  if (*milliseconds == -1) return TimeChange::now();
  // The cast is safe here because the reader refused anything below -1 and -1 was handled above;
  // for example, 1500 becomes 1 s and 500,000,000 ns.
  return TimeChange::at(timestamp_from_milliseconds(static_cast<std::uint64_t>(*milliseconds)));
}

}  // namespace

// Splits the count into seconds and nanoseconds without passing through a nanosecond total. For
// example, 2^64 - 1 ms gives 18446744073709551 s and 615,000,000 ns.
tamsel_client::vfs::Timestamp timestamp_from_milliseconds(std::uint64_t milliseconds) {
  // At most 2^64 / 1000 seconds: always within a signed 64-bit count.
  return tamsel_client::vfs::Timestamp::from_parts(static_cast<std::int64_t>(milliseconds / 1000),
                                                   static_cast<std::uint32_t>(milliseconds % 1000) * 1'000'000U);
}

BindingResult<SetAttrAttributes> SetAttrAttributes::from_napi_value(napi_env env, napi_value value) {
  ShapeReader reader(env, value, SHAPE);
  SetAttrAttributes attributes;
  // The bound 0xFFFF makes the narrowing to uint32 below lossless; `*mode` is itself optional,
  // hence the double dereference.
  auto mode = reader.optional_unsigned("mode", MAXIMUM_SETATTR_MODE);
  if (!mode) return fail(std::move(mode).error());
  if (*mode) attributes.mode = static_cast<std::uint32_t>(**mode);
  // The ids stay doubles here, so a bad uid rejects the promise later instead of throwing now.
  auto uid = reader.optional("uid", binding::read_number);
  if (!uid) return fail(std::move(uid).error());
  attributes.uid = *uid;
  auto gid = reader.optional("gid", binding::read_number);
  if (!gid) return fail(std::move(gid).error());
  attributes.gid = *gid;
  // Sizes above MAX_FILE_SIZE are refused here, on the JavaScript thread.
  auto size = reader.optional_unsigned("size", MAXIMUM_SETATTR_SIZE);
  if (!size) return fail(std::move(size).error());
  attributes.size = *size;
  auto atime_ms = reader.optional_time_ms("atimeMs");
  if (!atime_ms) return fail(std::move(atime_ms).error());
  attributes.atime_ms = *atime_ms;
  auto mtime_ms = reader.optional_time_ms("mtimeMs");
  if (!mtime_ms) return fail(std::move(mtime_ms).error());
  attributes.mtime_ms = *mtime_ms;
  auto ctime_ms = reader.optional_time_ms("ctimeMs");
  if (!ctime_ms) return fail(std::move(ctime_ms).error());
  attributes.ctime_ms = *ctime_ms;
  return attributes;
}

BindingResult<SetAttrRequest> SetAttrAttributes::to_request() const {
  SetAttrRequest request;
  request.mode = mode;
  // uid is checked before gid, and only the first failure is returned.
  auto checked_uid = checked_id("uid", uid);
  if (!checked_uid) return fail(std::move(checked_uid).error());
  request.uid = *checked_uid;
  auto checked_gid = checked_id("gid", gid);
  if (!checked_gid) return fail(std::move(checked_gid).error());
  request.gid = *checked_gid;
  request.size = size;
  // For atime and mtime, absent stays nullopt (unchanged), -1 becomes `TimeChange::now()`, and any
  // other value becomes a fixed instant.
  request.atime = time_change(atime_ms);
  request.mtime = time_change(mtime_ms);
  // -1 is kept as the far-future instant it has always meant.
  if (ctime_ms) request.ctime = timestamp_from_milliseconds(static_cast<std::uint64_t>(*ctime_ms));
  return request;
}

}  // namespace tamsel_node::types
