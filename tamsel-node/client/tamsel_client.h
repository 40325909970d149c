// TamselClient: the native object inside every JavaScript `TamselClient`,
// and the JavaScript class around it.
//
// The class has no JavaScript constructor: `new TamselClient()` throws
// "Class contains no `constructor`, can not new it!" (a plain Error, no
// `code`). Instances come only from `new_instance`, the class factory used
// by `connect` and `connectDirect`: it lets the constructor through for its
// own call (a thread-local flag), wraps a shared native object (the
// finalizer only drops the reference, and after it the instance's hold on
// the runtime: see process_runtime.h) and type-tags the JavaScript object.
// Every unwrap checks the tag first, so an object wrapped by another addon is
// refused instead of being read as ours; the instance the environment last
// unwrapped is recognised again by identity (module.h, `LastReceiver`).
//
// The JavaScript engine sees an instance as a small object, and a client
// dropped by its program lives until the instance is collected (its
// finalizer drops it). So every instance tells the engine, as external
// memory, about what its client keeps resident (`resident_estimate`: not the
// attachment buffers' whole reservation, which is mostly never touched):
// that much when it is made, the change when a call finds the estimate
// moved (looked at most every RESIDENT_ESTIMATE_INTERVAL), and all of it
// back when it is finalized. A program that connects and drops clients is
// then collected as it goes, and one that holds a few clients is not.
//
// The class's 31 properties are defined in one raw `napi_define_class`
// table: the 29 instance methods writable, enumerable and configurable (7),
// `connect` and `connectDirect` static only (1024: not writable, enumerable
// or configurable).
//
// Threading: the JavaScript functions run on their environment's JavaScript
// thread; `map_error` runs anywhere.
#pragma once

#include <node_api.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "client/delegation/delegation_manager.h"
#include "client/err/file_error.h"
#include "client/operations/file_system.h"
#include "client/service/tamsel_service.h"
#include "client/transaction/scheduler.h"
#include "tamsel-node/binding/error.h"

namespace tamsel_node::client {

class TamselClient {
 public:
  // The handles of one connected disk (empty in the frame's test objects).
  std::optional<tamsel_client::service::OwnedTamselServiceClient> service;
  std::shared_ptr<tamsel_client::operations::TamselFileSystem> file_system;
  std::shared_ptr<tamsel_client::delegation::DelegationManager> delegation_manager;
  std::shared_ptr<tamsel_client::transaction::TransactionScheduler> transaction_scheduler;

  // The JavaScript error of a client error: status GenericFailure, message
  // the error's debug text (`NoSuchFile`, `UserError("Inode locked")`).
  [[nodiscard]] static binding::NapiError map_error(tamsel_client::err::FileError error);

  // About how many bytes this client keeps resident: a connected client's
  // fixed part (CONNECTED_CLIENT_BYTES) and what its caches hold now; 0 for
  // an object with no connection. Safe from any thread.
  [[nodiscard]] std::uint64_t resident_estimate() const;
};

// What a connected client keeps resident before its caches fill: the
// first page of each of its 100 attachment buffers (the rest of their
// 2 MiB is reserved, and touched only by attachments), its caches' and
// network's fixed structures. Measured as the resident growth per client
// of a loop that connects, makes one call, closes and drops clients
// without collecting them (bench/worker_lifetime_bench.js).
inline constexpr std::uint64_t CONNECTED_CLIENT_BYTES = 448 * 1024;

// How often, at most, an instance's calls look at its client's estimate
// again to tell the JavaScript engine of the change.
inline constexpr std::chrono::milliseconds RESIDENT_ESTIMATE_INTERVAL{10};

inline constexpr const char* CLASS_NAME = "TamselClient";

struct Wrapped;

// The natives held by one environment's instances, so that the environment
// can drop them when it gives its share of the runtime up, before the host
// finalizes the instances (which it does after that): their parts then end
// their tasks on a runtime that still runs (process_runtime.h). An instance
// whose native was dropped refuses every call, as the environment does
// then. JavaScript thread of the environment only.
class EnvironmentClients {
 public:
  EnvironmentClients() = default;
  EnvironmentClients(const EnvironmentClients&) = delete;
  EnvironmentClients& operator=(const EnvironmentClients&) = delete;

  // Drops the native of every instance made so far; later instances are
  // refused (`new_instance` fails).
  void drop_all();

  // For the instances' holders (tamsel_client.cc): `add` is false once
  // everything was dropped.
  [[nodiscard]] bool add(Wrapped* wrapped);
  void remove(Wrapped* wrapped) { instances_.erase(wrapped); }

 private:
  std::unordered_set<Wrapped*> instances_;
  bool dropped_ = false;
};

// Defines the class on `env` (`napi_define_class`).
[[nodiscard]] binding::BindingResult<napi_value> define_class(napi_env env);

// A new JavaScript instance of `constructor` holding `native` and a hold on
// the environment's runtime; fails once the environment has given its share
// up. Runs on the JavaScript thread.
[[nodiscard]] binding::BindingResult<napi_value> new_instance(napi_env env, napi_value constructor,
                                                              std::shared_ptr<TamselClient> native);

// The native object of an instance made by `new_instance`; any other value is
// refused with "Failed to unwrap exclusive reference of `TamselClient` type
// from napi value".
[[nodiscard]] binding::BindingResult<std::shared_ptr<TamselClient>> unwrap(napi_env env, napi_value object);

}  // namespace tamsel_node::client
