// CallLauncher: starts the tasks of an environment's asynchronous calls on
// the process's runtime, waking as few runtime workers as it can.
//
// Posting each call's task to the runtime wakes a parked worker per call
// (the one that has slept longest: the context's workers wait on one
// condition variable), and with many calls in flight those wake-ups cost
// more than the calls. The launcher queues calls instead, and a drain (a
// handler on the runtime) takes them one after another on its worker: it
// makes each call's task there and starts it on a strand of its own (a new
// one, or the one the worker kept from a task that has ended), where it runs
// at once until it first suspends; its later steps are scheduled by the
// runtime as any task's are. The task is its own coroutine thread on that
// strand, without cancellation slot, as co_spawn would make it, less
// co_spawn's wrapping: the task settles its own call at its end. The JavaScript thread posts a drain only when
// none is queued and either none is running or a call already waits (the
// running one is busy with a task that is slow to suspend); a drain that
// leaves calls behind the one it takes posts one further drain, so that a
// free worker shares the queue. Every so many calls a drain lets the
// runtime's other work go first.
//
// A call whose task cannot be made or started (memory ran out) is failed
// through the frame, so that its promise still settles. Calls queued when
// the runtime stops are destroyed with the launcher, never started and never
// settled, as a stopped runtime destroys running tasks. The launcher keeps
// the runtime object alive for them (their destruction may post to it); a
// posted drain holds the launcher only weakly.
//
// Threading: `launch` on the environment's JavaScript thread (any thread
// would do); drains run on runtime workers.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "tamsel-node/client/process_runtime.h"

namespace tamsel_node::client {

namespace detail {
class PendingCall;
}  // namespace detail

class CallLauncher : public std::enable_shared_from_this<CallLauncher> {
 public:
  // Calls one drain starts before it lets the runtime's other work go first.
  static constexpr std::size_t CALLS_PER_DRAIN = 64;

  [[nodiscard]] static std::shared_ptr<CallLauncher> create(RuntimeHold runtime);
  CallLauncher(const CallLauncher&) = delete;
  CallLauncher& operator=(const CallLauncher&) = delete;

  // Queues `call` to have its task made and started on the runtime. Throws
  // only when the call could not be queued (std::bad_alloc).
  void launch(std::shared_ptr<detail::PendingCall> call);

 private:
  explicit CallLauncher(RuntimeHold runtime);
  void post_drain() noexcept;
  void run_drain();
  void start(std::shared_ptr<detail::PendingCall> call) noexcept;

  const RuntimeHold runtime_;

  std::mutex mutex_;
  std::deque<std::shared_ptr<detail::PendingCall>> queue_;  // guarded by mutex_
  std::size_t running_drains_ = 0;                          // guarded by mutex_
  bool drain_posted_ = false;  // a drain is queued on the runtime; guarded by mutex_
};

}  // namespace tamsel_node::client
