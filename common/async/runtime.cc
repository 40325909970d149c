/*
 * Runs an io_context on a pool of worker threads kept busy by a work guard, alongside a separate
 * blocking pool. Stopping resets the guard, stops the context and joins the workers, and a
 * thread-local pointer lets stop detect a call from the runtime's own worker. TaskSet starts each
 * coroutine on its own strand with its own cancellation signal and records it in a shared id map.
 * A task's completion handler removes it from the map and wakes the join waiters once the map is
 * empty. task_failure sorts a task's exception into cancelled, broken invariant or plain
 * exception.
 */
#include "common/async/runtime.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <system_error>

#include "common/debug/debug_text.h"
#include "common/log/log.h"

namespace kelvane_common::async {
namespace {

constexpr const char* TARGET = "kelvane_common::async";

// Set by run_worker on each worker thread, so stop and current can tell whether the caller is one
// of this runtime's workers; on other threads it stays null.
thread_local Runtime* current_runtime = nullptr;

// Zero means one worker per hardware thread, for example 8 on an eight-thread machine.
// hardware_concurrency may report 0, and then one worker is used.
std::size_t worker_count(const RuntimeOptions& options) {
  if (options.worker_threads != 0) return options.worker_threads;
  auto hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), blocking_(options.blocking_threads, options.blocking_idle_timeout) {
  for (std::size_t i = 0; i < worker_count(options); ++i) {
    workers_.emplace_back([this] { run_worker(); });
  }
}

// stop throws when it is called from one of the runtime's own workers, and joining can throw too.
// In either case the fallback below runs instead.
Runtime::~Runtime() noexcept {
  try {
    stop();
    return;
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR(TARGET, "could not stop the runtime: {}", e.what());
  } catch (...) {
    KELVANE_LOG_ERROR(TARGET, "could not stop the runtime");
  }
  // Stopped from one of its own threads: stop what can be stopped, join
  // what can be joined, and let the calling thread go instead of ending
  // the process (a joinable std::thread would).
  work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    // A thread cannot join itself, so the calling worker is detached and left to return.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
      continue;
    }
    try {
      worker.join();
    } catch (const std::system_error& e) {
      KELVANE_LOG_ERROR(TARGET, "could not join a runtime worker: {}", e.what());
      worker.detach();
    }
  }
}

void Runtime::run_worker() {
  current_runtime = this;
  // An exception from a handler escapes run(). It is logged and run() is entered again, so the
  // worker keeps serving until run() returns normally.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // Tasks catch their own exceptions; this is a handler outside any task.
      KELVANE_LOG_ERROR(TARGET, "uncaught exception on a runtime worker: {}", e.what());
    } catch (...) {
      KELVANE_LOG_ERROR(TARGET, "uncaught non-standard exception on a runtime worker");
    }
  }
}

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  // Only the first call does the work; the mutex makes concurrent calls wait for it.
  if (stopped_) return;
  KELVANE_ENSURE(current_runtime != this, "Runtime::stop called on one of the runtime's own threads");
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.stop();
}

Runtime* Runtime::current() { return current_runtime; }

// Only the two strand types checked here are unwrapped. Any other executor, including a strand
// over another inner type, comes back unchanged.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

std::string TaskFailure::debug_text() const {
  const char* kind_name = kind == Kind::Cancelled ? "Cancelled" : kind == Kind::BrokenInvariant ? "BrokenInvariant" : "Exception";
  return debug::Record("TaskFailure").field("kind", kind_name).field("message", debug::quoted(message)).finish();
}

namespace detail {

TaskFailure task_failure(std::exception_ptr exception) {
  try {
    // The exception is rethrown only to sort it. Handlers are tried in order, so BrokenInvariant
    // and system_error are matched before the general std::exception.
    std::rethrow_exception(exception);
  } catch (const error::BrokenInvariant& e) {
    KELVANE_LOG_ERROR(TARGET, "task aborted by a broken invariant: {}", e.what());
    return {TaskFailure::Kind::BrokenInvariant, e.what()};
  } catch (const std::system_error& e) {
    // Only operation_aborted counts as a cancellation, logged at debug level. Any other
    // system_error is reported as a failure.
    if (e.code() == asio::error::operation_aborted) {
      KELVANE_LOG_DEBUG(TARGET, "task cancelled: {}", e.what());
      return {TaskFailure::Kind::Cancelled, e.what()};
    }
    KELVANE_LOG_ERROR(TARGET, "task failed: {}", e.what());
    return {TaskFailure::Kind::Exception, e.what()};
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR(TARGET, "task failed: {}", e.what());
    return {TaskFailure::Kind::Exception, e.what()};
  } catch (...) {
    KELVANE_LOG_ERROR(TARGET, "task failed with a non-standard exception");
    return {TaskFailure::Kind::Exception, "non-standard exception"};
  }
}

// Anything fn throws is logged and swallowed, so a completion step cannot throw out of its caller.
void run_guarded(const char* what, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    KELVANE_LOG_ERROR(TARGET, "{} threw: {}", what, e.what());
  } catch (...) {
    KELVANE_LOG_ERROR(TARGET, "{} threw a non-standard exception", what);
  }
}

}  // namespace detail

TaskSet::TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(asio::awaitable<void> task, std::function<void(TaskResult<void>)> on_done) {
  // Each task gets its own strand over executor_. The task is registered before co_spawn so that
  // cancel_all and size already see it.
  auto strand = asio::make_strand(executor_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->tasks.emplace(id, Task{strand, signal});
  }
  auto handler = [state = state_, id, signal, on_done = std::move(on_done)](std::exception_ptr exception) mutable {
    // on_done runs guarded so that a throw cannot skip removing the task below.
    detail::run_guarded("task completion", [&] {
      TaskResult<void> result;
      if (exception) result = fail(detail::task_failure(exception));
      if (on_done) on_done(std::move(result));
    });
    std::vector<detail::WaitList::NodePtr> woken;
    {
      std::lock_guard lock(state->mutex);
      state->tasks.erase(id);
      // The last task to finish wakes every join waiter, and the wake happens after the lock is
      // released.
      if (state->tasks.empty()) woken = state->idle.take_all();
    }
    detail::wake(woken);
  };
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
}

void TaskSet::cancel_all() {
  std::vector<std::pair<std::uint64_t, Task>> running;
  {
    std::lock_guard lock(state_->mutex);
    // The tasks are copied under the lock and their signals are emitted outside it, each on the
    // task's own strand.
    running.assign(state_->tasks.begin(), state_->tasks.end());
  }
  for (auto& [id, task] : running) {
    // Emitted on the task's strand, and only while the task still runs: the
    // signal's slot belongs to the task until it completes.
    asio::post(task.strand, [state = state_, id = id, signal = task.signal] {
      {
        std::lock_guard lock(state->mutex);
        // A task that finished after the copy was taken is skipped, because its slot no longer
        // belongs to it.
        if (!state->tasks.contains(id)) return;
      }
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> TaskSet::join() { return async_join(asio::use_awaitable); }

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace kelvane_common::async
