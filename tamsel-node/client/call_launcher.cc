#include "tamsel-node/client/call_launcher.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <utility>

#include "common/async/runtime.h"
#include "tamsel-node/client/method_frame.h"

namespace tamsel_node::client {
namespace {

// On the context's own executor: a strand of a type-erased executor goes
// through the type erasure (and its allocating property queries) each time
// it schedules itself. `kelvane_common::async::unstranded` sees through it.
using TaskStrand = asio::strand<asio::io_context::executor_type>;

// The strand of a task that has ended, kept by the worker thread it ended on
// for the next task that thread starts: a new strand costs an allocation and
// three passes through the context's service locks, a kept one nothing. A
// strand only ever keeps handlers apart, so a new task on it is at worst
// serialised with stray handlers of the finished one, never made unsafe. A
// worker serves one runtime, and its spare goes with the thread, before the
// runtime's context is destroyed. Kept type-erased, as the task's coroutine
// thread holds it, so that handing it on copies no strand.
struct SpareStrand {
  asio::execution_context* context = nullptr;
  asio::any_io_executor strand;
};
thread_local SpareStrand spare_strand;

asio::any_io_executor task_strand(kelvane_common::async::Runtime& runtime) {
  if (spare_strand.context == &runtime.context() && spare_strand.strand) {
    spare_strand.context = nullptr;
    return std::move(spare_strand.strand);
  }
  return TaskStrand(runtime.context().get_executor());
}

// Starts a call's task once the strand runs it: its coroutine thread, with
// the strand as its executor and no cancellation slot (as co_spawn without
// one would give it), runs until the task first suspends or ends.
struct TaskStart {
  detail::CallTask task;
  asio::any_io_executor strand;

  void operator()() {
    asio::detail::awaitable_thread<asio::any_io_executor> thread(std::move(task), strand, asio::cancellation_slot(),
                                                                 asio::cancellation_state());
    thread.launch();
  }
};

}  // namespace

std::shared_ptr<CallLauncher> CallLauncher::create(RuntimeHold runtime) {
  return std::shared_ptr<CallLauncher>(new CallLauncher(std::move(runtime)));
}

CallLauncher::CallLauncher(RuntimeHold runtime) : runtime_(std::move(runtime)) {}

void CallLauncher::launch(std::shared_ptr<detail::PendingCall> call) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    // A running drain takes the call after its current one, unless that one
    // is slow to suspend: a call already waiting says so.
    bool waiting = !queue_.empty();
    queue_.push_back(std::move(call));
    post = (running_drains_ == 0 || waiting) && !std::exchange(drain_posted_, true);
  }
  if (post) post_drain();
}

void CallLauncher::post_drain() noexcept {
  try {
    // To the context itself: its own executor type, not a type-erased one
    // whose queries allocate.
    asio::post(runtime_->context(), [weak = weak_from_this()] {
      if (auto launcher = weak.lock()) launcher->run_drain();
    });
  } catch (...) {
    // Out of memory: the next launch, or a drain still running, takes the
    // queue instead.
    std::lock_guard lock(mutex_);
    drain_posted_ = false;
  }
}

void CallLauncher::run_drain() {
  std::unique_lock lock(mutex_);
  drain_posted_ = false;
  ++running_drains_;
  for (std::size_t started = 0;; ++started) {
    // More calls than this drain takes now, or than it may take before the
    // runtime's other work goes first: another drain, for a free worker.
    bool finished = queue_.empty() || started == CALLS_PER_DRAIN;
    bool more = finished ? !queue_.empty() : queue_.size() > 1;
    more = more && !std::exchange(drain_posted_, true);
    if (finished) {
      --running_drains_;
      lock.unlock();
      if (more) post_drain();
      return;
    }
    auto call = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (more) post_drain();
    start(std::move(call));
    lock.lock();
  }
}

void CallLauncher::start(std::shared_ptr<detail::PendingCall> call) noexcept {
  try {
    asio::any_io_executor strand = task_strand(*runtime_);
    // Through the strand itself, not its type-erased handle (a copy: the
    // handle keeps a strand this small in place, and moves with it). On this
    // worker, outside any strand, the strand runs the task at once.
    const TaskStrand concrete = *strand.target<TaskStrand>();
    concrete.dispatch(TaskStart{call->task(call), std::move(strand)}, std::allocator<void>());
  } catch (...) {
    // The task was not made, or could not be handed to its strand.
    detail::PendingCall::not_started(std::move(call), std::current_exception());
  }
}

namespace detail {

void task_strand_free(asio::any_io_executor&& strand) noexcept {
  kelvane_common::async::Runtime* runtime = kelvane_common::async::Runtime::current();
  if (runtime == nullptr || spare_strand.strand) return;
  spare_strand.context = &runtime->context();
  spare_strand.strand = std::move(strand);
}

}  // namespace detail

}  // namespace tamsel_node::client
