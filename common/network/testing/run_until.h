// Test helper: runs an io_context on the calling thread until one task ends.
//
// Servers started by a test (TlsTestServer) keep tasks pending forever, so
// `io_context::run` would not return; this runs handlers one by one until
// the given task completes, then gives its result (or rethrows its
// exception).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

namespace kelvane_common::network::testing {

template <typename T>
T run_until_complete(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  io.restart();
  while (!done) {
    if (io.run_one() == 0) throw std::logic_error("io_context ran out of work before the task completed");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_until_complete(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) {
    if (io.run_one() == 0) throw std::logic_error("io_context ran out of work before the task completed");
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvane_common::network::testing
