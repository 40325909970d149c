#include "tamsel-node/client/call_launcher.h"

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <utility>

#include "common/async/runtime.h"
#include "tamsel-node/client/method_frame.h"

namespace tamsel_node::client {
namespace {

// Runs what it is given on the calling thread, at once. A task's completion
// then runs where the task ended, instead of being queued (and a worker
// woken) for a handler that only notes how the task ended.
struct InlineExecutor {
  asio::execution_context* context = nullptr;

  [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.always;
  }
  // Asked for by a post; honoured by running at once all the same, which is
  // what the task's end wants.
  [[nodiscard]] InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <typename Function>
  void execute(Function&& function) const {
    std::forward<Function>(function)();
  }
  bool operator==(const InlineExecutor&) const noexcept = default;
};

// The strand of a task that has ended, kept by the worker thread it ended on
// for the next task that thread starts: a new strand costs an allocation and
// three passes through the context's service locks, a kept one nothing. A
// strand only ever keeps handlers apart, so a new task on it is at worst
// serialised with stray handlers of the finished one, never made unsafe. A
// worker serves one runtime, and its spare goes with the thread, before the
// runtime's context is destroyed.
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
  return asio::make_strand(runtime.executor());
}

// A launched task's completion, on the worker where the task ended: the task
// settles its own call, so only a failure from outside its body arrives
// here, and can only be logged. The task's strand, when its call lets it, is
// kept for the next task started on this worker.
struct TaskEnd {
  asio::execution_context* context;
  asio::any_io_executor strand;  // empty when the task's strand is not to be kept

  void operator()(std::exception_ptr exception) noexcept {
    if (strand && !spare_strand.strand) {
      spare_strand.context = context;
      spare_strand.strand = std::move(strand);
    }
    if (exception == nullptr) return;
    try {
      (void)kelvane_common::async::detail::task_failure(std::move(exception));
    } catch (...) {
    }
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
    // On this worker the new strand runs the task at once; the task hands
    // its call over at its end, and its completion runs there too.
    asio::any_io_executor strand = task_strand(*runtime_);
    TaskEnd end{&runtime_->context(), call->strand_reusable() ? strand : asio::any_io_executor()};
    asio::co_spawn(strand, call->task(call), asio::bind_executor(InlineExecutor{&runtime_->context()}, std::move(end)));
  } catch (...) {
    // The task was not made, or co_spawn gave up before running it.
    detail::PendingCall::not_started(std::move(call), std::current_exception());
  }
}

}  // namespace tamsel_node::client
