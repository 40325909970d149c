/*
 * Implements the bodies and JavaScript conversions of the session methods: each asynchronous run
 * checks that the client member it needs is set, then awaits that member and passes its result
 * through. ListImmutableSubtrees also turns the subtree ids into 64-bit signed numbers for a
 * JavaScript array, and ListDelegations alone runs synchronously, copying the delegation manager's
 * snapshot.
 */
#include "tamsel-node/client/session_methods.h"

#include <optional>

#include "common/error/broken_invariant.h"

namespace tamsel_node::client {

asio::awaitable<kelvane_common::Result<void, tamsel_client::err::FileError>> Sync::run(
    std::shared_ptr<TamselClient> client, Arguments) {
  KELVANE_ENSURE(client->transaction_scheduler != nullptr, "TamselClient is not connected");
  co_return co_await client->transaction_scheduler->sync(std::nullopt, false);
}

asio::awaitable<kelvane_common::Result<std::uint32_t, tamsel_client::err::FileError>> Close::run(
    std::shared_ptr<TamselClient> client, Arguments) {
  KELVANE_ENSURE(client->file_system != nullptr, "TamselClient is not connected");
  co_return co_await client->file_system->close_session();
}

asio::awaitable<kelvane_common::Result<std::uint32_t, tamsel_client::err::FileError>> CheckinAll::run(
    std::shared_ptr<TamselClient> client, Arguments) {
  KELVANE_ENSURE(client->file_system != nullptr, "TamselClient is not connected");
  co_return co_await client->file_system->checkin_all();
}

asio::awaitable<kelvane_common::Result<std::vector<std::int64_t>, tamsel_client::err::FileError>>
ListImmutableSubtrees::run(std::shared_ptr<TamselClient> client, Arguments) {
  KELVANE_ENSURE(client->file_system != nullptr, "TamselClient is not connected");
  auto subtrees = co_await client->file_system->list_immutable_subtrees();
  // A failed listing returns its error before any vector is built.
  if (!subtrees) co_return kelvane_common::fail(std::move(subtrees).error());
  std::vector<std::int64_t> inodes;
  inodes.reserve(subtrees->size());
  // Converted here so that to_js can make each element with make_int64.
  for (const auto subtree : *subtrees) inodes.push_back(static_cast<std::int64_t>(subtree.value()));
  co_return inodes;
}

binding::BindingResult<napi_value> ListImmutableSubtrees::to_js(napi_env env, std::vector<std::int64_t> inodes) {
  napi_value array = nullptr;
  // The array is sized up front; an N-API failure at creation or at any element returns an error,
  // and the partly filled array is left unused.
  napi_status status = napi_create_array_with_length(env, inodes.size(), &array);
  if (status != napi_ok) return kelvane_common::fail(binding::NapiError::from_call(env, status, "Failed to create an array"));
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    auto value = binding::make_int64(env, inodes[i]);
    // A failed conversion is returned as it stands, carrying its own error.
    if (!value) return value;
    status = napi_set_element(env, array, static_cast<std::uint32_t>(i), *value);
    if (status != napi_ok) return kelvane_common::fail(binding::NapiError::from_call(env, status, "Failed to fill an array"));
  }
  return array;
}

kelvane_common::Result<std::vector<types::DelegationInfo>, binding::NapiError> ListDelegations::run(
    std::shared_ptr<TamselClient> client, Arguments) {
  KELVANE_ENSURE(client->delegation_manager != nullptr, "TamselClient is not connected");
  std::vector<types::DelegationInfo> delegations;
  // One entry per snapshot pair, in the snapshot's order, with the state rendered as debug text;
  // an empty snapshot gives an empty list.
  for (const auto& [inode, state] : client->delegation_manager->snapshot_delegations()) {
    delegations.push_back(types::DelegationInfo{inode, tamsel_client::delegation::debug_text(state)});
  }
  return delegations;
}

}  // namespace tamsel_node::client
