// The methods of `TamselClient` over the name space and the attributes:
// `create`, `rename`, `unlink`, `setattr`, `readlink`, `checkAccess`, `lookupInode`, `getAttributes`,
// `openDirectory`, `readDirectory`, and the synchronous `closeDirectory`,
// `invalidateCache` and `setCacheExpiry`.
//
// Each reads its arguments on the JavaScript thread (method_arguments.h),
// runs one operation of the connection's file system (or of its cache, for
// the two cache methods) and converts the answer. Attributes are copied out
// of the cache under the entry's read lock inside the task, and the cache
// reference is dropped there too: the JavaScript object is a snapshot, and
// no cache entry stays pinned while the result waits for the JavaScript
// thread. A `lookupInode` of a name that does not exist resolves with null.
// Numbers outside their ranges are thrown with the other argument failures
// (binding/values.h); `create` checks its type, ids and mode and `setattr`
// its ids and its caller inside the task, so those refusals reject
// (InvalidArg) instead of being thrown; `setattr` without a user is refused
// before anything is loaded.
//
// Threading: the frames of method_frame.h.
#pragma once

#include <node_api.h>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "client/err/file_error.h"
#include "client/handles/file_handles.h"
#include "client/operations/permissions.h"
#include "common/result.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "tamsel-node/binding/error.h"
#include "tamsel-node/binding/values.h"
#include "tamsel-node/client/method_arguments.h"
#include "tamsel-node/client/method_frame.h"
#include "tamsel-node/client/tamsel_client.h"
#include "tamsel-node/types/create_inode_params.h"
#include "tamsel-node/types/inode_attributes.h"
#include "tamsel-node/types/results.h"
#include "tamsel-node/types/set_attr_attributes.h"

namespace tamsel_node::client {

template <typename T>
using FileResult = kelvane_common::Result<T, tamsel_client::err::FileError>;
using InodeIdV1 = kelvane_common::types::InodeIdV1;
using DirectoryEntryName = kelvane_common::types::DirectoryEntryName;
using FileHandle = tamsel_client::handles::FileHandle;

// The connection's file system; a client object without one (the frame's
// test objects) is a broken invariant of the caller.
[[nodiscard]] const tamsel_client::operations::TamselFileSystem& file_system_of(const TamselClient& client);

struct Create {
  static constexpr std::size_t ARGUMENTS = 4;
  // Parent, name, parameters (checked inside the task), user.
  using Arguments = std::tuple<InodeIdV1, DirectoryEntryName, types::CreateInodeParams, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 4>& values);
  static asio::awaitable<MethodResult<types::CreateResult>> run(std::shared_ptr<TamselClient> client,
                                                               Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, types::CreateResult created) {
    return created.to_napi_value(env);
  }
};

struct Rename {
  static constexpr std::size_t ARGUMENTS = 5;
  using Arguments = std::tuple<InodeIdV1, DirectoryEntryName, InodeIdV1, DirectoryEntryName, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 5>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct Unlink {
  static constexpr std::size_t ARGUMENTS = 3;
  using Arguments = std::tuple<InodeIdV1, DirectoryEntryName, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 3>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct Setattr {
  static constexpr std::size_t ARGUMENTS = 3;
  // Inode, changes (checked inside the task), user (required inside the task).
  using Arguments = std::tuple<InodeIdV1, types::SetAttrAttributes, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 3>& values);
  static asio::awaitable<MethodResult<types::InodeAttributes>> run(std::shared_ptr<TamselClient> client,
                                                                  Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, types::InodeAttributes attributes) {
    return attributes.to_napi_value(env);
  }
};

struct Readlink {
  static constexpr std::size_t ARGUMENTS = 2;
  using Arguments = std::tuple<InodeIdV1, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 2>& values);
  static asio::awaitable<FileResult<std::string>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::string target);
};

// The mask of `checkAccess`: read, write and execute, or 0 (the inode
// exists). Other bits mean nothing to the check, so a mask made of them
// would answer "allowed" to a question never asked.
inline constexpr std::uint64_t MAXIMUM_ACCESS_MASK =
    tamsel_client::operations::ACCESS_READ | tamsel_client::operations::ACCESS_WRITE |
    tamsel_client::operations::ACCESS_EXECUTE;

struct CheckAccess {
  static constexpr std::size_t ARGUMENTS = 3;
  using Arguments = std::tuple<InodeIdV1, std::uint32_t, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 3>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct LookupInode {
  static constexpr std::size_t ARGUMENTS = 3;
  using Arguments = std::tuple<InodeIdV1, DirectoryEntryName, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 3>& values);
  static asio::awaitable<FileResult<std::optional<types::LookupResponse>>> run(std::shared_ptr<TamselClient> client,
                                                                              Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::optional<types::LookupResponse> found);
};

struct GetAttributes {
  static constexpr std::size_t ARGUMENTS = 2;
  using Arguments = std::tuple<InodeIdV1, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 2>& values);
  static asio::awaitable<FileResult<types::InodeAttributes>> run(std::shared_ptr<TamselClient> client,
                                                                Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, types::InodeAttributes attributes) {
    return attributes.to_napi_value(env);
  }
};

struct OpenDirectory {
  static constexpr std::size_t ARGUMENTS = 2;
  using Arguments = std::tuple<InodeIdV1, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 2>& values);
  static asio::awaitable<FileResult<std::int64_t>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::int64_t handle) {
    return binding::make_int64(env, handle);
  }
};

struct ReadDirectory {
  static constexpr std::size_t ARGUMENTS = 5;
  // Directory, handle, page limit, cursor text (absent: the first page).
  using Arguments = std::tuple<InodeIdV1, FileHandle, std::uint64_t, std::optional<std::string>, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 5>& values);
  static asio::awaitable<FileResult<types::DirectoryPage>> run(std::shared_ptr<TamselClient> client,
                                                              Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, types::DirectoryPage page) {
    return page.to_napi_value(env);
  }
};

struct CloseDirectory {
  static constexpr std::size_t ARGUMENTS = 2;
  using Arguments = std::tuple<InodeIdV1, FileHandle>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 2>& values);
  static FileResult<void> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct InvalidateCache {
  static constexpr std::size_t ARGUMENTS = 0;
  using Arguments = std::tuple<>;
  static binding::BindingResult<Arguments> read_arguments(napi_env, const std::array<napi_value, 0>&) {
    return Arguments();
  }
  static FileResult<types::CacheInvalidationStats> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, types::CacheInvalidationStats stats) {
    return stats.to_napi_value(env);
  }
};

struct SetCacheExpiry {
  static constexpr std::size_t ARGUMENTS = 2;
  using Arguments = std::tuple<InodeIdV1, std::uint32_t>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 2>& values);
  static FileResult<void> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

}  // namespace tamsel_node::client
