// RuntimeScope: the process's runtime entered on the JavaScript thread for
// the rest of a synchronous call.
//
// Synchronous methods (and `initLogging`) run on the JavaScript thread, not
// on a runtime thread, so `Runtime::current()` knows nothing of them. Code
// they call that needs the runtime (to start a task on it, say) finds it
// through `RuntimeScope::current()` while the scope lives. Scopes nest; the
// innermost one counts.
//
// The scope gives access to the runtime and nothing more: the JavaScript
// thread never waits on a task (it would stall every callback of the
// environment, and a task that needs the JavaScript thread would never end).
// Work whose result JavaScript needs goes through the asynchronous frame.
//
// Threading: a scope lives on one thread and is neither copied nor moved.
#pragma once

#include <node_api.h>

#include "common/async/runtime.h"
#include "tamsel-node/binding/error.h"
#include "tamsel-node/client/process_runtime.h"

namespace tamsel_node::client {

class RuntimeScope {
 public:
  // `runtime` may be null (the environment has given its share up): the
  // scope then hides any outer one.
  explicit RuntimeScope(kelvane_common::async::Runtime* runtime) noexcept;
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

  // The runtime of the innermost scope on this thread; on one of a runtime's
  // own threads, that runtime; otherwise nullptr.
  [[nodiscard]] static kelvane_common::async::Runtime* current() noexcept;

 private:
  kelvane_common::async::Runtime* outer_;
  bool outer_entered_;
};

// The runtime of `env`, or the error a call made after the environment gave
// its share up (during the process's exit) fails with.
[[nodiscard]] binding::BindingResult<RuntimeHold> require_runtime(napi_env env);

}  // namespace tamsel_node::client
