#include "tamsel-node/client/module.h"

#include <array>
#include <memory>

#include "tamsel-node/binding/error.h"
#include "tamsel-node/binding/values.h"
#include "tamsel-node/client/call_launcher.h"
#include "tamsel-node/client/logging.h"
#include "tamsel-node/client/process_runtime.h"
#include "tamsel-node/client/settlement_queue.h"
#include "tamsel-node/client/tamsel_client.h"

// libuv's, exported by the host.
extern "C" uv_loop_s* uv_default_loop(void);

namespace tamsel_node::client {
namespace {

using binding::BindingResult;
using binding::NapiError;
using kelvane_common::fail;

// Constant-initialised: a static registration may set it before main().
ExtraExports extra_exports = nullptr;

// An environment's share of the runtime with the natives of its instances,
// which go first: the last share given up lets the runtime run until their
// parts have ended.
struct EnvironmentHold {
  EnvironmentShare share;
  std::shared_ptr<EnvironmentClients> clients = std::make_shared<EnvironmentClients>();

  [[nodiscard]] bool held() const { return share.held(); }
  void release() {
    clients->drop_all();
    share.release();
  }
};

// The instance data of one environment.
struct EnvironmentState {
  // Owned by the environment's clean-up hook, which outlives every
  // JavaScript call of the environment.
  EnvironmentHold* share = nullptr;
  napi_ref class_ref = nullptr;
  // Shut by its own clean-up hook, which runs before the host's clean-up of
  // its thread-safe function and before the share is given up; freed here.
  std::shared_ptr<SettlementQueue> settlements;
  // Starts the environment's calls on the runtime; freed here, with any
  // call a stopped runtime left unstarted.
  std::shared_ptr<CallLauncher> launcher;
  LastReceiver last_receiver;
};

void delete_state(napi_env env, void* data, void* /*hint*/) {
  auto* state = static_cast<EnvironmentState*>(data);
  if (state->class_ref != nullptr) napi_delete_reference(env, state->class_ref);
  if (state->last_receiver.receiver != nullptr) napi_delete_reference(env, state->last_receiver.receiver);
  delete state;
}

void release_share(void* data) {
  auto* hold = static_cast<EnvironmentHold*>(data);
  hold->release();
  delete hold;
}

EnvironmentState* environment_state(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvironmentState*>(data);
}

napi_value undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

// What the process's exit asks of an environment: its settlement queue shuts
// (runtime threads then drop the outcomes of calls still running instead of
// handing them over), then on the main thread the runtime stops and its
// threads are joined, in a worker the share alone is given up. Idempotent.
void release_for_exit(napi_env env, EnvironmentHold& share, bool main_thread) {
  if (auto* state = environment_state(env); state != nullptr && state->settlements != nullptr) {
    state->settlements->close();
  }
  if (share.held()) {
    if (main_thread) stop_for_exit();
    share.release();
  }
}

napi_value release_runtime_callback(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    std::size_t argc = 1;
    napi_value argument = nullptr;
    void* data = nullptr;
    napi_status status = napi_get_cb_info(env, info, &argc, &argument, nullptr, &data);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to read the arguments"));
    auto main_thread = binding::read_bool(env, argument);
    if (!main_thread) return fail(std::move(main_thread).error());
    release_for_exit(env, *static_cast<EnvironmentHold*>(data), *main_thread);
    return undefined(env);
  });
}

// The main thread's environment runs on the host's default loop, each
// worker's on a loop of its own.
bool on_main_thread(napi_env env) {
  uv_loop_s* loop = nullptr;
  return napi_get_uv_event_loop(env, &loop) == napi_ok && loop == uv_default_loop();
}

napi_value exit_listener(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    void* data = nullptr;
    napi_status status = napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to read the arguments"));
    release_for_exit(env, *static_cast<EnvironmentHold*>(data), on_main_thread(env));
    return undefined(env);
  });
}

// process.once('exit', exit_listener): what neither process.exit() nor an
// uncaught exception runs otherwise, whoever loaded the addon.
BindingResult<void> listen_for_exit(napi_env env, EnvironmentHold* share) {
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value once = nullptr;
  std::array<napi_value, 2> arguments{};
  napi_value ignored = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_get_named_property(env, global, "process", &process);
  if (status == napi_ok) status = napi_get_named_property(env, process, "once", &once);
  if (status == napi_ok) status = napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &arguments[0]);
  if (status == napi_ok) {
    status = napi_create_function(env, "releaseRuntimeAtExit", NAPI_AUTO_LENGTH, exit_listener, share, &arguments[1]);
  }
  if (status == napi_ok) status = napi_call_function(env, process, once, arguments.size(), arguments.data(), &ignored);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to listen for the process's exit"));
  return {};
}

BindingResult<EnvironmentState*> prepare_environment(napi_env env) {
  if (auto* existing = environment_state(env)) return existing;
  auto state = std::make_unique<EnvironmentState>();
  auto share = std::make_unique<EnvironmentHold>();
  napi_status status = napi_add_env_cleanup_hook(env, release_share, share.get());
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to register the clean-up hook"));
  state->launcher = CallLauncher::create(share->share.runtime());
  state->share = share.release();
  status = napi_set_instance_data(env, state.get(), delete_state, nullptr);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to set the instance data"));
  auto* prepared = state.release();
  // After the share's hook: clean-up hooks run in reverse order, so the
  // queue shuts before the runtime stops.
  auto settlements = SettlementQueue::create(env);
  if (!settlements) return fail(std::move(settlements).error());
  prepared->settlements = std::move(*settlements);
  auto listening = listen_for_exit(env, prepared->share);
  if (!listening) return fail(std::move(listening).error());
  return prepared;
}

BindingResult<napi_value> build_exports(napi_env env, napi_value exports) {
  auto state = prepare_environment(env);
  if (!state) return fail(std::move(state).error());

  auto tamsel_client = define_class(env);
  if (!tamsel_client) return fail(std::move(tamsel_client).error());
  if ((*state)->class_ref == nullptr) {
    napi_status status = napi_create_reference(env, *tamsel_client, 1, &(*state)->class_ref);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to keep the class `TamselClient`"));
  }

  auto maximum_read_size = binding::make_uint32(env, MAXIMUM_READ_SIZE);
  if (!maximum_read_size) return fail(std::move(maximum_read_size).error());

  napi_value init_logging = nullptr;
  napi_status status =
      napi_create_function(env, "initLogging", NAPI_AUTO_LENGTH, init_logging_callback, nullptr, &init_logging);
  if (status != napi_ok) {
    return fail(NapiError::from_call(env, status, "Failed to register function `init_logging`"));
  }

  napi_value release_runtime = nullptr;
  status = napi_create_function(env, "releaseRuntime", NAPI_AUTO_LENGTH, release_runtime_callback, (*state)->share,
                                &release_runtime);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create the runtime release"));
  napi_value description = nullptr;
  napi_value symbol = nullptr;
  napi_value global = nullptr;
  napi_value symbol_object = nullptr;
  napi_value symbol_for = nullptr;
  auto name = binding::make_string(env, RELEASE_RUNTIME_SYMBOL);
  if (!name) return fail(std::move(name).error());
  description = *name;
  // Symbol.for, so that the loader finds it by its registered name.
  if ((status = napi_get_global(env, &global)) != napi_ok ||
      (status = napi_get_named_property(env, global, "Symbol", &symbol_object)) != napi_ok ||
      (status = napi_get_named_property(env, symbol_object, "for", &symbol_for)) != napi_ok ||
      (status = napi_call_function(env, symbol_object, symbol_for, 1, &description, &symbol)) != napi_ok) {
    return fail(NapiError::from_call(env, status, "Failed to create the runtime release symbol"));
  }

  const auto exported = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor properties[] = {
      {CLASS_NAME, nullptr, nullptr, nullptr, nullptr, *tamsel_client, exported, nullptr},
      {"MAXIMUM_READ_SIZE", nullptr, nullptr, nullptr, nullptr, *maximum_read_size, napi_enumerable, nullptr},
      {"initLogging", nullptr, nullptr, nullptr, nullptr, init_logging, exported, nullptr},
      {nullptr, symbol, nullptr, nullptr, nullptr, release_runtime, napi_configurable, nullptr},
  };
  status = napi_define_properties(env, exports, std::size(properties), properties);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to define the exports"));

  if (extra_exports != nullptr) {
    status = extra_exports(env, exports);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to define the extra exports"));
  }
  return exports;
}

}  // namespace

napi_value init_module(napi_env env, napi_value exports) {
  return binding::run_callback(env, [&] { return build_exports(env, exports); });
}

RuntimeHold environment_runtime(napi_env env) {
  auto* state = environment_state(env);
  if (state == nullptr) return nullptr;
  return state->share->share.runtime();
}

std::shared_ptr<EnvironmentClients> environment_clients(napi_env env) {
  auto* state = environment_state(env);
  return state == nullptr ? nullptr : state->share->clients;
}

napi_value environment_class(napi_env env) {
  auto* state = environment_state(env);
  napi_value constructor = nullptr;
  if (state == nullptr || state->class_ref == nullptr) return nullptr;
  if (napi_get_reference_value(env, state->class_ref, &constructor) != napi_ok) return nullptr;
  return constructor;
}

LastReceiver* environment_last_receiver(napi_env env) {
  auto* state = environment_state(env);
  return state == nullptr ? nullptr : &state->last_receiver;
}

std::shared_ptr<SettlementQueue> environment_settlements(napi_env env) {
  auto* state = environment_state(env);
  return state == nullptr ? nullptr : state->settlements;
}

CallLauncher* environment_launcher(napi_env env) {
  auto* state = environment_state(env);
  return state == nullptr ? nullptr : state->launcher.get();
}

BindingResult<CallEnvironment> environment_for_call(napi_env env) {
  auto* state = environment_state(env);
  if (state == nullptr || !state->share->held()) {
    return fail(NapiError::generic_failure("The runtime of this process has been shut down"));
  }
  if (state->settlements == nullptr) return fail(NapiError::generic_failure("The environment has no settlement queue"));
  if (state->launcher == nullptr) return fail(NapiError::generic_failure("The environment has no call launcher"));
  return CallEnvironment{&state->settlements, state->launcher.get()};
}

void set_extra_exports(ExtraExports extra) { extra_exports = extra; }

}  // namespace tamsel_node::client
