// Readers of the arguments the file-system methods share: inode ids,
// handles and offsets (signed 64-bit numbers handed on with the same 64
// bits, unsigned), names (the string's UTF-8 bytes, unchecked), and the
// caller identity of the optional `OperationOptions` argument.
//
// Numbers follow N-API's rules (binding/values.h): fractions are truncated,
// so 1.5 reads as 1 and -1 as the id 2^64 - 1; no range is checked here,
// the operations refuse what they cannot serve (a read whose end passes
// 2^64 - 1, an unknown handle).
//
// Thread safety: JavaScript thread of the environment only.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>

#include "client/handles/file_handles.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "common/types/unix_user.h"
#include "tamsel-node/binding/error.h"

namespace tamsel_node::client {

using OptionalUser = std::optional<kelvane_common::types::UnixUserV1>;

[[nodiscard]] binding::BindingResult<kelvane_common::types::InodeIdV1> read_inode_id(napi_env env, napi_value value);
[[nodiscard]] binding::BindingResult<std::uint64_t> read_unsigned_64(napi_env env, napi_value value);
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
