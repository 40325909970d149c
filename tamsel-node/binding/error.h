// NapiError: the binding layer's one error type, and the JavaScript errors
// made from it.
//
// Every failure that reaches JavaScript is a status and a message. The status
// is an N-API status; its name ("InvalidArg", "StringExpected",
// "GenericFailure") becomes the `code` property of the JavaScript `Error`, the
// message its `message`. A client `FileError` arrives here already mapped
// (`TamselClient::map_error`: GenericFailure and the error's debug text).
//
// A failed N-API call may leave an exception pending in the host, for
// example the TypeError of a property read on undefined or null. That
// exception is the error to report: an error made from such a failure is
// marked `pending`, and throwing it leaves the host's exception in place
// instead of throwing a second one.
//
// Thread safety: NapiError is a plain value, made on any thread; the
// functions taking a napi_env run on that environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace tamsel_node::binding {

// "InvalidArg" for napi_invalid_arg, "StringExpected" for
// napi_string_expected...: the status's name in upper camel case; "Unknown"
// for a number that names no status.
[[nodiscard]] std::string_view status_name(napi_status status);

struct NapiError {
  napi_status status = napi_generic_failure;
  std::string message;
  // The host holds a pending exception that stands for this error.
  bool pending = false;

  [[nodiscard]] static NapiError invalid_arg(std::string message) { return {napi_invalid_arg, std::move(message)}; }
  [[nodiscard]] static NapiError generic_failure(std::string message) {
    return {napi_generic_failure, std::move(message)};
  }
  // The error of an N-API call that returned `status`: the host's pending
  // exception when there is one, else `status` with `message`.
  [[nodiscard]] static NapiError from_call(napi_env env, napi_status status, std::string message);

  // Appends `suffix` (" on Shape.property") to the message; a pending
  // exception keeps the host's own text.
  [[nodiscard]] NapiError with_suffix(std::string_view suffix) &&;

  // `NapiError { status: InvalidArg, message: "..." }`
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const NapiError&, const NapiError&) = default;
};

template <typename T>
using BindingResult = kelvane_common::Result<T, NapiError>;

// A JavaScript Error (`napi_create_error`) whose `message` is the error's
// message and whose `code` is its status name. For a pending error the
// host's exception is taken (and cleared) instead.
[[nodiscard]] BindingResult<napi_value> to_js_error(napi_env env, const NapiError& error);

// Throws the error into JavaScript (or leaves the pending one in place).
void throw_js_error(napi_env env, const NapiError& error);

// Throws a plain `Error` with `message` and no `code`.
void throw_plain_error(napi_env env, const char* message);

// Runs the native body of a JavaScript callback: its error is thrown, and so
// is any C++ exception it lets escape (as GenericFailure with its text), so
// that nothing unwinds into the host.
template <typename Body>
napi_value run_callback(napi_env env, Body&& body) noexcept {
  try {
    BindingResult<napi_value> result = body();
    if (result) return *result;
    throw_js_error(env, result.error());
  } catch (const std::exception& e) {
    throw_js_error(env, NapiError::generic_failure(e.what()));
  } catch (...) {
    throw_js_error(env, NapiError::generic_failure("Panic in native callback"));
  }
  return nullptr;
}

}  // namespace tamsel_node::binding
