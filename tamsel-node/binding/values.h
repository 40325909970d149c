// Scalar conversions between JavaScript values and C++ values, and the two
// helpers every object shape is built from: ShapeReader (properties of an
// input object, in order) and ObjectBuilder (properties of a result object,
// in order).
//
// Scalars go through N-API's own value functions. A value of the wrong type
// is an error whose status is the one of the failed call ("NumberExpected",
// "StringExpected", "BooleanExpected") and whose message names the expected
// type and the value given.
//
// Numbers are read as doubles and checked, one reader per kind of number:
// `read_unsigned` (an integer from 0 to a maximum) and `read_time_ms` (a time
// in milliseconds, where -1 has its own meaning). Every number taken from
// JavaScript goes through one of them: N-API's integer readers truncate
// fractions, read NaN and the infinities as 0 and wrap negative numbers, so
// `{ size: NaN }` would become a size of 0 and a length of -1 one of
// 4294967295. A number a reader refuses is InvalidArg, its message starting
// with the name of the number ("length -1 is not an integer from 0 to
// 4294967295").
//
// Absent versus null: a property is absent only when it reads as undefined;
// null is a value like any other and fails a type check.
//
// Thread safety: JavaScript thread of the environment only.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tamsel-node/binding/error.h"

namespace tamsel_node::binding {

[[nodiscard]] BindingResult<napi_valuetype> type_of(napi_env env, napi_value value);
[[nodiscard]] bool is_undefined_or_null(napi_env env, napi_value value);

[[nodiscard]] BindingResult<std::string> read_string(napi_env env, napi_value value);
// Any number, unchecked: for readers that check it themselves.
[[nodiscard]] BindingResult<double> read_number(napi_env env, napi_value value);

// Number.MAX_SAFE_INTEGER, 2^53 - 1: past it JavaScript numbers stop naming
// each integer, so no reader accepts more.
inline constexpr std::uint64_t MAXIMUM_SAFE_INTEGER = (std::uint64_t{1} << 53) - 1;
inline constexpr std::uint64_t MAXIMUM_UINT32 = 0xFFFF'FFFF;

// An integer from 0 to `maximum` (at most MAXIMUM_SAFE_INTEGER). Anything
// else (a negative number, a fraction, NaN, an infinity, a number above
// `maximum`) is InvalidArg: "<what> <value> is not an integer from 0 to
// <maximum>".
[[nodiscard]] BindingResult<std::uint64_t> read_unsigned(napi_env env, napi_value value, std::string_view what,
                                                         std::uint64_t maximum);

// A time in milliseconds after the Unix epoch: an integer from -1 to
// MAXIMUM_SAFE_INTEGER, where -1 means what its field makes it mean. A lower
// integer is InvalidArg "<what> <value> is before the Unix epoch"; a
// fraction, NaN, an infinity or a number above the maximum is InvalidArg
// "<what> <value> is not an integer from -1 to 9007199254740991".
[[nodiscard]] BindingResult<std::int64_t> read_time_ms(napi_env env, napi_value value, std::string_view what);

[[nodiscard]] BindingResult<bool> read_bool(napi_env env, napi_value value);

[[nodiscard]] BindingResult<napi_value> make_string(napi_env env, std::string_view utf8);
// Bytes that should be text (names, link targets): decoded as UTF-8 with
// every maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] BindingResult<napi_value> make_lossy_string(napi_env env, std::string_view bytes);
[[nodiscard]] BindingResult<napi_value> make_int64(napi_env env, std::int64_t value);
[[nodiscard]] BindingResult<napi_value> make_uint32(napi_env env, std::uint32_t value);
[[nodiscard]] BindingResult<napi_value> make_bool(napi_env env, bool value);

// A number as JavaScript prints it: "4294967296", "1.5", "-1", "NaN",
// "Infinity".
[[nodiscard]] std::string number_text(double value);

// Reads the properties of one input shape. The value is not checked for being
// an object: properties are looked up on it directly, so undefined or null
// fails with the host's own TypeError and a primitive reads as an object
// without properties.
class ShapeReader {
 public:
  // `shape` is the name used in failure suffixes: " on <shape>.<property>".
  ShapeReader(napi_env env, napi_value value, std::string_view shape) : env_(env), value_(value), shape_(shape) {}

  // The property's value, or nullopt when it reads as undefined.
  [[nodiscard]] BindingResult<std::optional<napi_value>> property(const char* name) const;

  // Absent: "Missing field `name`" (InvalidArg, no suffix). A failed
  // conversion keeps its status and gains " on <shape>.<name>".
  template <typename Read>
  [[nodiscard]] auto required(const char* name, Read&& read) const
      -> BindingResult<typename std::invoke_result_t<Read, napi_env, napi_value>::value_type> {
    auto value = property(name);
    if (!value) return kelvane_common::fail(std::move(value).error());
    if (!*value) return kelvane_common::fail(missing(name));
    auto converted = read(env_, **value);
    if (!converted) return kelvane_common::fail(std::move(converted).error().with_suffix(suffix(name)));
    return converted;
  }

  // Absent: nullopt. Otherwise as `required`.
  template <typename Read>
  [[nodiscard]] auto optional(const char* name, Read&& read) const
      -> BindingResult<std::optional<typename std::invoke_result_t<Read, napi_env, napi_value>::value_type>> {
    using T = typename std::invoke_result_t<Read, napi_env, napi_value>::value_type;
    auto value = property(name);
    if (!value) return kelvane_common::fail(std::move(value).error());
    if (!*value) return std::optional<T>();
    auto converted = read(env_, **value);
    if (!converted) return kelvane_common::fail(std::move(converted).error().with_suffix(suffix(name)));
    return std::optional<T>(std::move(*converted));
  }

  // A number property read with `read_unsigned` or `read_time_ms`, its
  // refusals naming the property.
  [[nodiscard]] BindingResult<std::uint64_t> required_unsigned(const char* name, std::uint64_t maximum) const;
  [[nodiscard]] BindingResult<std::optional<std::uint64_t>> optional_unsigned(const char* name,
                                                                            std::uint64_t maximum) const;
  [[nodiscard]] BindingResult<std::optional<std::int64_t>> optional_time_ms(const char* name) const;

  // " on <shape>.<name>"
  [[nodiscard]] std::string suffix(std::string_view name) const;
  [[nodiscard]] static NapiError missing(std::string_view name);

 private:
  napi_env env_;
  napi_value value_;
  std::string_view shape_;
};

// Builds one result object: a new object whose properties are set in the
// order of the calls. The first failure is kept and later calls do nothing.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(napi_env env);

  ObjectBuilder& set(const char* name, BindingResult<napi_value> value);
  ObjectBuilder& set_int64(const char* name, std::int64_t value) { return set(name, make_int64(env_, value)); }
  ObjectBuilder& set_uint32(const char* name, std::uint32_t value) { return set(name, make_uint32(env_, value)); }
  ObjectBuilder& set_string(const char* name, std::string_view utf8) { return set(name, make_string(env_, utf8)); }
  ObjectBuilder& set_bool(const char* name, bool value) { return set(name, make_bool(env_, value)); }

  [[nodiscard]] BindingResult<napi_value> finish() &&;

 private:
  napi_env env_;
  BindingResult<napi_value> object_;
};

}  // namespace tamsel_node::binding
