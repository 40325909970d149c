#include "tamsel-node/client/tamsel_client.h"

#include "tamsel-node/client/connect.h"
#include "tamsel-node/client/data_methods.h"
#include "tamsel-node/client/method_frame.h"
#include "tamsel-node/client/module.h"
#include "tamsel-node/client/namespace_methods.h"
#include "tamsel-node/client/runtime_scope.h"
#include "tamsel-node/client/session_methods.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace tamsel_node::client {
namespace {

using binding::BindingResult;
using binding::NapiError;
using kelvane_common::fail;

// Distinguishes this addon's instances from objects wrapped by anything else.
constexpr napi_type_tag TAMSEL_CLIENT_TAG = {0x7a3c'51e9'0d46'4b8fULL, 0xa1f2'6c08'93be'e457ULL};

constexpr const char* UNWRAP_FAILED = "Failed to unwrap exclusive reference of `TamselClient` type from napi value";

// Set by `new_instance` around its `napi_new_instance` call only.
thread_local bool constructing = false;

napi_value constructor_callback(napi_env env, napi_callback_info info) {
  if (!constructing) {
    binding::throw_plain_error(env, "Class contains no `constructor`, can not new it!");
    return nullptr;
  }
  napi_value self = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr);
  return self;
}

constexpr auto INSTANCE = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
constexpr auto STATIC = napi_static;

// A method's callback is its frame instantiated for it (`async_method<M>`,
// `async_factory<M>`, `sync_method<M>`, method_frame.h).
constexpr napi_property_descriptor method(const char* name, napi_property_attributes attributes,
                                          napi_callback callback) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, attributes, nullptr};
}

// In the order in which the properties are defined on the class.
const std::array<napi_property_descriptor, 31> PROPERTIES = {
    method("checkAccess", INSTANCE, async_method<CheckAccess>),
    method("checkin", INSTANCE, async_method<Checkin>),
    method("checkinAll", INSTANCE, async_method<CheckinAll>),
    method("checkout", INSTANCE, async_method<Checkout>),
    method("close", INSTANCE, async_method<Close>),
    method("closeDirectory", INSTANCE, sync_method<CloseDirectory>),
    method("connect", STATIC, async_factory<Connect>),
    method("connectDirect", STATIC, async_factory<ConnectDirect>),
    method("create", INSTANCE, async_method<Create>),
    method("getAttributes", INSTANCE, async_method<GetAttributes>),
    method("getExtendedAttribute", INSTANCE, async_method<GetExtendedAttribute>),
    method("invalidateCache", INSTANCE, sync_method<InvalidateCache>),
    method("listDelegations", INSTANCE, sync_method<ListDelegations>),
    method("listExtendedAttributes", INSTANCE, async_method<ListExtendedAttributes>),
    method("listImmutableSubtrees", INSTANCE, async_method<ListImmutableSubtrees>),
    method("lookupInode", INSTANCE, async_method<LookupInode>),
    method("openDirectory", INSTANCE, async_method<OpenDirectory>),
    method("openFile", INSTANCE, async_method<OpenFile>),
    method("prefetch", INSTANCE, async_method<Prefetch>),
    method("readDirectory", INSTANCE, async_method<ReadDirectory>),
    method("readInode", INSTANCE, async_method<ReadInode>),
    method("readlink", INSTANCE, async_method<Readlink>),
    method("releaseFile", INSTANCE, async_method<ReleaseFile>),
    method("rename", INSTANCE, async_method<Rename>),
    method("setCacheExpiry", INSTANCE, sync_method<SetCacheExpiry>),
    method("setImmutable", INSTANCE, async_method<SetImmutable>),
    method("setMutable", INSTANCE, async_method<SetMutable>),
    method("setattr", INSTANCE, async_method<Setattr>),
    method("sync", INSTANCE, async_method<Sync>),
    method("unlink", INSTANCE, async_method<Unlink>),
    method("writeData", INSTANCE, async_method<WriteData>),
};

constexpr const char* RUNTIME_SHUT_DOWN = "The runtime of this process has been shut down";

}  // namespace

// What a JavaScript instance owns: its native client (until its environment
// drops it), and a hold on the runtime that client's parts were made on. The
// environment may finalize the instance after its share stopped the runtime;
// the parts' destructors then still post to the runtime's executors, so the
// hold is given up after them.
//
// It also keeps what the JavaScript engine was told its client holds
// (tamsel_client.h); JavaScript thread only.
struct Wrapped {
  RuntimeHold runtime;
  std::shared_ptr<TamselClient> native;
  std::shared_ptr<EnvironmentClients> clients;
  std::int64_t reported_bytes = 0;
  // The first look, when the instance is made, is due at once.
  std::chrono::steady_clock::time_point next_estimate{};

  Wrapped(RuntimeHold held, std::shared_ptr<TamselClient> client, std::shared_ptr<EnvironmentClients> environment)
      : runtime(std::move(held)), native(std::move(client)), clients(std::move(environment)) {}
  Wrapped(const Wrapped&) = delete;
  Wrapped& operator=(const Wrapped&) = delete;
  ~Wrapped() {
    if (clients != nullptr) clients->remove(this);
  }

  // Tells the engine how the estimate moved since the last report; at most
  // once per interval.
  void report_resident(napi_env env) {
    if (native == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_estimate) return;
    next_estimate = now + RESIDENT_ESTIMATE_INTERVAL;
    adjust(env, static_cast<std::int64_t>(native->resident_estimate()) - reported_bytes);
  }
  // Takes back everything reported.
  void withdraw_resident(napi_env env) { adjust(env, -reported_bytes); }

 private:
  void adjust(napi_env env, std::int64_t change) {
    if (change == 0) return;
    std::int64_t ignored = 0;
    // Only the engine's scheduling of collections depends on it.
    if (napi_adjust_external_memory(env, change, &ignored) == napi_ok) reported_bytes += change;
  }
};

bool EnvironmentClients::add(Wrapped* wrapped) {
  if (dropped_) return false;
  instances_.insert(wrapped);
  return true;
}

void EnvironmentClients::drop_all() {
  dropped_ = true;
  for (Wrapped* wrapped : instances_) wrapped->native.reset();
}

namespace {

void drop_native(napi_env env, void* data, void* /*hint*/) {
  auto* wrapped = static_cast<Wrapped*>(data);
  wrapped->withdraw_resident(env);
  delete wrapped;
}

}  // namespace

NapiError TamselClient::map_error(tamsel_client::err::FileError error) {
  return NapiError::generic_failure(error.debug_text());
}

std::uint64_t TamselClient::resident_estimate() const {
  if (file_system == nullptr) return 0;
  return CONNECTED_CLIENT_BYTES + file_system->cache().held_bytes_estimate();
}

BindingResult<napi_value> define_class(napi_env env) {
  napi_value constructor = nullptr;
  napi_status status = napi_define_class(env, CLASS_NAME, NAPI_AUTO_LENGTH, constructor_callback, nullptr,
                                         PROPERTIES.size(), PROPERTIES.data(), &constructor);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to define the class `TamselClient`"));
  return constructor;
}

BindingResult<napi_value> new_instance(napi_env env, napi_value constructor, std::shared_ptr<TamselClient> native) {
  auto runtime = require_runtime(env);
  if (!runtime) return fail(std::move(runtime).error());
  napi_value object = nullptr;
  constructing = true;
  napi_status status = napi_new_instance(env, constructor, 0, nullptr, &object);
  constructing = false;
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to construct class `TamselClient`"));

  status = napi_type_tag_object(env, object, &TAMSEL_CLIENT_TAG);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to tag class `TamselClient`"));

  auto clients = environment_clients(env);
  if (clients == nullptr) return fail(NapiError::generic_failure(RUNTIME_SHUT_DOWN));
  auto holder = std::make_unique<Wrapped>(std::move(*runtime), std::move(native), clients);
  if (!clients->add(holder.get())) return fail(NapiError::generic_failure(RUNTIME_SHUT_DOWN));
  status = napi_wrap(env, object, holder.get(), drop_native, nullptr, nullptr);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to wrap native object of class `TamselClient`"));
  Wrapped* wrapped = holder.release();  // owned by the JavaScript object from here on
  wrapped->report_resident(env);
  return object;
}

namespace {

// The instance of the environment's last unwrap, if `object` is that one
// and still alive: it passed the checks then, and stays as it was (nothing
// removes or changes a wrap). Its holder lives as long as the instance, and
// a weak reference reads as empty once the instance is gone.
Wrapped* last_wrapped(napi_env env, LastReceiver* last, napi_value object) {
  if (last == nullptr || last->receiver == nullptr) return nullptr;
  napi_value receiver = nullptr;
  bool same = false;
  if (napi_get_reference_value(env, last->receiver, &receiver) != napi_ok || receiver == nullptr) return nullptr;
  if (napi_strict_equals(env, receiver, object, &same) != napi_ok || !same) return nullptr;
  return static_cast<Wrapped*>(last->wrapped);
}

// The native of a call's receiver; the call is where an instance looks at
// its client's estimate again.
BindingResult<std::shared_ptr<TamselClient>> native_of(napi_env env, Wrapped& wrapped) {
  if (wrapped.native == nullptr) return fail(NapiError::generic_failure(RUNTIME_SHUT_DOWN));
  wrapped.report_resident(env);
  return wrapped.native;
}

void remember(napi_env env, LastReceiver* last, napi_value object, Wrapped* wrapped) {
  if (last == nullptr) return;
  if (last->receiver != nullptr) napi_delete_reference(env, last->receiver);
  last->receiver = nullptr;
  if (napi_create_reference(env, object, 0, &last->receiver) != napi_ok) last->receiver = nullptr;
  last->wrapped = wrapped;
}

}  // namespace

BindingResult<std::shared_ptr<TamselClient>> unwrap(napi_env env, napi_value object) {
  // A client's calls mostly come one after another on the same instance:
  // that one is recognised by identity, without the tag check and the
  // unwrap, two property look-ups each.
  LastReceiver* last = environment_last_receiver(env);
  if (Wrapped* wrapped = last_wrapped(env, last, object)) return native_of(env, *wrapped);
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, object, &type);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, UNWRAP_FAILED));
  if (type != napi_object) return fail(NapiError{napi_object_expected, UNWRAP_FAILED});
  bool tagged = false;
  status = napi_check_object_type_tag(env, object, &TAMSEL_CLIENT_TAG, &tagged);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, UNWRAP_FAILED));
  if (!tagged) return fail(NapiError::invalid_arg(UNWRAP_FAILED));
  void* data = nullptr;
  status = napi_unwrap(env, object, &data);
  if (status != napi_ok || data == nullptr) {
    return fail(NapiError::from_call(env, status == napi_ok ? napi_invalid_arg : status, UNWRAP_FAILED));
  }
  remember(env, last, object, static_cast<Wrapped*>(data));
  return native_of(env, *static_cast<Wrapped*>(data));
}

}  // namespace tamsel_node::client
