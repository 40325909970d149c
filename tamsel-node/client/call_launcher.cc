#include "tamsel-node/client/call_launcher.h"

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

// A launched task's completion: the task settles its own call, so only a
// failure from outside its body arrives here, and can only be logged.
struct TaskEnd {
  void operator()(std::exception_ptr exception) const noexcept {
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
    asio::post(runtime_->executor(), [weak = weak_from_this()] {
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
    asio::co_spawn(asio::make_strand(runtime_->executor()), call->task(call),
                   asio::bind_executor(InlineExecutor{&runtime_->context()}, TaskEnd{}));
  } catch (...) {
    // The task was not made, or co_spawn gave up before running it.
    detail::PendingCall::not_started(std::move(call), std::current_exception());
  }
}

}  // namespace tamsel_node::client
