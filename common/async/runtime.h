// Runtime: the process's one asynchronous runtime, and the way tasks are
// started on it.
//
// A Runtime is an io_context run by N worker threads (default: one per
// hardware thread) plus a pool for blocking work (BlockingPool: threads start
// as work arrives, up to 512 by default, and end after 10 s idle) that
// `run_blocking` hands functions to. `stop()` stops the context, joins every
// worker and the blocking pool; threads are never detached. A Runtime must
// outlive every task spawned on it.
//
// The destructor never throws. Destroying a Runtime from one of its own
// threads is a bug of its owner (the thread would join itself, then return
// into the destroyed context): it is logged, and the threads that cannot be
// joined are let go rather than ending the process.
//
// Tasks are started with `spawn`, never with co_spawn(..., detached): every
// task runs on its own strand of the given executor (so a task, like a
// thread, never runs on two threads at once and its cancellation is
// serialised with it), and its completion handler catches whatever the task
// throws. A kelvane_common::error::BrokenInvariant becomes that task's
// failure, any other exception too (both logged at error level), a task
// ended by cancellation reports TaskFailure::Kind::Cancelled (logged at
// debug level). Nothing escapes io_context::run(); a worker that still sees
// an exception logs it and keeps running.
//
// TaskSet owns a group of spawned tasks: it can cancel them all (terminal
// cancellation, delivered on each task's strand) and await their completion.
// Destroying a TaskSet cancels the tasks it still holds.
//
// Threading: Runtime, spawn and TaskSet are safe from any thread, except that
// Runtime::stop (and the destructor) must not run on the runtime's own threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include "common/async/blocking_pool.h"
#include "common/async/error.h"
#include "common/async/wait_list.h"
#include "common/error/broken_invariant.h"
#include "common/result.h"

namespace kelvane_common::async {

inline constexpr std::size_t MAX_BLOCKING_THREADS = 512;
inline constexpr std::chrono::seconds BLOCKING_IDLE_TIMEOUT{10};

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: std::thread::hardware_concurrency()
  std::size_t blocking_threads = MAX_BLOCKING_THREADS;
  std::chrono::steady_clock::duration blocking_idle_timeout = BLOCKING_IDLE_TIMEOUT;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime() noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] asio::io_context& context() { return io_; }
  [[nodiscard]] BlockingPool& blocking_pool() { return blocking_; }
  [[nodiscard]] std::size_t worker_threads() const { return workers_.size(); }

  // Stops the context and joins all threads. Idempotent. Work still queued is
  // discarded; pending tasks are destroyed with the context.
  void stop();

  // The runtime whose worker thread is running the caller, or nullptr on any
  // other thread.
  [[nodiscard]] static Runtime* current();

 private:
  void run_worker();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::mutex stop_mutex_;
  bool stopped_ = false;  // guarded by stop_mutex_
};

// Runs `fn` on `pool` and resumes on the caller's executor with its value, or
// rethrows its exception. `fn` itself is not interrupted by cancellation.
namespace detail {
// Runs `fn` on `pool`, storing its value in `value`, then completes with
// (std::exception_ptr) on the handler's executor.
template <typename Value, typename F, typename CompletionToken>
auto async_run_on(BlockingPool& pool, std::shared_ptr<Value> value, F fn, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::exception_ptr)>(
      [&pool, value = std::move(value)](auto handler, F fn) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.post([value = std::move(value), fn = std::move(fn), handler = std::move(handler),
                   work = std::move(work)]() mutable {
          std::exception_ptr failure;
          try {
            if constexpr (std::is_same_v<Value, std::monostate>) {
              fn();
            } else {
              value->emplace(fn());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
          work.reset();
        });
      },
      token, std::move(fn));
}
}  // namespace detail

// Runs `fn` on `pool` and resumes on the caller's executor with its value, or
// rethrows its exception. `fn` itself is not interrupted by cancellation;
// work discarded by a stopping pool never resumes the caller.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  auto value = std::make_shared<Value>();
  auto [failure] =
      co_await detail::async_run_on(pool, value, std::move(fn), asio::experimental::as_tuple(asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(**value);
}

// run_blocking on the blocking pool of the runtime running the caller; a
// caller off the runtime's threads is a broken invariant.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  Runtime* runtime = Runtime::current();
  KELVANE_ENSURE(runtime != nullptr, "run_blocking called outside a runtime thread");
  co_return co_await run_blocking(runtime->blocking_pool(), std::move(fn));
}

// Why a task did not produce its value.
struct TaskFailure {
  enum class Kind { Cancelled, BrokenInvariant, Exception };
  Kind kind = Kind::Exception;
  std::string message;

  // "TaskFailure { kind: BrokenInvariant, message: \"...\" }"
  [[nodiscard]] std::string debug_text() const;
};

template <typename T>
using TaskResult = Result<T, TaskFailure>;

namespace detail {
// Classifies the exception a task ended with, and logs it.
TaskFailure task_failure(std::exception_ptr exception);
// Runs a completion callback, logging what it throws.
void run_guarded(const char* what, const std::function<void()>& fn) noexcept;
}  // namespace detail

// Starts `task` on `executor` itself, which should be a strand: tasks that
// share state without locks are started on one strand with `spawn_on`.
// `on_done(TaskResult<T>)` runs there when the task ends; `slot` (optional)
// cancels the task.
template <typename T, typename OnDone>
void spawn_on(const asio::any_io_executor& executor, asio::awaitable<T> task, OnDone on_done,
              asio::cancellation_slot slot = {}) {
  auto handler = [on_done = std::move(on_done)](std::exception_ptr exception, auto&&... value) mutable {
    detail::run_guarded("task completion", [&] {
      if (exception) {
        on_done(TaskResult<T>(fail(detail::task_failure(exception))));
      } else if constexpr (std::is_void_v<T>) {
        on_done(TaskResult<T>());
      } else {
        on_done(TaskResult<T>(std::move(value)...));
      }
    });
  };
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(slot, std::move(handler)));
}

// Starts `task` on a new strand of `executor`; otherwise as `spawn_on`.
template <typename T, typename OnDone>
void spawn(const asio::any_io_executor& executor, asio::awaitable<T> task, OnDone on_done,
           asio::cancellation_slot slot = {}) {
  spawn_on(asio::make_strand(executor), std::move(task), std::move(on_done), slot);
}

// The executor beneath a task's strand: `executor` itself unless it is a
// strand of the kind tasks run on (a strand of a type-erased executor, as
// `spawn` makes, or of the io_context's own executor). Work that must not be
// serialised with the task that starts it (tasks with strands of their own)
// is started there.
[[nodiscard]] asio::any_io_executor unstranded(const asio::any_io_executor& executor);

// Starts `task`; its failure is only logged.
template <typename T>
void spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  spawn(executor, std::move(task), [](TaskResult<T>&&) {});
}

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(asio::awaitable<void> task, std::function<void(TaskResult<void>)> on_done = {});
  // Asks every running task to stop (terminal cancellation).
  void cancel_all();
  // Completes when no task of the set is running (at once if none runs);
  // join() throws std::system_error(operation_aborted) when cancelled.
  template <typename CompletionToken>
  auto async_join(CompletionToken&& token) {
    return detail::async_wait_until(
        state_, &State::idle,
        [state = state_.get()]() -> std::optional<std::error_code> {
          if (!state->tasks.empty()) return std::nullopt;
          return std::error_code{};
        },
        std::forward<CompletionToken>(token));
  }
  [[nodiscard]] asio::awaitable<void> join();
  [[nodiscard]] std::size_t size() const;

 private:
  struct Task {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  struct State {
    std::mutex mutex;
    std::uint64_t next_id = 0;                                       // guarded by mutex
    std::map<std::uint64_t, Task> tasks;                             // guarded by mutex
    detail::WaitList idle{make_error_code(asio::error::operation_aborted)};  // guarded by mutex
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace kelvane_common::async
