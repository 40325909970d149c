/*
 * Converts the result structs into JavaScript values. Each `to_napi_value` chains an ObjectBuilder
 * and returns what its `finish` gives. `array_of` builds the entries of a DirectoryPage and the
 * delegation list by calling each item's own `to_napi_value`. Inode ids pass through `as_number`
 * to become int64 before they are set.
 */
#include "tamsel-node/types/results.h"

#include "tamsel-node/binding/values.h"
#include "tamsel-node/types/inode_attributes.h"

namespace tamsel_node::types {
namespace {

using binding::BindingResult;
using binding::NapiError;
using kelvane_common::fail;

template <typename Item>
BindingResult<napi_value> array_of(napi_env env, const std::vector<Item>& items) {
  napi_value array = nullptr;
  // The array is created at its final length and then filled from index 0; an empty vector gives
  // an empty array.
  napi_status status = napi_create_array_with_length(env, items.size(), &array);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create a JavaScript array"));
  for (std::size_t index = 0; index < items.size(); ++index) {
    auto item = items[index].to_napi_value(env);
    // The first failing item ends the loop; its failure is returned unchanged because it already
    // has the function's result type, and the partly filled array is dropped.
    if (!item) return item;
    // `napi_set_element` takes a 32-bit index, hence the cast.
    status = napi_set_element(env, array, static_cast<std::uint32_t>(index), *item);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to set an array element"));
  }
  return array;
}

// The unsigned id value is cast to int64 for `set_int64`.
std::int64_t as_number(kelvane_common::types::InodeIdV1 id) { return static_cast<std::int64_t>(id.value()); }

}  // namespace

BindingResult<napi_value> OpenFileResult::to_napi_value(napi_env env) const {
  return std::move(binding::ObjectBuilder(env).set_int64("fileHandle", file_handle).set_bool("needsCheckin",
                                                                                             needs_checkin))
      .finish();
}

BindingResult<napi_value> DirectoryEntry::to_napi_value(napi_env env) const {
  return std::move(binding::ObjectBuilder(env)
                       .set("name", binding::make_lossy_string(env, name.bytes()))
                       .set_int64("inodeId", as_number(inode_id))
                       .set_string("inodeType", inode_type_name(inode_type)))
      .finish();
}

BindingResult<napi_value> DirectoryPage::to_napi_value(napi_env env) const {
  binding::ObjectBuilder object(env);
  // The array's result is handed to `set` as is, so a failure while building the entries surfaces
  // from `finish`.
  object.set("entries", array_of(env, entries));
  // On the last page `next_cursor` is empty, and the property is left out.
  if (next_cursor) object.set_string("nextCursor", *next_cursor);
  return std::move(object).finish();
}

BindingResult<napi_value> DelegationInfo::to_napi_value(napi_env env) const {
  return std::move(binding::ObjectBuilder(env).set_int64("inodeId", as_number(inode_id)).set_string("state", state))
      .finish();
}

// Gives the delegation list an entry point of its own, because a vector has no `to_napi_value`
// member.
BindingResult<napi_value> to_napi_value(napi_env env, const std::vector<DelegationInfo>& delegations) {
  return array_of(env, delegations);
}

BindingResult<napi_value> CacheInvalidationStats::to_napi_value(napi_env env) const {
  return std::move(binding::ObjectBuilder(env)
                       .set_int64("attribute", attribute)
                       .set_int64("extendedAttribute", extended_attribute)
                       .set_int64("dirent", dirent)
                       .set_int64("fileData", file_data)
                       .set_int64("totalEvictedInodes", total_evicted_inodes))
      .finish();
}

}  // namespace tamsel_node::types
