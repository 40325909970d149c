// The process's one asynchronous runtime, shared by every environment (the
// main thread and each worker thread) that loads the addon.
//
// The runtime is created on the heap by the first environment that loads the
// addon: one worker per processor, or the count in TAMSEL_WORKER_THREADS,
// and a pool of at most 512 threads for blocking work. Each environment holds
// one share (an EnvironmentShare); when the last share is given up, the
// runtime is stopped and its threads joined. No static object owns a thread:
// what is never released (a process that ends through process.exit) is
// stopped by `stop_for_exit` and otherwise left alone, so that nothing is
// joined or destroyed from a static destructor.
//
// Stopping and freeing are apart. Objects made on the runtime keep its
// executors, and an environment finalizes its clients after its clean-up
// hooks have given its share up, in an order the host decides: their
// destructors then post to a stopped runtime, which must still exist. So
// whatever may outlive the environment's share with such objects holds a
// RuntimeHold, and the runtime object is freed when the last hold and the
// last share are gone. A running runtime is always held by the process's
// state (or by the thread stopping it), so the last hold is never given up
// on one of the runtime's own threads.
//
// Stopping discards queued work: a post made during or after the tear-down
// lands in a stopped context and is destroyed with it, never run. A client's
// parts end their background tasks on the runtime after the client is
// dropped (a cancellation runs there, and the task's frame, which holds the
// parts, goes with it); stopped under them, they would never end, and every
// worker lifetime would leave a whole client behind. So the parts are
// watched (`watch_until_ended`), and the last share given up lets the
// runtime run until every watched part has ended, for at most
// TEARDOWN_GRACE (a call retried without end, towards a server that does
// not answer, keeps its client), before it stops it. Only parts of
// environments that have ended are waited for: an environment that joins
// meanwhile ends the wait at once and keeps the runtime running, with what
// is still alive on it. A dropped client's parts end within milliseconds
// (the mount-server refresh included, once the connection's network and
// file system are gone), so only a call retried without end reaches the
// grace. The process's exit (`stop_for_exit`) waits for nothing.
//
// Threading: safe from any thread except the runtime's own threads (which
// must not stop or release it).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "common/async/runtime.h"

namespace tamsel_node::client {

// The environment variable that sets the number of runtime workers.
inline constexpr const char* WORKER_THREADS_ENV = "TAMSEL_WORKER_THREADS";

// The worker count a TAMSEL_WORKER_THREADS value asks for: a decimal count
// from 1 to 1024; anything else (or no value) means one per processor.
[[nodiscard]] std::optional<std::size_t> parse_worker_threads(std::string_view text);

// Keeps the runtime object (not its threads) alive; see above.
using RuntimeHold = std::shared_ptr<kelvane_common::async::Runtime>;

// How long the last share given up waits for the watched parts to end.
inline constexpr std::chrono::milliseconds TEARDOWN_GRACE{2000};

// Has the last share given up wait for `part` to end before the runtime
// stops (see above). Safe from any thread.
void watch_until_ended(std::weak_ptr<const void> part);

// One environment's claim on the runtime. Owned and used by the
// environment's JavaScript thread only.
class EnvironmentShare {
 public:
  // Counts the environment as a user, creating the runtime if none exists.
  EnvironmentShare();
  // Gives the share up if it is still held.
  ~EnvironmentShare();
  EnvironmentShare(const EnvironmentShare&) = delete;
  EnvironmentShare& operator=(const EnvironmentShare&) = delete;

  // The runtime while the share is held; null afterwards.
  [[nodiscard]] const RuntimeHold& runtime() const { return runtime_; }
  [[nodiscard]] bool held() const { return runtime_ != nullptr; }

  // Gives the share up now; the last one waits for the watched parts to
  // end, then stops the runtime and joins its threads, unless another
  // environment took a share meanwhile. Idempotent.
  void release();

 private:
  RuntimeHold runtime_;
};

// Stops the runtime and joins its threads at once, whoever else still holds a
// share: the process is exiting. Later shares given up still count down.
// Does nothing without a runtime.
void stop_for_exit();

// Observations for tests: the number of shares held, and whether a runtime
// exists and is stopped.
struct RuntimeStatus {
  std::size_t shares = 0;
  bool exists = false;
  bool stopped = false;
  std::size_t worker_threads = 0;
  std::size_t watched_parts = 0;  // watched parts not yet ended
};
[[nodiscard]] RuntimeStatus runtime_status();

}  // namespace tamsel_node::client
