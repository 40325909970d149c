// Test helpers: drive coroutines on a single-threaded io_context.
//
// `run_to_completion` spawns the coroutine and runs the context until it has
// finished, returning its value (rethrowing its exception). Deterministic:
// everything happens on the calling thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kelvane_common::async::testing {

template <typename T>
T run_to_completion(asio::io_context& io, asio::awaitable<T> task) {
  std::exception_ptr failure;
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
    });
    io.restart();
    while (!finished && io.run_one() != 0) {
    }
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::logic_error("coroutine did not finish: nothing left to run");
  } else {
    std::optional<T> value;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value.emplace(std::move(v));
      finished = true;
    });
    io.restart();
    while (!finished && io.run_one() != 0) {
    }
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::logic_error("coroutine did not finish: nothing left to run");
    return std::move(*value);
  }
}

// Runs handlers (waiting for real I/O) until `done()` holds. About 20 s
// without any handler fails the calling test instead of hanging it; the
// result says whether `done()` was reached.
template <typename Done>
::testing::AssertionResult run_until(asio::io_context& io, Done done) {
  using namespace std::chrono_literals;
  io.restart();
  int idle = 0;
  while (!done()) {
    if (io.run_one_for(100ms) == 0) {
      if (++idle >= 200) return ::testing::AssertionFailure() << "nothing happened for 20 s";
    } else {
      idle = 0;
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs every handler that is ready, without blocking.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace kelvane_common::async::testing
