#include "tamsel-node/client/session_methods.h"

#include <optional>

#include "common/error/broken_invariant.h"

namespace tamsel_node::client {

asio::awaitable<kelvane_common::Result<void, tamsel_client::err::FileError>> Sync::run(
    std::shared_ptr<TamselClient> client, Arguments) {
  kelvane_common::error::ensure(client->transaction_scheduler != nullptr, "TamselClient is not connected");
  co_return co_await client->transaction_scheduler->sync(std::nullopt, false);
}

asio::awaitable<kelvane_common::Result<std::uint32_t, tamsel_client::err::FileError>> Close::run(
    std::shared_ptr<TamselClient> client, Arguments) {
  kelvane_common::error::ensure(client->file_system != nullptr, "TamselClient is not connected");
  co_return co_await client->file_system->close_session();
}

}  // namespace tamsel_node::client
