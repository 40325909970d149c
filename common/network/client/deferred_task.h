// `deferred_task(executor, task)`: a coroutine as a deferred operation that
// a race (common/async/race.h) can start and cancel like any other, with
// the completion signature (std::exception_ptr, T). The coroutine runs on
// `executor` and receives the race's cancellation there.
//
// (asio::co_spawn with the deferred token cannot be used directly: the
// awaitable it captures is move-only, and a parallel group copies its
// operations.)
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace kelvane_common::network::client {

template <typename T>
auto deferred_task(asio::any_io_executor executor, asio::awaitable<T> task) {
  auto holder = std::make_shared<std::optional<asio::awaitable<T>>>(std::move(task));
  return asio::async_initiate<const asio::experimental::deferred_t&, void(std::exception_ptr, T)>(
      [holder, executor](auto handler) { asio::co_spawn(executor, std::move(**holder), std::move(handler)); },
      asio::experimental::deferred);
}

}  // namespace kelvane_common::network::client
