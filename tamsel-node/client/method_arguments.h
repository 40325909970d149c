// Readers of the arguments the file-system methods share: inode ids,
// handles, offsets and page limits (numbers), names (the string's UTF-8
// bytes, unchecked), and the caller identity of the optional
// `OperationOptions` argument.
//
// Inode ids, handles, offsets and page limits must be integers from 0 to
// 2^53 - 1 (binding::read_unsigned): anything else is thrown as InvalidArg,
// "offset -4096 is not an integer from 0 to 9007199254740991", before
// anything runs. The operations still refuse what they cannot serve (a
// range past the largest file, an unknown handle).
//
// Thread safety: JavaScript thread of the environment only.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/handles/file_handles.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "common/types/unix_user.h"
#include "tamsel-node/binding/error.h"

namespace tamsel_node::client {

using OptionalUser = std::optional<kelvane_common::types::UnixUserV1>;

[[nodiscard]] binding::BindingResult<kelvane_common::types::InodeIdV1> read_inode_id(napi_env env, napi_value value);
// A non-negative safe integer; `what` names it in the refusal ("offset").
[[nodiscard]] binding::BindingResult<std::uint64_t> read_safe_integer(napi_env env, napi_value value,
                                                                      std::string_view what);
[[nodiscard]] binding::BindingResult<tamsel_client::handles::FileHandle> read_handle(napi_env env, napi_value value);
[[nodiscard]] binding::BindingResult<kelvane_common::types::DirectoryEntryName> read_name(napi_env env,
                                                                                       napi_value value);
// `options.user`; undefined or null options, or options without a user, give
// no identity.
[[nodiscard]] binding::BindingResult<OptionalUser> read_user(napi_env env, napi_value options);

}  // namespace tamsel_node::client

// Reads one argument into `variable`, or returns its failure from the
// enclosing argument reader: the first failure, in argument order, wins.
#define TAMSEL_READ(variable, expression)       \
  auto variable = (expression);                 \
  if (!variable) return fail(std::move(variable).error())
