// Racing two asynchronous operations.
//
// `race(a, b)` starts two deferred operations (built with
// asio::experimental::deferred) in a parallel group, waits for the first to
// complete, cancels the other and waits for it too, then reports which one
// finished first and the full result of both. Nothing is lost: when the
// losing side had already taken a value (a message, a permit) before the
// cancellation reached it, that value is in its result, and a guard in it
// gives the resource back when the result is dropped. (This is why the kit
// never uses awaitable_operators::operator||, which discards the loser.)
//
// `race_deadline(deadline, op)` races `op` against a sleep until `deadline`
// on the kit's clock (the FakeClock in tests); `race_notify(notify, op)` races
// it against a Notify used as a cancellation signal.
//
// Threading: the coroutines resume on the caller's executor; both operations
// complete and receive their cancellation there too. (Code that builds its
// own parallel group should bind each operation to an executor likewise:
// the kit's operations complete on their handler's associated executor.)
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "common/async/notify.h"
#include "common/async/sleep.h"

namespace kelvane_common::async {

namespace detail {
template <typename Signature>
struct SignatureTuple;
template <typename R, typename... Args>
struct SignatureTuple<R(Args...)> {
  using type = std::tuple<Args...>;
};
template <typename Op>
using OperationResult =
    typename SignatureTuple<typename asio::experimental::detail::parallel_op_signature<Op>::type>::type;

template <std::size_t Offset, typename Tuple, std::size_t... I>
auto slice(Tuple&& tuple, std::index_sequence<I...>) {
  return std::make_tuple(std::move(std::get<Offset + I>(tuple))...);
}
}  // namespace detail

// The outcome of a race: `first` is 0 when `a` completed first, 1 for `b`.
template <typename A, typename B>
struct RaceResult {
  std::size_t first = 0;
  A a;
  B b;

  [[nodiscard]] bool a_first() const { return first == 0; }
};

template <typename OpA, typename OpB>
asio::awaitable<RaceResult<detail::OperationResult<OpA>, detail::OperationResult<OpB>>> race(OpA a, OpB b) {
  using A = detail::OperationResult<OpA>;
  using B = detail::OperationResult<OpB>;
  // Both operations complete, and are cancelled, on the caller's executor
  // (its strand, for a task); unbound they would complete on the system
  // executor.
  auto executor = co_await asio::this_coro::executor;
  auto all = co_await asio::experimental::make_parallel_group(asio::bind_executor(executor, std::move(a)),
                                                             asio::bind_executor(executor, std::move(b)))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::array<std::size_t, 2> order = std::get<0>(all);
  co_return RaceResult<A, B>{
      order[0],
      detail::slice<1>(all, std::make_index_sequence<std::tuple_size_v<A>>()),
      detail::slice<1 + std::tuple_size_v<A>>(all, std::make_index_sequence<std::tuple_size_v<B>>()),
  };
}

// `op` against a sleep until `deadline`: `a` is the sleep's (error_code),
// `b` the operation's result.
template <typename Op>
asio::awaitable<RaceResult<std::tuple<std::error_code>, detail::OperationResult<Op>>> race_deadline(
    time::Instant deadline, Op op) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await race(async_sleep_until(executor, deadline, asio::experimental::deferred), std::move(op));
}

// `op` against a wake-up of `stop`: `a` is the notification's (error_code).
template <typename Op>
asio::awaitable<RaceResult<std::tuple<std::error_code>, detail::OperationResult<Op>>> race_notify(Notify stop, Op op) {
  co_return co_await race(stop.async_notified(asio::experimental::deferred), std::move(op));
}

}  // namespace kelvane_common::async
