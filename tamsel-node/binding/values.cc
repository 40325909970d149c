/*
 * Converts between JavaScript and C++ values for the binding layer and reports each failure as a
 * NapiError. The read_* functions check a value's type and range, and on a wrong type they
 * describe what was given. ShapeReader reads named properties of one object and treats undefined
 * as absent. ObjectBuilder creates an object and sets properties on it, keeping the first failure,
 * so that a chain of set calls can be checked once at finish.
 */
#include "tamsel-node/binding/values.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "common/debug/debug_text.h"

namespace tamsel_node::binding {
namespace {

using kelvane_common::fail;

// "the number 5", "null", "a string": the value given, as a failure names it.
std::string describe(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // A failed type read is described as an unknown type rather than reported, since this text only
  // goes into another error's message.
  if (napi_typeof(env, value, &type) != napi_ok) return "a value of unknown type";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: {
      bool flag = false;
      napi_get_value_bool(env, value, &flag);
      return flag ? "the boolean true" : "the boolean false";
    }
    case napi_number: {
      double number = 0;
      napi_get_value_double(env, value, &number);
      // number_text spells NaN and the infinities as JavaScript does, so a bad read can say "the
      // number NaN".
      return "the number " + number_text(number);
    }
    case napi_string: return "a string";
    case napi_symbol: return "a symbol";
    case napi_object: return "an object";
    case napi_function: return "a function";
    case napi_external: return "an external value";
    case napi_bigint: return "a bigint";
  }
  return "a value of unknown type";
}

NapiError conversion_error(napi_env env, napi_status status, napi_value value, std::string_view expected) {
  NapiError error = NapiError::from_call(env, status, {});
  // With a host exception pending the message stays empty; otherwise it reads, for example,
  // "Expected a string, got the number 5".
  if (!error.pending) error.message = fmt::format("Expected {}, got {}", expected, describe(env, value));
  return error;
}

}  // namespace

BindingResult<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to read the type of a value"));
  return type;
}

bool is_undefined_or_null(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  // A value whose type cannot be read counts as neither undefined nor null.
  return type && (*type == napi_undefined || *type == napi_null);
}

BindingResult<std::string> read_string(napi_env env, napi_value value) {
  std::size_t length = 0;
  // A null buffer makes the call return only the UTF-8 length in bytes, without the NUL.
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return fail(conversion_error(env, status, value, "a string"));
  // Room for the terminating NUL the call always writes.
  std::vector<char> buffer(length + 1);
  status = napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &length);
  if (status != napi_ok) return fail(conversion_error(env, status, value, "a string"));
  // The length from the second call is the count of bytes copied, so the string is built from it
  // rather than from the first length.
  return std::string(buffer.data(), length);
}

BindingResult<double> read_number(napi_env env, napi_value value) {
  double number = 0;
  napi_status status = napi_get_value_double(env, value, &number);
  if (status != napi_ok) return fail(conversion_error(env, status, value, "a number"));
  return number;
}

BindingResult<std::uint64_t> read_unsigned(napi_env env, napi_value value, std::string_view what,
                                           std::uint64_t maximum) {
  auto number = read_number(env, value);
  // A wrong type fails with read_number's message, "Expected a number, got ...".
  if (!number) return fail(std::move(number).error());
  // NaN fails the first comparison. Every maximum is at most 2^53 - 1, so
  // it converts to a double exactly.
  if (!(*number >= 0) || *number > static_cast<double>(maximum) || std::trunc(*number) != *number) {
    return fail(NapiError::invalid_arg(
        fmt::format("{} {} is not an integer from 0 to {}", what, number_text(*number), maximum)));
  }
  return static_cast<std::uint64_t>(*number);
}

BindingResult<std::int64_t> read_time_ms(napi_env env, napi_value value, std::string_view what) {
  auto number = read_number(env, value);
  if (!number) return fail(std::move(number).error());
  const bool integer = std::trunc(*number) == *number;  // false for NaN and the infinities
  // -1 is the lowest value accepted; -2 is rejected as before the Unix epoch, while -1.5 is not an
  // integer and falls through to the next test.
  if (integer && *number < -1) {
    return fail(NapiError::invalid_arg(fmt::format("{} {} is before the Unix epoch", what, number_text(*number))));
  }
  if (!integer || *number > static_cast<double>(MAXIMUM_SAFE_INTEGER)) {
    return fail(NapiError::invalid_arg(
        fmt::format("{} {} is not an integer from -1 to {}", what, number_text(*number), MAXIMUM_SAFE_INTEGER)));
  }
  // The checks above leave only an integer from -1 to MAXIMUM_SAFE_INTEGER, so the conversion is
  // exact.
  return static_cast<std::int64_t>(*number);
}

BindingResult<bool> read_bool(napi_env env, napi_value value) {
  bool flag = false;
  napi_status status = napi_get_value_bool(env, value, &flag);
  if (status != napi_ok) return fail(conversion_error(env, status, value, "a boolean"));
  return flag;
}

BindingResult<napi_value> make_string(napi_env env, std::string_view utf8) {
  napi_value value = nullptr;
  napi_status status = napi_create_string_utf8(env, utf8.data(), utf8.size(), &value);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create a JavaScript string"));
  return value;
}

BindingResult<napi_value> make_lossy_string(napi_env env, std::string_view bytes) {
  return make_string(env, kelvane_common::debug::lossy_utf8(bytes));
}

BindingResult<napi_value> make_int64(napi_env env, std::int64_t number) {
  napi_value value = nullptr;
  napi_status status = napi_create_int64(env, number, &value);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create a JavaScript number"));
  return value;
}

BindingResult<napi_value> make_uint32(napi_env env, std::uint32_t number) {
  napi_value value = nullptr;
  napi_status status = napi_create_uint32(env, number, &value);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create a JavaScript number"));
  return value;
}

BindingResult<napi_value> make_bool(napi_env env, bool flag) {
  napi_value value = nullptr;
  napi_status status = napi_get_boolean(env, flag, &value);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create a JavaScript boolean"));
  return value;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";  // also -0, as JavaScript prints it
  return fmt::format("{}", value);
}

BindingResult<std::optional<napi_value>> ShapeReader::property(const char* name) const {
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env_, value_, name, &value);
  if (status != napi_ok) {
    return fail(NapiError::from_call(env_, status, fmt::format("Failed to read the property `{}`", name)));
  }
  auto type = type_of(env_, value);
  if (!type) return fail(std::move(type).error());
  // Only undefined reads as absent; a null property is returned as a present value, for the
  // caller's reader to accept or reject.
  if (*type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

BindingResult<std::uint64_t> ShapeReader::required_unsigned(const char* name, std::uint64_t maximum) const {
  // The field name is passed as `what`, so for a field named size a bad value fails as "size 1.5
  // is not an integer from 0 to ...".
  return required(name, [&](napi_env env, napi_value value) { return read_unsigned(env, value, name, maximum); });
}

BindingResult<std::optional<std::uint64_t>> ShapeReader::optional_unsigned(const char* name,
                                                                          std::uint64_t maximum) const {
  return optional(name, [&](napi_env env, napi_value value) { return read_unsigned(env, value, name, maximum); });
}

BindingResult<std::optional<std::int64_t>> ShapeReader::optional_time_ms(const char* name) const {
  return optional(name, [&](napi_env env, napi_value value) { return read_time_ms(env, value, name); });
}

// With shape_ "Options" and name "size" this gives " on Options.size", a text for with_suffix.
std::string ShapeReader::suffix(std::string_view name) const { return fmt::format(" on {}.{}", shape_, name); }

NapiError ShapeReader::missing(std::string_view name) {
  return NapiError::invalid_arg(fmt::format("Missing field `{}`", name));
}

ObjectBuilder::ObjectBuilder(napi_env env) : env_(env) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  // The failure is stored in object_, so every later set is skipped and finish returns it.
  if (status != napi_ok) {
    object_ = fail(NapiError::from_call(env, status, "Failed to create a JavaScript object"));
  } else {
    object_ = object;
  }
}

ObjectBuilder& ObjectBuilder::set(const char* name, BindingResult<napi_value> value) {
  // The first failure is kept, and no later property is set.
  if (!object_) return *this;
  if (!value) {
    // A failed value, such as a failed make_string result, becomes the builder's failure, so
    // callers can pass make_* results in without checking them.
    object_ = fail(std::move(value).error());
    return *this;
  }
  napi_status status = napi_set_named_property(env_, *object_, name, *value);
  if (status != napi_ok) {
    object_ = fail(NapiError::from_call(env_, status, fmt::format("Failed to set the property `{}`", name)));
  }
  return *this;
}

// Moves the result out, so the builder is used once and then discarded.
BindingResult<napi_value> ObjectBuilder::finish() && { return std::move(object_); }

}  // namespace tamsel_node::binding
