/*
 * Implements the name-space and attribute methods as sets of static steps that the method frame
 * drives: `read_arguments` turns the JavaScript values into a typed `Arguments` tuple, `run`
 * performs one operation on the connection's file system or its cache, and `to_js` turns the
 * answer into a JavaScript value. The asynchronous runs are coroutines that take the tuple apart
 * with a structured binding and `co_return` either the converted answer or a failure. Core errors
 * from `create` and `setattr` go through `TamselClient::map_error`; the other runs pass the file
 * system's error on unchanged. Attributes are converted into binding types inside `run`, so the
 * value waiting for the JavaScript thread holds no cache entry.
 */
#include "tamsel-node/client/namespace_methods.h"

#include <chrono>
#include <utility>
#include <vector>

#include "client/operations/file_system.h"
#include "common/error/broken_invariant.h"
#include "tamsel-node/binding/values.h"

namespace tamsel_node::client {

using binding::BindingResult;
using kelvane_common::fail;

// Every run below reaches the file system through this function, so a client without a connection
// stops here instead of dereferencing null.
const tamsel_client::operations::TamselFileSystem& file_system_of(const TamselClient& client) {
  KELVANE_ENSURE(client.file_system != nullptr, "TamselClient is not connected");
  return *client.file_system;
}

// Values arrive in the JavaScript call's order: parent id, name, parameters, user. The parameters
// are only parsed here; `to_core` checks them later in `run`.
BindingResult<Create::Arguments> Create::read_arguments(napi_env env, const std::array<napi_value, 4>& values) {
  TAMSEL_READ(parent, read_inode_id(env, values[0]));
  TAMSEL_READ(name, read_name(env, values[1]));
  TAMSEL_READ(params, types::CreateInodeParams::from_napi_value(env, values[2]));
  TAMSEL_READ(user, read_user(env, values[3]));
  return Arguments(*parent, std::move(*name), std::move(*params), std::move(*user));
}

asio::awaitable<MethodResult<types::CreateResult>> Create::run(std::shared_ptr<TamselClient> client,
                                                               Arguments arguments) {
  auto [parent, name, params, user] = std::move(arguments);
  // Refusals of the parameters reject; nothing is created.
  auto core = params.to_core();
  if (!core) co_return fail(std::move(core).error());
  auto created =
      co_await file_system_of(*client).create(parent, std::move(name), std::move(*core), std::move(user));
  // `run` returns `MethodResult` rather than `FileResult`, so the file system's error is converted
  // through `map_error` before it is passed on.
  if (!created) co_return fail(TamselClient::map_error(std::move(created).error()));
  // The inode id is widened to a signed 64-bit value for the JavaScript side, and the attributes
  // are converted from the core record.
  co_return types::CreateResult{static_cast<std::int64_t>(created->inode_id.value()),
                                types::InodeAttributes::from_core(std::move(created->attributes))};
}

BindingResult<Rename::Arguments> Rename::read_arguments(napi_env env, const std::array<napi_value, 5>& values) {
  TAMSEL_READ(source_parent, read_inode_id(env, values[0]));
  TAMSEL_READ(source_name, read_name(env, values[1]));
  TAMSEL_READ(destination_parent, read_inode_id(env, values[2]));
  TAMSEL_READ(destination_name, read_name(env, values[3]));
  TAMSEL_READ(user, read_user(env, values[4]));
  return Arguments(*source_parent, std::move(*source_name), *destination_parent, std::move(*destination_name),
                   std::move(*user));
}

// Passes the file system's result through unchanged; a success becomes undefined in `to_js`.
asio::awaitable<FileResult<void>> Rename::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [source_parent, source_name, destination_parent, destination_name, user] = std::move(arguments);
  co_return co_await file_system_of(*client).rename(source_parent, std::move(source_name), destination_parent,
                                                    std::move(destination_name), std::move(user));
}

BindingResult<Unlink::Arguments> Unlink::read_arguments(napi_env env, const std::array<napi_value, 3>& values) {
  TAMSEL_READ(parent, read_inode_id(env, values[0]));
  TAMSEL_READ(name, read_name(env, values[1]));
  TAMSEL_READ(user, read_user(env, values[2]));
  return Arguments(*parent, std::move(*name), std::move(*user));
}

// Same shape as `rename`: the result passes through, and success resolves with undefined.
asio::awaitable<FileResult<void>> Unlink::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [parent, name, user] = std::move(arguments);
  co_return co_await file_system_of(*client).unlink(parent, std::move(name), std::move(user));
}

BindingResult<Setattr::Arguments> Setattr::read_arguments(napi_env env, const std::array<napi_value, 3>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(changes, types::SetAttrAttributes::from_napi_value(env, values[1]));
  TAMSEL_READ(user, read_user(env, values[2]));
  return Arguments(*inode, std::move(*changes), std::move(*user));
}

asio::awaitable<MethodResult<types::InodeAttributes>> Setattr::run(std::shared_ptr<TamselClient> client,
                                                                   Arguments arguments) {
  auto [inode, changes, user] = std::move(arguments);
  // The user is checked before `to_request` and before any file-system call. A call with no user
  // and with bad changes therefore rejects for the missing user, and nothing is loaded.
  if (!user) co_return fail(binding::NapiError::invalid_arg("user is required for setattr"));
  // `to_request` checks the changes; its refusal rejects as it is instead of going through
  // `map_error`.
  auto request = changes.to_request();
  if (!request) co_return fail(std::move(request).error());
  auto changed = co_await file_system_of(*client).setattr(inode, request->mode, request->uid, request->gid,
                                                          request->size, request->atime, request->mtime,
                                                          request->ctime, *user);
  if (!changed) co_return fail(TamselClient::map_error(std::move(changed).error()));
  // `read()` is taken on the returned entry, and the attributes are converted into a binding value
  // before the frame ends.
  co_return types::InodeAttributes::from_core(changed->read()->attributes);
}

BindingResult<Readlink::Arguments> Readlink::read_arguments(napi_env env, const std::array<napi_value, 2>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(user, read_user(env, values[1]));
  return Arguments(*inode, std::move(*user));
}

asio::awaitable<FileResult<std::string>> Readlink::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, user] = std::move(arguments);
  co_return co_await file_system_of(*client).readlink(inode, std::move(user));
}

BindingResult<napi_value> Readlink::to_js(napi_env env, std::string target) {
  return binding::make_lossy_string(env, target);
}

BindingResult<CheckAccess::Arguments> CheckAccess::read_arguments(napi_env env,
                                                                  const std::array<napi_value, 3>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  // The mask's range check against `MAXIMUM_ACCESS_MASK` runs here on the JavaScript thread, so an
  // out-of-range mask is thrown with the other argument failures rather than rejected.
  TAMSEL_READ(mask, binding::read_unsigned(env, values[1], "mask", MAXIMUM_ACCESS_MASK));
  TAMSEL_READ(user, read_user(env, values[2]));
  return Arguments(*inode, static_cast<std::uint32_t>(*mask), std::move(*user));
}

asio::awaitable<FileResult<void>> CheckAccess::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, mask, user] = std::move(arguments);
  co_return co_await file_system_of(*client).check_access(inode, mask, std::move(user));
}

BindingResult<LookupInode::Arguments> LookupInode::read_arguments(napi_env env,
                                                                  const std::array<napi_value, 3>& values) {
  TAMSEL_READ(parent, read_inode_id(env, values[0]));
  TAMSEL_READ(name, read_name(env, values[1]));
  TAMSEL_READ(user, read_user(env, values[2]));
  return Arguments(*parent, std::move(*name), std::move(*user));
}

asio::awaitable<FileResult<std::optional<types::LookupResponse>>> LookupInode::run(
    std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [parent, name, user] = std::move(arguments);
  auto found = co_await file_system_of(*client).lookup_inode(parent, std::move(name), std::move(user));
  // A failed lookup rejects with the file system's own error.
  if (!found) co_return fail(std::move(found).error());
  auto attributes = found->attributes();
  // The lookup succeeded but carries no attributes; the empty optional becomes null in `to_js`.
  if (!attributes) co_return std::optional<types::LookupResponse>();
  // The entry's references end with this frame, before the result waits for
  // the JavaScript thread.
  auto copy = types::InodeAttributes::from_core(attributes->read()->attributes);
  // Inside the braces, `copy.inode_id` is read before `std::move(copy)` builds the second member,
  // because a braced list is evaluated left to right; reversing the members would read a
  // moved-from value.
  co_return std::optional<types::LookupResponse>(types::LookupResponse{copy.inode_id, std::move(copy)});
}

BindingResult<napi_value> LookupInode::to_js(napi_env env, std::optional<types::LookupResponse> found) {
  // An empty optional (no attributes found) resolves with JavaScript null rather than undefined.
  if (!found) {
    napi_value null = nullptr;
    napi_status status = napi_get_null(env, &null);
    if (status != napi_ok) return fail(binding::NapiError::from_call(env, status, "Failed to create null"));
    return null;
  }
  return found->to_napi_value(env);
}

BindingResult<GetAttributes::Arguments> GetAttributes::read_arguments(napi_env env,
                                                                      const std::array<napi_value, 2>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(user, read_user(env, values[1]));
  return Arguments(*inode, std::move(*user));
}

asio::awaitable<FileResult<types::InodeAttributes>> GetAttributes::run(std::shared_ptr<TamselClient> client,
                                                                       Arguments arguments) {
  auto [inode, user] = std::move(arguments);
  // The attributes may come from the cache or be loaded now; a load failure rejects with the file
  // system's error.
  auto loaded = co_await file_system_of(*client).get_or_load_attributes(inode, std::move(user));
  if (!loaded) co_return fail(std::move(loaded).error());
  co_return types::InodeAttributes::from_core(loaded->read()->attributes);
}

BindingResult<OpenDirectory::Arguments> OpenDirectory::read_arguments(napi_env env,
                                                                      const std::array<napi_value, 2>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(user, read_user(env, values[1]));
  return Arguments(*inode, std::move(*user));
}

asio::awaitable<FileResult<std::int64_t>> OpenDirectory::run(std::shared_ptr<TamselClient> client,
                                                             Arguments arguments) {
  auto [inode, user] = std::move(arguments);
  auto handle = co_await file_system_of(*client).open_directory(inode, std::move(user));
  if (!handle) co_return fail(std::move(handle).error());
  // The handle's value is cast to a signed 64-bit integer so that `to_js` can hand it to
  // `make_int64`.
  co_return static_cast<std::int64_t>(handle->value());
}

BindingResult<ReadDirectory::Arguments> ReadDirectory::read_arguments(napi_env env,
                                                                      const std::array<napi_value, 5>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(handle, read_handle(env, values[1]));
  // The page limit goes through `read_safe_integer`, so a number JavaScript cannot hold exactly is
  // refused here.
  TAMSEL_READ(limit, read_safe_integer(env, values[2], "limit"));
  std::optional<std::string> cursor;
  // Undefined or null for the cursor leaves it empty, which asks for the first page; any other
  // value must be a string.
  if (!binding::is_undefined_or_null(env, values[3])) {
    TAMSEL_READ(text, binding::read_string(env, values[3]));
    cursor = std::move(*text);
  }
  TAMSEL_READ(user, read_user(env, values[4]));
  return Arguments(*inode, *handle, *limit, std::move(cursor), std::move(*user));
}

asio::awaitable<FileResult<types::DirectoryPage>> ReadDirectory::run(std::shared_ptr<TamselClient> client,
                                                                     Arguments arguments) {
  auto [inode, handle, limit, cursor, user] = std::move(arguments);
  auto page =
      co_await file_system_of(*client).list_directory(inode, handle, limit, std::move(cursor), std::move(user));
  if (!page) co_return fail(std::move(page).error());
  types::DirectoryPage shape;
  // The page keeps one output entry per listed entry, so the vector is reserved to that size up
  // front.
  shape.entries.reserve(page->entries.size());
  for (auto& entry : page->entries) {
    // The first page of a listing loads every entry's attributes and drops
    // the entries it cannot load, so each listed entry carries them.
    KELVANE_ENSURE(entry.attributes.has_value(), "listed directory entry without attributes");
    // Only the name, id and inode type of each entry reach JavaScript; the loaded attributes are
    // dropped.
    shape.entries.push_back(types::DirectoryEntry{std::move(entry.name), entry.inode_id, entry.attributes->inode_type});
  }
  // The cursor is moved on as it came from the listing, and the caller passes it back for the next
  // page.
  shape.next_cursor = std::move(page->next_cursor);
  co_return shape;
}

BindingResult<CloseDirectory::Arguments> CloseDirectory::read_arguments(napi_env env,
                                                                        const std::array<napi_value, 2>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(handle, read_handle(env, values[1]));
  return Arguments(*inode, *handle);
}

// No `co_await`: the close runs and returns directly. The tuple is copied rather than moved
// because it holds only an id and a handle.
FileResult<void> CloseDirectory::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, handle] = arguments;
  return file_system_of(*client).close_directory(inode, handle);
}

FileResult<types::CacheInvalidationStats> InvalidateCache::run(std::shared_ptr<TamselClient> client, Arguments) {
  // `invalidate` reports how many entries of each cache kind it dropped, and each count is widened
  // to a signed 64-bit value for JavaScript.
  auto report = file_system_of(*client).cache().invalidate();
  types::CacheInvalidationStats stats;
  stats.attribute = static_cast<std::int64_t>(report.attribute_count);
  stats.extended_attribute = static_cast<std::int64_t>(report.extended_attribute_count);
  stats.dirent = static_cast<std::int64_t>(report.dirent_count);
  stats.file_data = static_cast<std::int64_t>(report.file_data_count);
  // The total is the length of the report's list of evicted inodes, not the sum of the other
  // counts.
  stats.total_evicted_inodes = static_cast<std::int64_t>(report.evicted_inodes.size());
  return stats;
}

BindingResult<SetCacheExpiry::Arguments> SetCacheExpiry::read_arguments(napi_env env,
                                                                        const std::array<napi_value, 2>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  // `seconds` is bounded by `MAXIMUM_UINT32`, so the cast to 32 bits just below cannot truncate.
  // For example, 300 passes through as a 300-second expiry.
  TAMSEL_READ(seconds, binding::read_unsigned(env, values[1], "seconds", binding::MAXIMUM_UINT32));
  return Arguments(*inode, static_cast<std::uint32_t>(*seconds));
}

FileResult<void> SetCacheExpiry::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, seconds] = arguments;
  // Setting the expiry returns nothing to check, so the method always succeeds once the client is
  // connected.
  file_system_of(*client).cache().set_directory_cache_expiry(inode, std::chrono::seconds(seconds));
  return {};
}

#undef TAMSEL_READ

}  // namespace tamsel_node::client
