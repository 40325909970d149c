/*
 * Turns the JavaScript arguments of the file-system methods into typed values: ids and handles go
 * through one bounded unsigned read, names through a string read, and the caller identity through
 * the parsed options, each reader passing its first failure up unchanged.
 */
#include "tamsel-node/client/method_arguments.h"

#include <string>
#include <utility>

#include "tamsel-node/binding/values.h"
#include "tamsel-node/types/options.h"

namespace tamsel_node::client {

using binding::BindingResult;
using kelvane_common::fail;

// Every numeric argument shares this reader, so ids, handles and offsets get the same bound and
// differ only in the name shown in the refusal.
BindingResult<std::uint64_t> read_safe_integer(napi_env env, napi_value value, std::string_view what) {
  return binding::read_unsigned(env, value, what, binding::MAXIMUM_SAFE_INTEGER);
}

BindingResult<kelvane_common::types::InodeIdV1> read_inode_id(napi_env env, napi_value value) {
  auto bits = read_safe_integer(env, value, "inode id");
  if (!bits) return fail(std::move(bits).error());
  return kelvane_common::types::InodeIdV1(*bits);
}

BindingResult<tamsel_client::handles::FileHandle> read_handle(napi_env env, napi_value value) {
  auto bits = read_safe_integer(env, value, "handle");
  if (!bits) return fail(std::move(bits).error());
  return tamsel_client::handles::FileHandle(*bits);
}

BindingResult<kelvane_common::types::DirectoryEntryName> read_name(napi_env env, napi_value value) {
  auto text = binding::read_string(env, value);
  if (!text) return fail(std::move(text).error());
  return kelvane_common::types::DirectoryEntryName(std::move(*text));
}

BindingResult<OptionalUser> read_user(napi_env env, napi_value options) {
  auto read = types::OperationOptions::from_napi_value(env, options);
  if (!read) return fail(std::move(read).error());
  // Only the user is kept; the rest of the parsed options is dropped.
  return std::move(read->user);
}

}  // namespace tamsel_node::client
