/*
 * Keeps a per-thread chain of runtime scopes without allocating: each scope saves the thread-local
 * runtime and entered flag it replaces and puts them back when destroyed, so scopes on a thread
 * must end in reverse order of their creation.
 */
#include "tamsel-node/client/runtime_scope.h"

#include "tamsel-node/client/module.h"

namespace tamsel_node::client {
namespace {

thread_local kelvane_common::async::Runtime* scope_runtime = nullptr;
thread_local bool scope_entered = false;

}  // namespace

RuntimeScope::RuntimeScope(kelvane_common::async::Runtime* runtime) noexcept
    : outer_(scope_runtime), outer_entered_(scope_entered) {
  scope_runtime = runtime;
  scope_entered = true;
}

RuntimeScope::~RuntimeScope() {
  scope_runtime = outer_;
  scope_entered = outer_entered_;
}

kelvane_common::async::Runtime* RuntimeScope::current() noexcept {
  // An entered scope wins even when its runtime is null, which is how it hides an outer scope or
  // the runtime's own thread.
  if (scope_entered) return scope_runtime;
  return kelvane_common::async::Runtime::current();
}

binding::BindingResult<RuntimeHold> require_runtime(napi_env env) {
  if (auto runtime = environment_runtime(env)) return runtime;
  return kelvane_common::fail(binding::NapiError::generic_failure("The runtime of this process has been shut down"));
}

}  // namespace tamsel_node::client
