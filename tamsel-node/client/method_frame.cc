/*
 * Carries one asynchronous call from its JavaScript entry to the settlement of its promise.
 * CallStart::enter takes the receiver and a strong reference, create_promise binds the deferred,
 * reference and queue into the PendingCall, and start hands it to the launcher, after which
 * CallStart owns nothing. The task records a value, a NapiError or a panic message, and complete
 * parks the call in the settlement queue under its own self_. settle then frees the reference and
 * resolves or rejects the deferred once, while discard drops the call when the environment ends.
 */
#include "tamsel-node/client/method_frame.h"

#include <new>
#include <optional>

#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "tamsel-node/client/call_launcher.h"
#include "tamsel-node/client/module.h"

namespace tamsel_node::client {

using binding::BindingResult;
using binding::NapiError;
using kelvane_common::fail;

namespace {

constexpr const char* TARGET = "tamsel_node::client";

}  // namespace

BindingResult<napi_value> undefined_value(napi_env env, std::monostate) {
  napi_value value = nullptr;
  napi_status status = napi_get_undefined(env, &value);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to get undefined"));
  return value;
}

namespace detail {

void PendingCall::set_error(NapiError&& error) noexcept { error_.emplace(std::move(error)); }

// panic_ is set first so that an allocation failure anywhere below still leaves a message to
// reject with; only a BrokenInvariant whose message was copied clears it, so settle rejects with
// that message instead.
void PendingCall::fail_unexpectedly(std::exception_ptr exception) noexcept {
  // A failure that cannot even keep its message still rejects.
  panic_ = PANIC_MESSAGE;
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const kelvane_common::error::BrokenInvariant& broken) {
    try {
      error_.emplace(NapiError::generic_failure(broken.what()));
      panic_ = nullptr;
      KELVANE_LOG_ERROR(TARGET, "asynchronous call aborted by a broken invariant: {}", broken.what());
    } catch (...) {
    }
  } catch (const std::exception& failure) {
    try {
      // error_ stays empty here; with panic_ set, settle rejects with the generic panic message
      // and the exception's text reaches only the log.
      KELVANE_LOG_ERROR(TARGET, "asynchronous call failed unexpectedly: {}", failure.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      KELVANE_LOG_ERROR(TARGET, "asynchronous call failed with a non-standard exception");
    } catch (...) {
    }
  }
}

// raw and queue are read before call is moved into self_, after which call is empty; self_ then
// keeps the call alive while deliver hands raw to the queue.
void PendingCall::complete(std::shared_ptr<PendingCall> call) noexcept {
  PendingCall* raw = call.get();
  SettlementQueue& queue = *raw->queue_;
  raw->self_ = std::move(call);
  queue.deliver(raw);
}

void PendingCall::not_started(std::shared_ptr<PendingCall> call, std::exception_ptr exception) noexcept {
  call->fail_unexpectedly(std::move(exception));
  complete(std::move(call));
}

void PendingCall::discard() noexcept {
  // The environment is going away: its JavaScript values are its to reclaim.
  auto last = std::move(self_);
}

void PendingCall::reject(napi_env env, const NapiError& error) noexcept {
  napi_value reason = nullptr;
  try {
    auto js_error = binding::to_js_error(env, error);
    if (js_error) reason = *js_error;
  } catch (...) {
  }
  if (reason == nullptr) napi_get_undefined(env, &reason);
  napi_reject_deferred(env, deferred_, reason);
  deferred_ = nullptr;
}

void PendingCall::settle(napi_env env) noexcept {
  // Moving self_ into a local frees the call when settle returns, whichever branch it leaves by.
  auto last = std::move(self_);
  napi_value receiver = nullptr;
  if (napi_get_reference_value(env, receiver_, &receiver) != napi_ok) receiver = nullptr;
  napi_delete_reference(env, receiver_);
  receiver_ = nullptr;

  // A failure without a message of its own: the body's, one that left no
  // value, or the conversion's throw.
  const char* panic = panic_;
  std::optional<BindingResult<napi_value>> converted;
  // Conversion runs only when the body succeeded; a success with no stored value and a throw
  // during conversion both fall back to the panic message.
  if (panic == nullptr && !error_) {
    try {
      if (has_value()) converted.emplace(convert(env, receiver));
    } catch (...) {
    }
    if (!converted) panic = PANIC_MESSAGE;
  }
  if (panic != nullptr) {
    // Made here, on the JavaScript thread, where there is no hurry.
    NapiError error{napi_generic_failure, {}};
    try {
      error.message = panic;
    } catch (...) {
    }
    reject(env, error);
    return;
  }
  if (error_) {
    reject(env, *error_);
    return;
  }
  BindingResult<napi_value>& value = *converted;
  if (!value) {
    reject(env, value.error());
    return;
  }
  napi_status status = napi_resolve_deferred(env, deferred_, *value);
  if (status == napi_pending_exception) {
    // Refused before the deferred was used: it can still be rejected. Any
    // other failure has consumed it.
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    reject(env, NapiError{status, RESOLVE_FAILED});
    return;
  }
  // After any other status the deferred counts as used, so it is cleared and the failure only
  // logged, never rejected a second time.
  deferred_ = nullptr;
  if (status != napi_ok) {
    try {
      KELVANE_LOG_ERROR(TARGET, "{}: {}", RESOLVE_FAILED, binding::status_name(status));
    } catch (...) {
    }
  }
}

BindingResult<CallStart> CallStart::enter(napi_env env, napi_callback_info info, napi_value* arguments,
                                          std::size_t count, const char* reference_failure) {
  std::size_t argc = count;
  napi_value receiver = nullptr;
  napi_status status = napi_get_cb_info(env, info, &argc, arguments, &receiver, nullptr);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to read the arguments"));
  if (receiver == nullptr) return fail(NapiError::invalid_arg(NO_RECEIVER));
  napi_ref reference = nullptr;
  status = napi_create_reference(env, receiver, 1, &reference);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, reference_failure));
  return CallStart(env, receiver, reference);
}

CallStart::CallStart(CallStart&& other) noexcept
    : env_(other.env_),
      receiver_(other.receiver_),
      reference_(std::exchange(other.reference_, nullptr)),
      launcher_(other.launcher_),
      call_(std::move(other.call_)) {}

// call_ is non-null only between create_promise and start, so this branch covers a failure in
// between; the call's receiver_ is cleared because the reference stays CallStart's and is deleted
// below.
CallStart::~CallStart() {
  if (call_ != nullptr) {
    // The promise exists but its task never started: nobody holds the
    // promise yet, so rejecting it only frees it.
    call_->reject(env_, NapiError::generic_failure("The call's task could not be started"));
    call_->receiver_ = nullptr;
    call_->queue_->abandon_call(env_);
  }
  if (reference_ != nullptr) napi_delete_reference(env_, reference_);
}

BindingResult<napi_value> CallStart::create_promise(std::shared_ptr<PendingCall> call, bool reuse_strand) {
  auto environment = environment_for_call(env_);
  if (!environment) return fail(std::move(environment).error());
  SettlementQueue& queue = **environment->settlements;

  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  napi_status status = napi_create_promise(env_, &deferred, &promise);
  if (status != napi_ok) return fail(NapiError::from_call(env_, status, "Failed to create the promise"));
  // begin_call comes after the promise exists, so when it fails the fresh deferred is rejected
  // with undefined to release it before the error is thrown.
  auto begun = queue.begin_call(env_);
  if (!begun) {
    napi_value reason = nullptr;
    napi_get_undefined(env_, &reason);
    napi_reject_deferred(env_, deferred, reason);
    return fail(std::move(begun).error());
  }
  // The call's fields are bound only after every fallible step, so an earlier failure leaves
  // CallStart without a call and its destructor only deletes the reference.
  launcher_ = environment->launcher;
  call->strand_reusable_ = reuse_strand;
  call->receiver_ = reference_;
  call->deferred_ = deferred;
  call->queue_ = *environment->settlements;
  call_ = std::move(call);
  return promise;
}

void CallStart::start() {
  launcher_->launch(call_);
  // From here the task settles the call and releases the reference.
  call_.reset();
  // Clearing reference_ keeps the destructor from deleting the reference the call now owns.
  reference_ = nullptr;
}

}  // namespace detail
}  // namespace tamsel_node::client
