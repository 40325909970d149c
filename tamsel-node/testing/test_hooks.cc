// Test hooks of the testing build of the addon: the shipped sources plus this
// file, exported as `testHooks`. The shipped addon never contains it.
//
// The hooks show what the C++ side receives from a JavaScript shape (reading
// and mapping it exactly as the methods do), write result shapes from client
// values described in JavaScript, map client errors, make and unwrap
// instances through the class factory, read the external memory the
// JavaScript engine was told of, keep the runtime's threads busy
// with TLS-library work for the process-exit tests, and run calls through the
// method frames: a no-op, bodies that break an invariant, throw
// std::bad_alloc, fail with a client error, take a while or wait until the
// test opens a gate, a result that cannot be converted, a class factory and a
// synchronous method; give the frame benchmark its baseline, a plain
// thread-safe-function round trip; and send
// a request through the identity path's HTTP client, so the TLS it runs on is
// the one inside the Node process.
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <cstring>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/auth/iam/http.h"
#include "client/err/file_error.h"
#include "client/vfs/inode_attributes.h"
#include "common/async/notification.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "tamsel-node/binding/error.h"
#include "tamsel-node/binding/values.h"
#include "tamsel-node/client/connect.h"
#include "tamsel-node/client/method_frame.h"
#include "tamsel-node/client/module.h"
#include "tamsel-node/client/process_runtime.h"
#include "tamsel-node/client/settlement_queue.h"
#include "tamsel-node/client/tamsel_client.h"
#include "tamsel-node/types/connection_config.h"
#include "tamsel-node/types/create_inode_params.h"
#include "tamsel-node/types/inode_attributes.h"
#include "tamsel-node/types/options.h"
#include "tamsel-node/types/results.h"
#include "tamsel-node/types/set_attr_attributes.h"

namespace tamsel_node::testing {
namespace {

using binding::BindingResult;
using binding::NapiError;
using binding::ObjectBuilder;
using kelvane_common::fail;

// ---- small helpers for descriptions made of JavaScript values ----

BindingResult<napi_value> make_null(napi_env env) {
  // JavaScript null. Absent optional fields are described with it, and hooks that have nothing to
  // return give it back.
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return value;
}

// A signed BigInt. Timestamp seconds are signed, so a time before the epoch reads back negative,
// for example -1n.
BindingResult<napi_value> make_bigint(napi_env env, std::int64_t number) {
  napi_value value = nullptr;
  napi_status status = napi_create_bigint_int64(env, number, &value);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "bigint"));
  return value;
}

// An unsigned BigInt, for 64-bit unsigned client values (fileSystemId, rdev, size). A value above
// 2^63 then shows as itself rather than as a negative number.
BindingResult<napi_value> make_biguint(napi_env env, std::uint64_t number) {
  napi_value value = nullptr;
  napi_status status = napi_create_bigint_uint64(env, number, &value);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "bigint"));
  return value;
}

// Null for an empty optional; otherwise `make(env, value)`, where `make` returns a BindingResult.
// For example, rdev absent gives null and rdev 5 gives 5n through make_biguint.
template <typename T, typename Make>
BindingResult<napi_value> optional_value(napi_env env, const std::optional<T>& value, Make&& make) {
  if (!value) return make_null(env);
  return make(env, *value);
}

// Null when no user was given, otherwise { uid, gid } as numbers.
BindingResult<napi_value> describe_user(napi_env env, const std::optional<kelvane_common::types::UnixUserV1>& user) {
  if (!user) return make_null(env);
  return std::move(ObjectBuilder(env).set_uint32("uid", user->uid).set_uint32("gid", user->gid)).finish();
}

// A Timestamp as { seconds: bigint, nanos: number }, taken from its two accessors.
BindingResult<napi_value> describe_time(napi_env env, const tamsel_client::vfs::Timestamp& time) {
  return std::move(ObjectBuilder(env).set("seconds", make_bigint(env, time.seconds())).set_uint32("nanos", time.nanos()))
      .finish();
}

// Three cases: null when the request leaves the time alone, the string "now" when the time is to
// be set to the current time, and otherwise the given timestamp described as above.
BindingResult<napi_value> describe_time_change(napi_env env,
                                               const std::optional<tamsel_client::operations::TimeChange>& change) {
  if (!change) return make_null(env);
  if (change->is_now()) return binding::make_string(env, "now");
  return describe_time(env, *change->given());
}

// The status is not ok for a value that is not a BigInt, and that comes back as "Expected a
// bigint".
BindingResult<std::int64_t> read_bigint(napi_env env, napi_value value) {
  std::int64_t number = 0;
  bool lossless = false;
  napi_status status = napi_get_value_bigint_int64(env, value, &number, &lossless);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Expected a bigint"));
  return number;
}

// Copies the Buffer's bytes into a std::string one for one, so names holding zero bytes or
// non-UTF-8 bytes reach C++ unchanged. The copy leaves the Buffer's memory with JavaScript.
BindingResult<std::string> read_bytes(napi_env env, napi_value value) {
  void* data = nullptr;
  std::size_t length = 0;
  napi_status status = napi_get_buffer_info(env, value, &data, &length);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Expected a Buffer"));
  return std::string(static_cast<const char*>(data), length);
}

// Maps the name through the same table the methods use. A name outside it is refused with the name
// in the message.
BindingResult<tamsel_client::vfs::InodeType> read_inode_type(napi_env env, napi_value value) {
  auto name = binding::read_string(env, value);
  if (!name) return fail(std::move(name).error());
  auto type = types::inode_type_from_name(*name);
  if (!type) return fail(NapiError::invalid_arg("unknown inode type " + *name));
  return *type;
}

// [seconds (bigint), nanos]
BindingResult<tamsel_client::vfs::Timestamp> read_time(napi_env env, napi_value value) {
  // Only the first two elements are read. A value that is not an object fails here with "Expected
  // [seconds, nanos]".
  napi_value seconds = nullptr;
  napi_value nanos = nullptr;
  if (napi_get_element(env, value, 0, &seconds) != napi_ok || napi_get_element(env, value, 1, &nanos) != napi_ok) {
    return fail(NapiError::invalid_arg("Expected [seconds, nanos]"));
  }
  auto s = read_bigint(env, seconds);
  if (!s) return fail(std::move(s).error());
  // The bound 999,999,999 refuses a nanos count of one second or more instead of carrying it into
  // seconds.
  auto n = binding::read_unsigned(env, nanos, "nanos", 999'999'999);
  if (!n) return fail(std::move(n).error());
  return tamsel_client::vfs::Timestamp::from_parts(*s, static_cast<std::uint32_t>(*n));
}

// Evaluates `expression` once. On failure it returns that error from the enclosing function, which
// must return a BindingResult; otherwise it moves the value into `target`. The do/while(false)
// makes it a single statement, so it also works after an unbraced if.
#define TRY_ASSIGN(target, expression)                              \
  do {                                                              \
    auto try_result_ = (expression);                                \
    if (!try_result_) return fail(std::move(try_result_).error());  \
    target = std::move(*try_result_);                               \
  } while (false)

// Builds the client's own attribute record from a JavaScript description. Each required field
// missing or of the wrong type stops the read with that field's error, in the order listed.
BindingResult<tamsel_client::vfs::InodeAttributes> read_core_attributes(napi_env env, napi_value value) {
  binding::ShapeReader reader(env, value, "test InodeAttributes");
  tamsel_client::vfs::InodeAttributes attributes;
  std::int64_t number = 0;
  // Read as a signed 64-bit BigInt and converted to unsigned, so -1n becomes 18446744073709551615.
  // An id above 2^63 has to be given as its negative counterpart.
  TRY_ASSIGN(number, reader.required("inodeId", read_bigint));
  attributes.inode_id = kelvane_common::types::InodeIdV1(static_cast<std::uint64_t>(number));
  TRY_ASSIGN(attributes.inode_type, reader.required("inodeType", read_inode_type));
  TRY_ASSIGN(number, reader.required("size", read_bigint));
  attributes.size = static_cast<std::uint64_t>(number);
  // uid, gid and mode are each bounded to 65535 here.
  TRY_ASSIGN(attributes.uid, reader.required_unsigned("uid", 0xFFFF));
  TRY_ASSIGN(attributes.gid, reader.required_unsigned("gid", 0xFFFF));
  TRY_ASSIGN(attributes.mode, reader.required_unsigned("mode", 0xFFFF));
  // nlink may use the full unsigned 32-bit range.
  TRY_ASSIGN(attributes.nlink, reader.required_unsigned("nlink", binding::MAXIMUM_UINT32));
  TRY_ASSIGN(attributes.ctime, reader.required("ctime", read_time));
  TRY_ASSIGN(attributes.atime, reader.required("atime", read_time));
  TRY_ASSIGN(attributes.mtime, reader.required("mtime", read_time));
  TRY_ASSIGN(attributes.btime, reader.required("btime", read_time));
  // rdev is set only when given. Otherwise the record keeps its default.
  std::optional<std::int64_t> rdev;
  TRY_ASSIGN(rdev, reader.optional("rdev", read_bigint));
  if (rdev) attributes.rdev = static_cast<std::uint64_t>(*rdev);
  // symlinkTarget is optional and taken as Buffer bytes, like names.
  TRY_ASSIGN(attributes.symlink_target, reader.optional("symlinkTarget", read_bytes));
  // Present in the client, never shown to JavaScript.
  attributes.backpointers.push_back({kelvane_common::types::InodeIdV1(1), "hidden"});
  attributes.inlined_xattrs.push_back({"user.hidden", std::string("x")});
  return attributes;
}

// One directory entry: its name as Buffer bytes, its id as a BigInt (converted to unsigned as in
// read_core_attributes) and its type by name.
BindingResult<types::DirectoryEntry> read_directory_entry(napi_env env, napi_value value) {
  binding::ShapeReader reader(env, value, "test DirectoryEntry");
  types::DirectoryEntry entry;
  std::string name;
  TRY_ASSIGN(name, reader.required("name", read_bytes));
  entry.name = kelvane_common::types::DirectoryEntryName(std::move(name));
  std::int64_t id = 0;
  TRY_ASSIGN(id, reader.required("inodeId", read_bigint));
  entry.inode_id = kelvane_common::types::InodeIdV1(static_cast<std::uint64_t>(id));
  TRY_ASSIGN(entry.inode_type, reader.required("inodeType", read_inode_type));
  return entry;
}

// The status is not ok for a non-array. Elements are read in index order and the first failing one
// ends the read with its error. An empty array gives an empty vector.
template <typename Item, typename Read>
BindingResult<std::vector<Item>> read_array(napi_env env, napi_value value, Read&& read) {
  std::uint32_t length = 0;
  napi_status status = napi_get_array_length(env, value, &length);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Expected an array"));
  std::vector<Item> items;
  for (std::uint32_t index = 0; index < length; ++index) {
    napi_value element = nullptr;
    status = napi_get_element(env, value, index, &element);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "array element"));
    auto item = read(env, element);
    if (!item) return fail(std::move(item).error());
    items.push_back(std::move(*item));
  }
  return items;
}

// ---- readShape(name, value): what C++ receives ----

BindingResult<napi_value> read_shape(napi_env env, const std::string& shape, napi_value value) {
  // Each branch parses with the shape's own from_napi_value, the one the methods use, and echoes
  // what C++ received as a plain object. A name matching no branch ends at the "no input shape"
  // failure.
  if (shape == "SimpleConnectionConfig") {
    auto config = types::SimpleConnectionConfig::from_napi_value(env, value);
    if (!config) return fail(std::move(config).error());
    // Adapts make_string to the (env, value) form optional_value expects.
    auto text = [](napi_env e, const std::string& s) { return binding::make_string(e, s); };
    return std::move(ObjectBuilder(env)
                         .set_string("region", config->region)
                         .set_string("diskName", config->disk_name)
                         .set("authToken", optional_value(env, config->auth_token, text))
                         .set("stsRegion", optional_value(env, config->sts_region, text))
                         .set("logLevel", optional_value(env, config->log_level, text))
                         .set("serverAddress", optional_value(env, config->server_address, text))
                         .set_bool("insecure", config->insecure))
        .finish();
  }
  // fileSystemId is unsigned 64-bit, so it comes back as an unsigned BigInt.
  if (shape == "DirectConnectionConfig") {
    auto config = types::DirectConnectionConfig::from_napi_value(env, value);
    if (!config) return fail(std::move(config).error());
    auto text = [](napi_env e, const std::string& s) { return binding::make_string(e, s); };
    return std::move(ObjectBuilder(env)
                         .set_string("serverAddress", config->server_address)
                         .set("fileSystemId", make_biguint(env, config->file_system_id))
                         .set("logLevel", optional_value(env, config->log_level, text)))
        .finish();
  }
  // Two stages that can each fail: the JavaScript shape is parsed, then converted to the client's
  // creation request. The test sees the request.
  if (shape == "CreateInodeParams") {
    auto params = types::CreateInodeParams::from_napi_value(env, value);
    if (!params) return fail(std::move(params).error());
    auto core = params->to_core();
    if (!core) return fail(std::move(core).error());
    return std::move(
               ObjectBuilder(env)
                   .set_string("inodeType", types::inode_type_name(core->inode_type))
                   .set_uint32("uid", core->uid)
                   .set_uint32("gid", core->gid)
                   .set_uint32("mode", core->mode)
                   .set("rdev", optional_value(env, core->rdev, make_biguint))
                   .set("symlinkTarget", optional_value(env, core->symlink_target,
                                                        [](napi_env e, const std::string& s) {
                                                          return binding::make_string(e, s);
                                                        })))
        .finish();
  }
  // The reply reflects the client request after to_request. atime and mtime are time changes
  // (null, "now" or a time), while ctime is only ever a given time or null.
  if (shape == "SetAttrAttributes") {
    auto attributes = types::SetAttrAttributes::from_napi_value(env, value);
    if (!attributes) return fail(std::move(attributes).error());
    auto request = attributes->to_request();
    if (!request) return fail(std::move(request).error());
    // Adapts make_uint32 to optional_value's (env, value) form.
    auto u32 = [](napi_env e, std::uint32_t v) { return binding::make_uint32(e, v); };
    return std::move(ObjectBuilder(env)
                         .set("mode", optional_value(env, request->mode, u32))
                         .set("uid", optional_value(env, request->uid, u32))
                         .set("gid", optional_value(env, request->gid, u32))
                         .set("size", optional_value(env, request->size, make_biguint))
                         .set("atime", describe_time_change(env, request->atime))
                         .set("mtime", describe_time_change(env, request->mtime))
                         .set("ctime", optional_value(env, request->ctime, describe_time)))
        .finish();
  }
  // Described with describe_user, so a missing user reads back as null.
  if (shape == "UnixUser") {
    auto user = types::UnixUser::from_napi_value(env, value);
    if (!user) return fail(std::move(user).error());
    return describe_user(env, *user);
  }
  // Only the options' user is echoed.
  if (shape == "OperationOptions") {
    auto options = types::OperationOptions::from_napi_value(env, value);
    if (!options) return fail(std::move(options).error());
    return std::move(ObjectBuilder(env).set("user", describe_user(env, options->user))).finish();
  }
  // force is echoed next to the user, so a default can be told apart from a given value.
  if (shape == "CheckoutOptions") {
    auto options = types::CheckoutOptions::from_napi_value(env, value);
    if (!options) return fail(std::move(options).error());
    return std::move(ObjectBuilder(env).set_bool("force", options->force).set("user", describe_user(env, options->user)))
        .finish();
  }
  // Unknown names are refused with the name in the message.
  return fail(NapiError::invalid_arg("no input shape " + shape));
}

// ---- writeShape(name, description): the JavaScript result ----

BindingResult<napi_value> write_shape(napi_env env, const std::string& shape, napi_value value) {
  // The reader is built for every shape and names the shape in its errors. InodeAttributes and
  // DelegationInfo read the value directly instead.
  binding::ShapeReader reader(env, value, "test " + shape);
  // Goes through from_core and to_napi_value as a method result does. The hidden backpointer and
  // xattr added by read_core_attributes show whether the result leaves them out.
  if (shape == "InodeAttributes") {
    auto core = read_core_attributes(env, value);
    if (!core) return fail(std::move(core).error());
    return types::InodeAttributes::from_core(std::move(*core)).to_napi_value(env);
  }
  // inodeId is stored as read (a signed BigInt). The nested attributes go through the same path as
  // the InodeAttributes shape.
  if (shape == "CreateResult") {
    types::CreateResult result;
    TRY_ASSIGN(result.inode_id, reader.required("inodeId", read_bigint));
    tamsel_client::vfs::InodeAttributes core;
    TRY_ASSIGN(core, reader.required("attributes", read_core_attributes));
    result.attributes = types::InodeAttributes::from_core(std::move(core));
    return result.to_napi_value(env);
  }
  // A file handle as a BigInt and whether the file needs a checkin.
  if (shape == "OpenFileResult") {
    types::OpenFileResult result;
    TRY_ASSIGN(result.file_handle, reader.required("fileHandle", read_bigint));
    TRY_ASSIGN(result.needs_checkin, reader.required("needsCheckin", binding::read_bool));
    return result.to_napi_value(env);
  }
  // entries is an array of directory entries; nextCursor is optional and is left empty when
  // absent.
  if (shape == "DirectoryPage") {
    types::DirectoryPage page;
    TRY_ASSIGN(page.entries, reader.required("entries", [](napi_env e, napi_value v) {
      return read_array<types::DirectoryEntry>(e, v, read_directory_entry);
    }));
    TRY_ASSIGN(page.next_cursor, reader.optional("nextCursor", binding::read_string));
    return page.to_napi_value(env);
  }
  // Here the description is the array itself, not an object holding one. Each element is {
  // inodeId, state }.
  if (shape == "DelegationInfo") {
    std::vector<types::DelegationInfo> delegations;
    auto read_info = [](napi_env e, napi_value v) -> BindingResult<types::DelegationInfo> {
      binding::ShapeReader item(e, v, "test DelegationInfo");
      types::DelegationInfo info;
      std::int64_t id = 0;
      TRY_ASSIGN(id, item.required("inodeId", read_bigint));
      info.inode_id = kelvane_common::types::InodeIdV1(static_cast<std::uint64_t>(id));
      TRY_ASSIGN(info.state, item.required("state", binding::read_string));
      return info;
    };
    TRY_ASSIGN(delegations, (read_array<types::DelegationInfo>(env, value, read_info)));
    return types::to_napi_value(env, delegations);
  }
  // Each count is bounded to JavaScript's largest safe integer, so the numbers written back stay
  // exact.
  if (shape == "CacheInvalidationStats") {
    types::CacheInvalidationStats stats;
    TRY_ASSIGN(stats.attribute, reader.required_unsigned("attribute", binding::MAXIMUM_SAFE_INTEGER));
    TRY_ASSIGN(stats.extended_attribute, reader.required_unsigned("extendedAttribute", binding::MAXIMUM_SAFE_INTEGER));
    TRY_ASSIGN(stats.dirent, reader.required_unsigned("dirent", binding::MAXIMUM_SAFE_INTEGER));
    TRY_ASSIGN(stats.file_data, reader.required_unsigned("fileData", binding::MAXIMUM_SAFE_INTEGER));
    TRY_ASSIGN(stats.total_evicted_inodes, reader.required_unsigned("totalEvictedInodes", binding::MAXIMUM_SAFE_INTEGER));
    return stats.to_napi_value(env);
  }
  // Unknown names are refused with the name in the message.
  return fail(NapiError::invalid_arg("no result shape " + shape));
}

// ---- the JavaScript functions ----

struct Arguments {
  // The receiver, kept for hooks that read `this`.
  napi_value self = nullptr;
  // Room for the two arguments the hooks use. Later arguments are dropped.
  std::array<napi_value, 2> values{};
};

// `argc` goes in as the array's size, so at most two values are copied. N-API fills slots the
// caller left out with undefined.
BindingResult<Arguments> arguments(napi_env env, napi_callback_info info) {
  Arguments args;
  std::size_t argc = args.values.size();
  napi_status status = napi_get_cb_info(env, info, &argc, args.values.data(), &args.self, nullptr);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "arguments"));
  return args;
}

// readShape(name, value): the name picks the branch in read_shape.
napi_value read_shape_hook(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = arguments(env, info);
    if (!args) return fail(std::move(args).error());
    auto shape = binding::read_string(env, args->values[0]);
    if (!shape) return fail(std::move(shape).error());
    return read_shape(env, *shape, args->values[1]);
  });
}

// writeShape(name, description): the name picks the branch in write_shape.
napi_value write_shape_hook(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = arguments(env, info);
    if (!args) return fail(std::move(args).error());
    auto shape = binding::read_string(env, args->values[0]);
    if (!shape) return fail(std::move(shape).error());
    return write_shape(env, *shape, args->values[1]);
  });
}

// mapError(kindName, message?): the JavaScript error a FileError becomes.
napi_value map_error_hook(napi_env env, napi_callback_info info) {
  // Searches every kind for the given name. A kind that carries a message takes its text from the
  // second argument; the others ignore it. The mapped error is returned as a value, not thrown.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    using tamsel_client::err::FileError;
    auto args = arguments(env, info);
    if (!args) return fail(std::move(args).error());
    auto name = binding::read_string(env, args->values[0]);
    if (!name) return fail(std::move(name).error());
    // Kinds are taken as numbered from 0 to KIND_COUNT - 1, so each number is cast straight to a
    // kind.
    for (int number = 0; number < FileError::KIND_COUNT; ++number) {
      auto kind = static_cast<FileError::Kind>(number);
      if (FileError::kind_name(kind) != *name) continue;
      std::optional<FileError> error;
      if (FileError::kind_has_message(kind)) {
        auto message = binding::read_string(env, args->values[1]);
        if (!message) return fail(std::move(message).error());
        error.emplace(kind, std::move(*message));
      } else {
        error.emplace(kind);
      }
      return binding::to_js_error(env, client::TamselClient::map_error(std::move(*error)));
    }
    return fail(NapiError::invalid_arg("no FileError kind " + *name));
  });
}

// An instance around an unconnected client. Its resident estimate is 0, so the first report is a
// change of 0 and the engine's external memory stays as it was.
napi_value new_instance_hook(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    napi_value constructor = client::environment_class(env);
    if (constructor == nullptr) return fail(NapiError::generic_failure("no class in this environment"));
    return client::new_instance(env, constructor, std::make_shared<client::TamselClient>());
  });
}

// unwrap(value): true when the value unwraps to a native. Any refusal is thrown with unwrap's own
// message.
napi_value unwrap_hook(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = arguments(env, info);
    if (!args) return fail(std::move(args).error());
    auto native = client::unwrap(env, args->values[0]);
    if (!native) return fail(std::move(native).error());
    return binding::make_bool(env, *native != nullptr);
  });
}

// Wraps an object the way another addon would: its own pointer, its own tag.
napi_value wrap_foreign_hook(napi_env env, napi_callback_info info) {
  // Tags the given object and wraps a heap string in it, so the tests can check that unwrap
  // refuses it on the tag.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    // Any value other than the addon's own tag serves, since only the difference matters.
    static constexpr napi_type_tag FOREIGN_TAG = {1, 2};
    auto args = arguments(env, info);
    if (!args) return fail(std::move(args).error());
    // Once wrapped, the string is deleted by the finalizer below; if tagging or wrapping fails, it
    // is deleted right here.
    auto* foreign = new std::string("not a TamselClient");
    napi_status status = napi_type_tag_object(env, args->values[0], &FOREIGN_TAG);
    if (status == napi_ok) {
      status = napi_wrap(
          env, args->values[0], foreign, [](napi_env, void* data, void*) { delete static_cast<std::string*>(data); },
          nullptr, nullptr);
    }
    if (status != napi_ok) {
      delete foreign;
      return fail(NapiError::from_call(env, status, "wrap"));
    }
    // The same object, now tagged and wrapped.
    return args->values[0];
  });
}

// Keeps `count` workers and `count` blocking-pool threads busy with TLS-library
// work until the runtime stops: each step is short and posts the next, so a
// stop ends them at once.
void tls_library_step() {
  // One short step: 16 KiB of random bytes, their SHA-256 digest, and an SSL context and
  // connection object made and freed. This exercises the library's per-thread state on whichever
  // thread runs it.
  std::array<unsigned char, 16384> data{};
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // SSL_new gives null if it cannot make the object, and SSL_free of null does nothing.
  if (context != nullptr) SSL_free(SSL_new(context));
  SSL_CTX_free(context);
}

// After each step it posts a copy of itself to the same executor. The chain therefore lasts until
// the executor stops running handlers.
struct TlsWork {
  asio::any_io_executor executor;

  void operator()() const {
    tls_library_step();
    asio::post(executor, *this);
  }
};

// The blocking pool discards what is posted once it stops.
struct BlockingTlsWork {
  // Points at the runtime's pool, which is taken as living while posts to it go on.
  kelvane_common::async::BlockingPool* pool;

  void operator()() const {
    tls_library_step();
    pool->post(*this);
  }
};

// keepRuntimeBusy(count) starts `count` chains on the executor and `count` on the blocking pool.
// For example, 3 gives six chains and 0 starts none. It returns at once.
napi_value keep_runtime_busy_hook(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = arguments(env, info);
    if (!args) return fail(std::move(args).error());
    auto count = binding::read_unsigned(env, args->values[0], "count", binding::MAXIMUM_UINT32);
    if (!count) return fail(std::move(count).error());
    // The environment's runtime, whose executor and pool receive the chains.
    auto runtime = client::environment_runtime(env);
    if (runtime == nullptr) return fail(NapiError::generic_failure("no runtime in this environment"));
    for (std::uint32_t i = 0; i < *count; ++i) {
      asio::post(runtime->executor(), TlsWork{runtime->executor()});
      runtime->blocking_pool().post(BlockingTlsWork{&runtime->blocking_pool()});
    }
    return make_null(env);
  });
}

// A snapshot of the process runtime's counters, narrowed to 32-bit numbers for JavaScript.
napi_value runtime_status_hook(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto status = client::runtime_status();
    return std::move(ObjectBuilder(env)
                         .set_uint32("shares", static_cast<std::uint32_t>(status.shares))
                         .set_bool("exists", status.exists)
                         .set_bool("stopped", status.stopped)
                         .set_uint32("workerThreads", static_cast<std::uint32_t>(status.worker_threads))
                         .set_uint32("watchedParts", static_cast<std::uint32_t>(status.watched_parts)))
        .finish();
  });
}

// externalMemory(): the bytes of external memory the JavaScript engine of
// this environment has been told of (what instances report of their
// clients, among others).
napi_value external_memory_hook(napi_env env, napi_callback_info /*info*/) {
  // Adjusting by 0 leaves the total as it is and returns it. Comparing readings before and after
  // makes shows what instances reported.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    std::int64_t amount = 0;
    napi_status status = napi_adjust_external_memory(env, 0, &amount);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "external memory"));
    napi_value value = nullptr;
    status = napi_create_int64(env, amount, &value);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "external memory"));
    return value;
  });
}

// emitLog(level, target, message): one record through the log facade.
napi_value emit_log_hook(napi_env env, napi_callback_info info) {
  // All three arguments are read as strings in order, and a missing or non-string one ends the
  // call with its error.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    std::size_t argc = 3;
    std::array<napi_value, 3> values{};
    napi_status status = napi_get_cb_info(env, info, &argc, values.data(), nullptr, nullptr);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "arguments"));
    std::array<std::string, 3> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto text = binding::read_string(env, values[i]);
      if (!text) return fail(std::move(text).error());
      texts[i] = std::move(*text);
    }
    // An unknown level is refused before anything is logged.
    auto level = kelvane_common::log::parse_level(texts[0]);
    if (!level) return fail(NapiError::invalid_arg("no log level " + texts[0]));
    // The message goes in as an argument to "{}", so braces in it are not read as format fields.
    KELVANE_LOG(*level, texts[1], "{}", texts[2]);
    return make_null(env);
  });
}

// ---- calls through the method frames (`this` is the receiver) ----

using tamsel_client::err::FileError;
using VoidResult = kelvane_common::Result<void, FileError>;

// The same search by name as in map_error_hook, as an optional kind.
std::optional<FileError::Kind> file_error_kind(std::string_view name) {
  for (int number = 0; number < FileError::KIND_COUNT; ++number) {
    auto kind = static_cast<FileError::Kind>(number);
    if (FileError::kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

// Takes the options argument every method ends with, as a method would.
struct WithOptions {
  // What a frame expects of a method: the argument count, the Arguments type, read_arguments over
  // an array of that size, and to_js for the body's value. Each frame struct below adds its own
  // run.
  static constexpr std::size_t ARGUMENTS = 1;
  using Arguments = types::OperationOptions;
  static BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 1>& values) {
    return types::OperationOptions::from_napi_value(env, values[0]);
  }
  // A body with no value (std::monostate) resolves to undefined.
  static BindingResult<napi_value> to_js(napi_env env, std::monostate) { return client::undefined_value(env); }
};

// frameNoop(options?): resolves to undefined.
struct FrameNoop : WithOptions {
  // An empty body, so a call measures the frame alone.
  static asio::awaitable<VoidResult> run(std::shared_ptr<client::TamselClient>, Arguments) { co_return VoidResult(); }
};

// frameInvariant(options?): the body breaks an invariant.
struct FrameInvariant : WithOptions {
  static asio::awaitable<VoidResult> run(std::shared_ptr<client::TamselClient>, Arguments) {
    // The condition is false, so every call breaks the invariant before reaching the co_return.
    KELVANE_ENSURE(false, "invariant broken on purpose by a test hook");
    co_return VoidResult();
  }
};

// frameBadAlloc(options?): the body runs out of memory.
struct FrameBadAlloc : WithOptions {
  static asio::awaitable<VoidResult> run(std::shared_ptr<client::TamselClient>, Arguments) {
    // Thrown inside the coroutine body, so it is raised where the frame runs the body, not when
    // the call is made.
    throw std::bad_alloc();
    co_return VoidResult();  // NOLINT: unreachable, makes this a coroutine
  }
};

// frameFail(kindName): the body fails with that FileError (without a text).
struct FrameFail {
  // Takes the kind by name and fails the body with it.
  static constexpr std::size_t ARGUMENTS = 1;
  using Arguments = FileError::Kind;
  static BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 1>& values) {
    auto name = binding::read_string(env, values[0]);
    if (!name) return fail(std::move(name).error());
    auto kind = file_error_kind(*name);
    // Kinds that need a text are refused, because the body constructs the error from the kind
    // alone.
    if (!kind || FileError::kind_has_message(*kind)) return fail(NapiError::invalid_arg("no plain FileError " + *name));
    return *kind;
  }
  static asio::awaitable<VoidResult> run(std::shared_ptr<client::TamselClient>, Arguments kind) {
    // The error goes out as the body's failure, to be mapped as a client error.
    co_return kelvane_common::fail(FileError(kind));
  }
  static BindingResult<napi_value> to_js(napi_env env, std::monostate) { return client::undefined_value(env); }
};

// Takes one number and resolves to it.
struct WithNumber {
  // One number up to the largest unsigned 32-bit value; to_js gives the same number back.
  static constexpr std::size_t ARGUMENTS = 1;
  using Arguments = std::uint32_t;
  static BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 1>& values) {
    auto number = binding::read_unsigned(env, values[0], "number", binding::MAXIMUM_UINT32);
    if (!number) return fail(std::move(number).error());
    return static_cast<std::uint32_t>(*number);
  }
  static BindingResult<napi_value> to_js(napi_env env, std::uint32_t number) {
    return binding::make_uint32(env, number);
  }
};

// frameDelay(ms): resolves to ms after that many milliseconds on the runtime.
struct FrameDelay : WithNumber {
  // The body's error type here is NapiError rather than a client error. If the sleep reports an
  // error, its message becomes a generic failure.
  static asio::awaitable<kelvane_common::Result<std::uint32_t, NapiError>> run(std::shared_ptr<client::TamselClient>,
                                                                                 std::uint32_t ms) {
    auto slept = co_await kelvane_common::async::sleep_for(std::chrono::milliseconds(ms));
    if (!slept) co_return fail(NapiError::generic_failure(slept.error().message()));
    co_return ms;
  }
};

// Gates the test opens by number, for the bodies of frameHeld and
// frameBlocked: the order in which bodies end then follows the test's steps,
// not the scheduler. Never destroyed, since a body may still wait when the
// process exits.
struct Gates {
  // Guards `open`; bodies that wait without suspending also use it with `changed`.
  std::mutex mutex;
  // Gate numbers opened so far. Gates are never closed again.
  std::set<std::uint32_t> open;  // guarded by mutex
  // Wakes bodies suspended in frameHeld.
  kelvane_common::async::Notification opened;
  std::condition_variable changed;  // for bodies that wait without suspending
};

Gates& gates() {
  // Made on first use and never deleted. A function-local static is initialized only once, even
  // with several threads calling.
  static auto* instance = new Gates();
  return *instance;
}

// frameHeld(gate): resolves to gate once openGate(gate) was called (at once
// if it was already).
struct FrameHeld : WithNumber {
  static asio::awaitable<kelvane_common::Result<std::uint32_t, NapiError>> run(std::shared_ptr<client::TamselClient>,
                                                                                 std::uint32_t gate) {
    // The wait is taken before the set is read, so an openGate between the read and co_await still
    // wakes this body. The loop re-checks because opening any gate wakes every waiting body.
    for (;;) {
      auto opened = gates().opened.notified();
      bool is_open = false;
      {
        std::lock_guard lock(gates().mutex);
        is_open = gates().open.contains(gate);
      }
      if (is_open) co_return gate;
      // Suspends until the next opening, of whichever gate, and then checks again.
      co_await opened.wait();
    }
  }
};

// frameBlocked(gate): like frameHeld, but the body keeps its worker thread
// while it waits, without suspending, as a long computation would.
struct FrameBlocked : WithNumber {
  static asio::awaitable<kelvane_common::Result<std::uint32_t, NapiError>> run(std::shared_ptr<client::TamselClient>,
                                                                                 std::uint32_t gate) {
    {
      // Waits on the condition variable under the mutex and holds the worker thread meanwhile. The
      // predicate is re-checked after each wake, so opening another gate or a spurious wake goes
      // back to waiting.
      std::unique_lock lock(gates().mutex);
      gates().changed.wait(lock, [gate] { return gates().open.contains(gate); });
    }
    co_return gate;
  }
};

// openGate(gate): ends the frameHeld and frameBlocked bodies waiting for that
// gate, and lets later ones through at once.
napi_value open_gate_hook(napi_env env, napi_callback_info info) {
  // openGate(gate): the number is recorded under the mutex before both kinds of waiter are woken,
  // so each waiter finds it when it re-checks. Opening the same gate twice changes nothing.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = arguments(env, info);
    if (!args) return fail(std::move(args).error());
    auto gate = binding::read_unsigned(env, args->values[0], "gate", binding::MAXIMUM_UINT32);
    if (!gate) return fail(std::move(gate).error());
    {
      std::lock_guard lock(gates().mutex);
      gates().open.insert(*gate);
    }
    // Both notifications are sent after the mutex is released, and waiters take it again to read
    // the set.
    gates().opened.notify_waiters();
    gates().changed.notify_all();
    return make_null(env);
  });
}

// frameUnconvertible(): the body succeeds, its value cannot be converted.
struct FrameUnconvertible {
  // No arguments: read_arguments gets an empty array and always succeeds.
  static constexpr std::size_t ARGUMENTS = 0;
  using Arguments = std::monostate;
  static BindingResult<Arguments> read_arguments(napi_env, const std::array<napi_value, 0>&) { return Arguments(); }
  static asio::awaitable<VoidResult> run(std::shared_ptr<client::TamselClient>, Arguments) { co_return VoidResult(); }
  static BindingResult<napi_value> to_js(napi_env, std::monostate) {
    // The body succeeded, so the call fails only at conversion. The string_expected status shows
    // it as a conversion failure.
    return fail(NapiError{napi_string_expected, "Result refused by a test hook"});
  }
};

// frameFactory() with the class as `this`: a new instance, made by the class
// factory when the call completes.
struct FrameFactory {
  // A factory body takes no native, since the call has no instance as receiver. to_js gets the
  // class the call ran on (`this`) and makes the instance through new_instance, so the
  // external-memory report happens there.
  static constexpr std::size_t ARGUMENTS = 0;
  using Arguments = std::monostate;
  static BindingResult<Arguments> read_arguments(napi_env, const std::array<napi_value, 0>&) { return Arguments(); }
  static asio::awaitable<kelvane_common::Result<std::shared_ptr<client::TamselClient>, FileError>> run(Arguments) {
    co_return std::make_shared<client::TamselClient>();
  }
  static BindingResult<napi_value> to_js(napi_env env, napi_value constructor,
                                         std::shared_ptr<client::TamselClient> native) {
    return client::new_instance(env, constructor, std::move(native));
  }
};

// frameSync(options?): the synchronous frame; the worker count of the
// runtime the call runs under.
struct FrameSync : WithOptions {
  // Runs on the JavaScript thread inside the synchronous frame. The runtime's worker count shows
  // that the frame entered a RuntimeScope; without one, the call fails with "no runtime entered".
  static kelvane_common::Result<std::uint32_t, NapiError> run(std::shared_ptr<client::TamselClient>, Arguments) {
    auto* runtime = client::RuntimeScope::current();
    if (runtime == nullptr) return fail(NapiError::generic_failure("no runtime entered"));
    return static_cast<std::uint32_t>(runtime->worker_threads());
  }
  static BindingResult<napi_value> to_js(napi_env env, std::uint32_t count) { return binding::make_uint32(env, count); }
};

// identityHttpSend(method, url, body): the request through the identity
// path's HTTP client, on the runtime's blocking pool as the identity path
// runs it; resolves to { status, body }, or rejects with the client's error
// text and its causes.
struct IdentityHttpSend {
  // Method, URL and body, each read as a string in that order.
  static constexpr std::size_t ARGUMENTS = 3;
  using Arguments = tamsel_client::auth::iam::HttpRequest;
  static BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 3>& values) {
    Arguments request;
    TRY_ASSIGN(request.method, binding::read_string(env, values[0]));
    TRY_ASSIGN(request.url, binding::read_string(env, values[1]));
    TRY_ASSIGN(request.body, binding::read_string(env, values[2]));
    return request;
  }
  static asio::awaitable<kelvane_common::Result<tamsel_client::auth::iam::HttpResponse, NapiError>> run(
      std::shared_ptr<client::TamselClient>, Arguments request) {
    // Plain pointers only in the work handed to the pool: the compiler
    // mishandles class temporaries in a full expression holding co_await.
    const Arguments* raw = &request;
    // `request` lives in the coroutine frame until the awaited work ends, so `raw` stays valid
    // while the blocking pool runs http_send.
    kelvane_common::Result<tamsel_client::auth::iam::HttpResponse, tamsel_client::auth::iam::AwsError> response =
        co_await kelvane_common::async::run_blocking([raw] { return tamsel_client::auth::iam::http_send(*raw); });
    // The client's error text together with its causes becomes the rejection message.
    if (!response) co_return fail(NapiError::generic_failure(response.error().text_with_causes()));
    co_return std::move(*response);
  }
  static BindingResult<napi_value> to_js(napi_env env, tamsel_client::auth::iam::HttpResponse response) {
    // The HTTP status is narrowed to a 32-bit number.
    return std::move(ObjectBuilder(env)
                         .set_uint32("status", static_cast<std::uint32_t>(response.status))
                         .set_string("body", response.body))
        .finish();
  }
};

// pendingCalls(): the environment's count of unsettled calls.
napi_value pending_calls_hook(napi_env env, napi_callback_info /*info*/) {
  // The count the settlement queue keeps of calls not yet settled. Without a queue, the call
  // fails.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto queue = client::environment_settlements(env);
    if (queue == nullptr) return fail(NapiError::generic_failure("no settlement queue in this environment"));
    return binding::make_uint32(env, static_cast<std::uint32_t>(queue->pending_calls()));
  });
}

// ---- the frame benchmark's baseline ----

// The plainest cross-thread round trip N-API offers, for the frame benchmark
// to measure the method frame against: the JavaScript thread queues a
// deferred for one native thread (a mutex, a condition variable), which hands
// it back through a thread-safe function that resolves it. Like the
// settlement queue, the function is referenced only while a round trip is
// pending. One per environment, made on first use, stopped by the
// environment's clean-up.
class PlainRoundTrip {
 public:
  // One per JavaScript thread, kept in `current_`. The function has no queue limit (0) and one
  // native thread, and is unreferenced at once so an idle round trip does not keep the event loop
  // alive. The clean-up hook is registered before the serving thread starts, so a failure in any
  // step leaves no thread to join.
  static BindingResult<PlainRoundTrip*> of(napi_env env) {
    if (current_ != nullptr) return current_;
    auto trip = std::unique_ptr<PlainRoundTrip>(new PlainRoundTrip());
    napi_value name = nullptr;
    napi_status status = napi_create_string_utf8(env, "plain round trip", NAPI_AUTO_LENGTH, &name);
    if (status == napi_ok) {
      status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, trip.get(),
                                               resolve, &trip->function_);
    }
    if (status == napi_ok) status = napi_unref_threadsafe_function(env, trip->function_);
    if (status == napi_ok) status = napi_add_env_cleanup_hook(env, stop, trip.get());
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to make the round trip"));
    // Started last, once every N-API step has succeeded.
    trip->thread_ = std::thread([raw = trip.get()] { raw->serve(); });
    current_ = trip.release();
    return current_;
  }

  // One round trip: a promise whose deferred goes to the serving thread and comes back through the
  // thread-safe function, which resolves it with undefined.
  BindingResult<napi_value> start(napi_env env) {
    napi_value promise = nullptr;
    napi_deferred deferred = nullptr;
    napi_status status = napi_create_promise(env, &deferred, &promise);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create the promise"));
    // Only the move from 0 to 1 pending references the function. For example, two starts reference
    // it once (pending 2), and after both resolves the second unreferences it.
    if (pending_++ == 0) napi_ref_threadsafe_function(env, function_);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(deferred);
    }
    wake_.notify_one();
    return promise;
  }

 private:
  PlainRoundTrip() = default;

  // Takes the whole queue under the lock, then hands each deferred back with the lock released.
  // Starts made meanwhile can still queue and are picked up on the next pass.
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so deferreds still queued when stopping are not handed back.
      if (stopping_) return;
      std::vector<napi_deferred> taken;
      taken.swap(queue_);
      lock.unlock();
      for (napi_deferred deferred : taken) napi_call_threadsafe_function(function_, deferred, napi_tsfn_blocking);
      lock.lock();
    }
  }

  // env is null when the function is being torn down, and then the deferred is left alone.
  static void resolve(napi_env env, napi_value /*callback*/, void* context, void* data) {
    if (env == nullptr) return;
    auto* trip = static_cast<PlainRoundTrip*>(context);
    // The last pending round trip unreferences the function, so the event loop may end again.
    if (--trip->pending_ == 0) napi_unref_threadsafe_function(env, trip->function_);
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_resolve_deferred(env, static_cast<napi_deferred>(data), undefined);
  }

  // Runs on the environment's clean-up. It sets `stopping_` under the lock and joins the thread,
  // so nothing calls the function afterwards. Only then is the function released with abort and
  // the object deleted.
  static void stop(void* data) {
    auto* trip = static_cast<PlainRoundTrip*>(data);
    {
      std::lock_guard lock(trip->mutex_);
      trip->stopping_ = true;
    }
    trip->wake_.notify_one();
    trip->thread_.join();
    napi_release_threadsafe_function(trip->function_, napi_tsfn_abort);
    current_ = nullptr;
    delete trip;
  }

  // The environment's own: each environment has one JavaScript thread.
  static thread_local PlainRoundTrip* current_;

  // Made in `of`; the serving thread calls it and `resolve` runs it on the JavaScript thread.
  napi_threadsafe_function function_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Deferreds waiting for the serving thread, in start order.
  std::vector<napi_deferred> queue_;  // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  // Pending round trips; references the function while above 0.
  std::size_t pending_ = 0;           // JavaScript thread only
};

// Starts empty on each thread; `of` sets it and `stop` clears it.
thread_local PlainRoundTrip* PlainRoundTrip::current_ = nullptr;

// plainRoundTrip(): a promise resolved through the plain round trip above.
napi_value plain_round_trip_hook(napi_env env, napi_callback_info /*info*/) {
  // plainRoundTrip(): makes the environment's round trip on first call and returns one promise per
  // call.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto trip = PlainRoundTrip::of(env);
    if (!trip) return fail(std::move(trip).error());
    return (*trip)->start(env);
  });
}

// runtimeScopeOutside(): whether the JavaScript thread sees a runtime outside
// any synchronous call (it must not).
napi_value runtime_scope_outside_hook(napi_env env, napi_callback_info /*info*/) {
  // Reads RuntimeScope::current() on the JavaScript thread outside any frame; true would mean a
  // scope was left entered.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    return binding::make_bool(env, client::RuntimeScope::current() != nullptr);
  });
}

// ---- the connection constructors' seams ----

// The last construction the fault hook failed, as it stood then.
std::mutex failed_construction_mutex;
// A copy of the progress at the moment the fault hook fired. Its weak references show afterwards
// which parts outlived the failed construction.
std::optional<client::ConstructionProgress> failed_construction;  // guarded by failed_construction_mutex

// setConnectSeams({ trustAnchors?: [pem], resolvePort?: n, failAfter?: step }):
// the seams of every later construction; a missing field leaves that seam
// out, and no argument clears them all.
napi_value set_connect_seams_hook(napi_env env, napi_callback_info info) {
  // Undefined or null clears every seam. Otherwise a new seams object replaces the whole previous
  // set, so a field left out is not kept from an earlier call.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = arguments(env, info);
    if (!args) return fail(std::move(args).error());
    napi_valuetype type = napi_undefined;
    napi_typeof(env, args->values[0], &type);
    if (type == napi_undefined || type == napi_null) {
      client::set_connect_seams(nullptr);
      return make_null(env);
    }
    binding::ShapeReader reader(env, args->values[0], "ConnectSeams");
    auto seams = std::make_shared<client::ConnectSeams>();
    auto read_texts = [](napi_env e, napi_value v) { return read_array<std::string>(e, v, binding::read_string); };
    // An optional array of PEM texts; a present but malformed value ends the call with its error.
    auto anchors = reader.optional("trustAnchors", read_texts);
    if (!anchors) return fail(std::move(anchors).error());
    if (*anchors) seams->trust_anchors_pem = std::move(**anchors);
    std::optional<std::uint64_t> port;
    // A port up to 65535.
    TRY_ASSIGN(port, reader.optional_unsigned("resolvePort", 0xFFFF));
    if (port) {
      seams->resolver = [port = static_cast<std::uint16_t>(*port)](std::string_view)
          -> kelvane_common::Result<std::vector<asio::ip::tcp::endpoint>, std::string> {
        return std::vector{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)};
      };
    }
    std::optional<std::string> step;
    TRY_ASSIGN(step, reader.optional("failAfter", binding::read_string));
    if (step) {
      // Called at each construction step. A step with a different name lets construction go on
      // (nullopt). On the named step it records a copy of the progress under the mutex and returns
      // a message, which fails that construction.
      seams->fault = [step = *step](const client::ConstructionProgress& progress) -> std::optional<std::string> {
        if (progress.step != step) return std::nullopt;
        std::lock_guard lock(failed_construction_mutex);
        failed_construction = progress;
        return fmt::format("Construction failed on purpose after {}", step);
      };
    }
    // Applies to constructions started after this call.
    client::set_connect_seams(std::move(seams));
    return make_null(env);
  });
}

// failedConstructionLeftovers(): what still runs of the construction the
// fault hook failed last: { step, refresh, network, scheduler }, each true
// while it is still alive; null when none failed.
napi_value failed_construction_leftovers_hook(napi_env env, napi_callback_info /*info*/) {
  // Each field is true while its weak reference still points at a live part.
  return binding::run_callback(env, [&]() -> BindingResult<napi_value> {
    std::lock_guard lock(failed_construction_mutex);
    if (!failed_construction) return make_null(env);
    const auto& progress = *failed_construction;
    return std::move(ObjectBuilder(env)
                         .set_string("step", std::string(progress.step))
                         .set_bool("refresh", !progress.authentication_refresh.expired())
                         .set_bool("network", !progress.network.expired())
                         .set_bool("scheduler", !progress.scheduler.expired()))
        .finish();
  });
}

// Builds the testHooks object of the testing build: each hook as a named function, with the frame
// structs above instantiated through the same frame templates the class uses.
napi_status add_test_hooks(napi_env env, napi_value exports) {
  const std::array<std::pair<const char*, napi_callback>, 27> hooks = {{
      {"setConnectSeams", set_connect_seams_hook},
      {"failedConstructionLeftovers", failed_construction_leftovers_hook},
      {"emitLog", emit_log_hook},
      {"readShape", read_shape_hook},
      {"writeShape", write_shape_hook},
      {"mapError", map_error_hook},
      {"newInstance", new_instance_hook},
      {"unwrap", unwrap_hook},
      {"wrapForeign", wrap_foreign_hook},
      {"keepRuntimeBusy", keep_runtime_busy_hook},
      {"runtimeStatus", runtime_status_hook},
      {"externalMemory", external_memory_hook},
      {"frameNoop", client::async_method<FrameNoop>},
      {"frameInvariant", client::async_method<FrameInvariant>},
      {"frameBadAlloc", client::async_method<FrameBadAlloc>},
      {"frameFail", client::async_method<FrameFail>},
      {"frameDelay", client::async_method<FrameDelay>},
      {"frameHeld", client::async_method<FrameHeld>},
      {"frameBlocked", client::async_method<FrameBlocked>},
      {"openGate", open_gate_hook},
      {"frameUnconvertible", client::async_method<FrameUnconvertible>},
      {"frameFactory", client::async_factory<FrameFactory>},
      {"frameSync", client::sync_method<FrameSync>},
      {"identityHttpSend", client::async_method<IdentityHttpSend>},
      {"pendingCalls", pending_calls_hook},
      {"runtimeScopeOutside", runtime_scope_outside_hook},
      {"plainRoundTrip", plain_round_trip_hook},
  }};
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  // The status is checked at the top of each pass, so the first failure stops before the next
  // function is made.
  for (const auto& [name, callback] : hooks) {
    if (status != napi_ok) return status;
    napi_value function = nullptr;
    status = napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function);
    if (status == napi_ok) status = napi_set_named_property(env, object, name, function);
  }
  // Covers a failure of the last function or of its property.
  if (status != napi_ok) return status;
  return napi_set_named_property(env, exports, "testHooks", object);
}

// Registered before any environment loads the module.
const bool registered = [] {
  // The test hooks are handed over as the function that adds extra exports. This runs during
  // static initialization, before any environment loads the module.
  client::set_extra_exports(add_test_hooks);
  return true;
}();

}  // namespace
}  // namespace tamsel_node::testing
