/*
 * Turns NapiError values into JavaScript errors. status_name maps a status to its table entry.
 * from_call prefers an exception already pending in the host over the status it was given.
 * to_js_error and throw_js_error either hand that pending exception back or build an Error with a
 * code and a message, and the throw functions check for a pending exception first, so a failure
 * raises at most one exception.
 */
#include "tamsel-node/binding/error.h"

#include <array>

#include "common/debug/debug_text.h"

namespace tamsel_node::binding {
namespace {

// Indexed by napi_status.
constexpr std::array<std::string_view, 24> STATUS_NAMES = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
    "CannotRunJs",
};
// Keeps the table's last entry at napi_cannot_run_js, so each index below 24 names the status of
// that number and larger numbers read as "Unknown".
static_assert(STATUS_NAMES.size() == napi_cannot_run_js + 1);

// Returns nullptr on failure, so to_js_error can check both strings with one test.
napi_value string_or_null(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, text.data(), text.size(), &value) != napi_ok) return nullptr;
  return value;
}

}  // namespace

std::string_view status_name(napi_status status) {
  auto index = static_cast<std::size_t>(status);
  return index < STATUS_NAMES.size() ? STATUS_NAMES[index] : std::string_view("Unknown");
}

NapiError NapiError::from_call(napi_env env, napi_status status, std::string message) {
  bool pending = false;
  // A pending exception replaces the given status and drops the message, so with_suffix and
  // to_js_error leave the host's own text alone.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    return NapiError{napi_pending_exception, {}, true};
  }
  // A call that reported napi_ok still yields a failure status, so an error never carries Ok.
  return NapiError{status == napi_ok ? napi_generic_failure : status, std::move(message)};
}

NapiError NapiError::with_suffix(std::string_view suffix) && {
  if (!pending) message.append(suffix);
  return std::move(*this);
}

std::string NapiError::debug_text() const {
  return kelvane_common::debug::Record("NapiError")
      .field("status", status_name(status))
      .field("message", kelvane_common::debug::quoted(message))
      .field("pending", pending ? "true" : "false")
      .finish();
}

BindingResult<napi_value> to_js_error(napi_env env, const NapiError& error) {
  if (error.pending) {
    napi_value exception = nullptr;
    // When the exception cannot be taken, a new Error is built instead, with the message "Pending
    // exception".
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) return exception;
  }
  napi_value code = string_or_null(env, status_name(error.status));
  napi_value message = string_or_null(env, error.pending ? std::string_view("Pending exception") : error.message);
  napi_value js_error = nullptr;
  if (code == nullptr || message == nullptr) {
    return kelvane_common::fail(NapiError::generic_failure("Failed to create a JavaScript string"));
  }
  napi_status status = napi_create_error(env, code, message, &js_error);
  if (status != napi_ok) return kelvane_common::fail(NapiError::from_call(env, status, "Failed to create an error"));
  return js_error;
}

void throw_js_error(napi_env env, const NapiError& error) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  auto js_error = to_js_error(env, error);
  if (js_error) {
    napi_throw(env, *js_error);
    return;
  }
  // The host would not even make the error value: throw its text alone.
  std::string fallback(error.message);
  // The status name is passed as the code and the raw message as text, for napi_throw_error to
  // build its own strings from.
  napi_throw_error(env, std::string(status_name(error.status)).c_str(), fallback.c_str());
}

void throw_plain_error(napi_env env, const char* message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  napi_throw_error(env, nullptr, message);
}

}  // namespace tamsel_node::binding
