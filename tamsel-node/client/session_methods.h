// The methods of `TamselClient` that do not go through the file system:
// `sync` (the scheduler), `close` and `checkinAll` (the file system's
// check-in of all delegations), `listImmutableSubtrees` (the service's
// list, which the file system learns), `listDelegations` (the delegation
// manager).
//
// `sync` waits until every change queued so far is committed (a failed
// commit rejects). `close` and `checkinAll` sync and then have the service
// take back every delegation this client holds, which the client then
// forgets, resolving to the count the service reports; `close` closes
// nothing: the object stays usable and a second `close` asks again.
// `listDelegations` is synchronous: a snapshot of the table, in its order.
//
// Threading: the asynchronous frame (method_frame.h).
#pragma once

#include <node_api.h>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <tuple>
#include <variant>
#include <vector>

#include "client/err/file_error.h"
#include "common/result.h"
#include "tamsel-node/binding/error.h"
#include "tamsel-node/binding/values.h"
#include "tamsel-node/client/method_frame.h"
#include "tamsel-node/client/tamsel_client.h"
#include "tamsel-node/types/results.h"

namespace tamsel_node::client {

struct NoArguments {
  static constexpr std::size_t ARGUMENTS = 0;
  using Arguments = std::tuple<>;
  static binding::BindingResult<Arguments> read_arguments(napi_env, const std::array<napi_value, 0>&) {
    return Arguments();
  }
};

struct Sync : NoArguments {
  static asio::awaitable<kelvane_common::Result<void, tamsel_client::err::FileError>> run(
      std::shared_ptr<TamselClient> client, Arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct Close : NoArguments {
  static asio::awaitable<kelvane_common::Result<std::uint32_t, tamsel_client::err::FileError>> run(
      std::shared_ptr<TamselClient> client, Arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::uint32_t count) {
    return binding::make_uint32(env, count);
  }
};

struct CheckinAll : NoArguments {
  static asio::awaitable<kelvane_common::Result<std::uint32_t, tamsel_client::err::FileError>> run(
      std::shared_ptr<TamselClient> client, Arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::uint32_t count) {
    return binding::make_uint32(env, count);
  }
};

struct ListImmutableSubtrees : NoArguments {
  static asio::awaitable<kelvane_common::Result<std::vector<std::int64_t>, tamsel_client::err::FileError>> run(
      std::shared_ptr<TamselClient> client, Arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::vector<std::int64_t> inodes);
};

struct ListDelegations : NoArguments {
  static kelvane_common::Result<std::vector<types::DelegationInfo>, binding::NapiError> run(
      std::shared_ptr<TamselClient> client, Arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::vector<types::DelegationInfo> delegations) {
    return types::to_napi_value(env, delegations);
  }
};

}  // namespace tamsel_node::client
