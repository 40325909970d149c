/*
 * Completes fake-clock sleeps exactly once and wraps the asynchronous sleep in coroutines that
 * report cancellation as a failed Result.
 */
#include "common/async/sleep.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvane_common::async {
namespace detail {

// Whichever comes first, the clock's timer or a cancellation, wins, and done makes every later
// call return. The handler is completed after unlocking.
void FakeSleep::fire(std::error_code error) {
  PendingCompletion<std::error_code> completion_now;
  // Stays 0 when a cancellation arrives before registration has stored its id; async_sleep_until
  // then cancels that id itself.
  time::FakeClock::TimerId timer_now = 0;
  {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    completion_now = std::move(completion);
    timer_now = timer;
  }
  // A cancelled sleep takes its timer off the clock, provided that clock is
  // still the installed one.
  if (error && timer_now != 0 && time::fake_clock() == clock) clock->cancel(timer_now);
  completion_now.complete(error);
}

}  // namespace detail

asio::awaitable<Result<void, std::error_code>> sleep_until(time::Instant deadline) {
  auto executor = co_await asio::this_coro::executor;
  // as_tuple hands back the error as a value, so operation_aborted does not throw out of the
  // coroutine.
  auto [error] = co_await async_sleep_until(executor, deadline, asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return fail(error);
  co_return Result<void, std::error_code>{};
}

asio::awaitable<Result<void, std::error_code>> sleep_for(time::Duration duration) {
  co_return co_await sleep_until(time::now() + duration);
}

}  // namespace kelvane_common::async
