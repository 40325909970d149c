/*
 * Reads the caller's identity and the option objects. `UnixUser` reads uid and then gid through
 * `read_id`, which checks each id at once, so a bad id fails the synchronous read.
 * `OperationOptions` and `CheckoutOptions` turn undefined or null into defaults. Otherwise they
 * read optional properties, using `UnixUser::from_napi_value` as the reader for `user`.
 */
#include "tamsel-node/types/options.h"

#include "tamsel-node/binding/values.h"
#include "tamsel-node/types/ids.h"

namespace tamsel_node::types {
namespace {

using binding::BindingResult;
using binding::ShapeReader;
using kelvane_common::fail;
using kelvane_common::types::UnixUserV1;

// A checked id: InvalidArg with the property's suffix when out of range.
BindingResult<std::uint32_t> read_id(const ShapeReader& reader, const char* name) {
  // A missing or non-number property fails here with the reader's own message.
  auto number = reader.required(name, binding::read_number);
  if (!number) return fail(std::move(number).error());
  auto id = check_id(name, *number);
  // `check_id`'s message names no shape, so the reader's suffix for this property is appended,
  // giving for example "... on UnixUser.gid".
  if (!id) return fail(std::move(id).error().with_suffix(reader.suffix(name)));
  return id;
}

}  // namespace

BindingResult<UnixUserV1> UnixUser::from_napi_value(napi_env env, napi_value value) {
  ShapeReader reader(env, value, "UnixUser");
  auto uid = read_id(reader, "uid");
  if (!uid) return fail(std::move(uid).error());
  auto gid = read_id(reader, "gid");
  if (!gid) return fail(std::move(gid).error());
  return UnixUserV1{*uid, *gid};
}

BindingResult<OperationOptions> OperationOptions::from_napi_value(napi_env env, napi_value value) {
  // The early return means undefined or null never reach the ShapeReader and yield empty options.
  if (binding::is_undefined_or_null(env, value)) return OperationOptions{};
  ShapeReader reader(env, value, "OperationOptions");
  auto user = reader.optional("user", UnixUser::from_napi_value);
  if (!user) return fail(std::move(user).error());
  return OperationOptions{*user};
}

BindingResult<CheckoutOptions> CheckoutOptions::from_napi_value(napi_env env, napi_value value) {
  if (binding::is_undefined_or_null(env, value)) return CheckoutOptions{};
  ShapeReader reader(env, value, "CheckoutOptions");
  auto force = reader.optional("force", binding::read_bool);
  if (!force) return fail(std::move(force).error());
  auto user = reader.optional("user", UnixUser::from_napi_value);
  if (!user) return fail(std::move(user).error());
  // An absent `force` becomes false; an absent `user` stays nullopt.
  return CheckoutOptions{force->value_or(false), *user};
}

}  // namespace tamsel_node::types
