// The caller's identity and the optional trailing arguments of the methods:
// `UnixUser`, `OperationOptions` and `CheckoutOptions`.
//
// The options argument may be left out: undefined or null means no options,
// and so does a primitive (it has no `user`). A `UnixUser` reports its own
// failures first ("Missing field `uid`", "... on UnixUser.gid"), then the
// enclosing property adds its suffix (" on OperationOptions.user"). Its ids
// are checked at once (see ids.h), so a bad id is thrown by the method, not
// rejected later.
//
// Thread safety: `from_napi_value` runs on the JavaScript thread; the shapes
// are plain values.
#pragma once

#include <node_api.h>

#include <optional>

#include "common/types/unix_user.h"
#include "tamsel-node/binding/error.h"

namespace tamsel_node::types {

struct UnixUser {
  // `uid` and `gid`, both required.
  [[nodiscard]] static binding::BindingResult<kelvane_common::types::UnixUserV1> from_napi_value(napi_env env,
                                                                                                napi_value value);
};

struct OperationOptions {
  std::optional<kelvane_common::types::UnixUserV1> user;

  // `value` may be undefined or null (no options).
  [[nodiscard]] static binding::BindingResult<OperationOptions> from_napi_value(napi_env env, napi_value value);
};

struct CheckoutOptions {
  bool force = false;
  std::optional<kelvane_common::types::UnixUserV1> user;

  // `value` may be undefined or null (no options).
  [[nodiscard]] static binding::BindingResult<CheckoutOptions> from_napi_value(napi_env env, napi_value value);
};

}  // namespace tamsel_node::types
