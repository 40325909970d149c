// Sleeping on the process's clock.
//
// `sleep_for` / `sleep_until` complete when the monotonic clock
// (kelvane_common::time) reaches the instant. With a FakeClock installed the
// wait registers with it and completes when the test advances the clock past
// the instant; otherwise it waits on an asio::steady_timer. Either way the
// waiter resumes on its own executor, and a cancelled sleep completes at once
// with asio::error::operation_aborted and leaves no timer behind.
//
// Threading: safe from any thread; each call is one independent timer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <system_error>

#include "common/async/pending_operation.h"
#include "common/result.h"
#include "common/time/clock.h"

namespace kelvane_common::async {

namespace detail {
struct FakeSleep {
  std::mutex mutex;
  bool done = false;                             // guarded by mutex
  time::FakeClock::TimerId timer = 0;            // guarded by mutex; 0 until registered
  time::FakeClock* clock = nullptr;              // fixed after registration
  PendingCompletion<std::error_code> completion;  // guarded by mutex

  void fire(std::error_code error);
};
}  // namespace detail

// Completes with (error_code) at `deadline`; see the file comment.
template <typename CompletionToken>
auto async_sleep_until(const asio::any_io_executor& executor, time::Instant deadline, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [executor, deadline](auto handler) {
        if (time::FakeClock* clock = time::fake_clock()) {
          auto sleep = std::make_shared<detail::FakeSleep>();
          sleep->clock = clock;
          detail::on_cancel(handler, [weak = std::weak_ptr(sleep)] {
            if (auto s = weak.lock()) s->fire(asio::error::operation_aborted);
          });
          // A handler without an executor of its own completes on the sleep's
          // executor, never on Asio's system pool.
          auto handler_executor = asio::get_associated_executor(handler, executor);
          sleep->completion =
              detail::PendingCompletion<std::error_code>(asio::bind_executor(handler_executor, std::move(handler)));
          auto id = clock->register_timer(deadline, [sleep] { sleep->fire({}); });
          bool finished;
          {
            std::lock_guard lock(sleep->mutex);
            finished = sleep->done;
            sleep->timer = id;
          }
          // Cancelled while registering: the timer must not linger on the clock.
          if (finished) clock->cancel(id);
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto handler_executor = asio::get_associated_executor(handler, executor);
        auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
        timer->async_wait(asio::bind_cancellation_slot(
            slot, asio::bind_executor(handler_executor, [timer, h = std::move(handler)](std::error_code error) mutable {
              std::move(h)(error);
            })));
      },
      token);
}

template <typename CompletionToken>
auto async_sleep_for(const asio::any_io_executor& executor, time::Duration duration, CompletionToken&& token) {
  return async_sleep_until(executor, time::now() + duration, std::forward<CompletionToken>(token));
}

// Coroutine forms: success, or operation_aborted when cancelled.
[[nodiscard]] asio::awaitable<Result<void, std::error_code>> sleep_until(time::Instant deadline);
[[nodiscard]] asio::awaitable<Result<void, std::error_code>> sleep_for(time::Duration duration);

}  // namespace kelvane_common::async
