// Module initialisation of the addon, once per environment that loads it (the
// main thread and each worker thread: the module is context-aware).
//
// It defines the exports — the class `TamselClient`, the constant
// `MAXIMUM_READ_SIZE` and the function `initLogging` — takes the
// environment's share of the process's runtime, given up by an environment
// clean-up hook, and makes the environment's settlement queue, through which
// calls of the asynchronous frame come back to the JavaScript thread (see
// settlement_queue.h). Per-environment state lives in the environment's instance
// data; nothing JavaScript is held in a static.
//
// Neither process.exit() nor an uncaught exception runs clean-up hooks, and
// the TLS library's exit-time clean-up would then race the runtime's
// threads. So the initialisation also adds a listener for the process's
// 'exit' event (`process.once`): it first shuts the environment's
// settlement queue (runtime threads then drop the outcomes of calls still
// running instead of handing them over); on the main thread (the one whose
// environment runs on the host's default loop) it then stops the runtime
// and joins its threads, in a worker it gives up that environment's share
// only.
//
// One further property is for the package's loader, which does the same
// from its own 'exit' listener as a second line: a function under the symbol
// `Symbol.for("tamsel-node.releaseRuntime")` (not a name, so the exports
// still have exactly three), called with true on the main thread and false
// in a worker. Both are idempotent.
//
// Threading: JavaScript thread of the environment being initialised.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "tamsel-node/binding/error.h"
#include "tamsel-node/client/process_runtime.h"

namespace tamsel_node::client {

// Largest read a single `readInode` call may ask for.
inline constexpr std::uint32_t MAXIMUM_READ_SIZE = 1048576;

inline constexpr const char* RELEASE_RUNTIME_SYMBOL = "tamsel-node.releaseRuntime";

// Builds the exports of one environment; on failure a JavaScript error is
// pending and nullptr is returned.
napi_value init_module(napi_env env, napi_value exports);

// The process's runtime as seen from `env`, or null once the environment has
// given up its share.
[[nodiscard]] RuntimeHold environment_runtime(napi_env env);

class EnvironmentClients;

// The natives of the environment's instances (tamsel_client.h); null before
// the module initialisation made them.
[[nodiscard]] std::shared_ptr<EnvironmentClients> environment_clients(napi_env env);

class SettlementQueue;

// The settlement queue of `env` (see settlement_queue.h).
[[nodiscard]] std::shared_ptr<SettlementQueue> environment_settlements(napi_env env);

class CallLauncher;

// The launcher that starts the calls of `env` on the runtime (see
// call_launcher.h); it lives as long as the environment.
[[nodiscard]] CallLauncher* environment_launcher(napi_env env);

// What an asynchronous call needs of its environment, found at once: the
// settlement queue and the launcher, both living as long as the
// environment. Fails once the environment has given its share of the
// runtime up, as `require_runtime` does.
struct CallEnvironment {
  const std::shared_ptr<SettlementQueue>* settlements = nullptr;
  CallLauncher* launcher = nullptr;
};
[[nodiscard]] binding::BindingResult<CallEnvironment> environment_for_call(napi_env env);

// The instance the environment's last unwrap found, held weakly, and the
// native holder it wraps (owned by the instance); see `unwrap`
// (tamsel_client.h). JavaScript thread only.
struct LastReceiver {
  napi_ref receiver = nullptr;
  void* wrapped = nullptr;
};
[[nodiscard]] LastReceiver* environment_last_receiver(napi_env env);

// The class `TamselClient` of `env`, as defined by its module initialisation.
[[nodiscard]] napi_value environment_class(napi_env env);

// Further exports added by a build of the addon (the testing build's hooks);
// called at the end of every module initialisation. Set before any
// environment loads the module.
using ExtraExports = napi_status (*)(napi_env env, napi_value exports);
void set_extra_exports(ExtraExports extra);

}  // namespace tamsel_node::client
