// The result shapes of the methods that are not attributes: `OpenFileResult`,
// `DirectoryPage` with its `DirectoryEntry` items, `DelegationInfo` and
// `CacheInvalidationStats`.
//
// Each becomes a new object whose properties are set in a fixed order; an
// optional property without a value is not set at all. Arrays are made with
// their length and filled from index 0. Entry names are bytes, decoded as
// UTF-8 with every maximal invalid subpart replaced by U+FFFD.
//
// Thread safety: plain values; `to_napi_value` on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/vfs/inode_type.h"
#include "common/types/directory_entry_name.h"
#include "common/types/inode_id.h"
#include "tamsel-node/binding/error.h"

namespace tamsel_node::types {

struct OpenFileResult {
  std::int64_t file_handle = 0;
  bool needs_checkin = false;

  [[nodiscard]] binding::BindingResult<napi_value> to_napi_value(napi_env env) const;
};

struct DirectoryEntry {
  kelvane_common::types::DirectoryEntryName name;
  kelvane_common::types::InodeIdV1 inode_id;
  tamsel_client::vfs::InodeType inode_type = tamsel_client::vfs::InodeType::File;

  [[nodiscard]] binding::BindingResult<napi_value> to_napi_value(napi_env env) const;
};

struct DirectoryPage {
  std::vector<DirectoryEntry> entries;
  std::optional<std::string> next_cursor;  // absent on the last page

  [[nodiscard]] binding::BindingResult<napi_value> to_napi_value(napi_env env) const;
};

struct DelegationInfo {
  kelvane_common::types::InodeIdV1 inode_id;
  // "Pending", "Active", "Removing" or "CheckinInProgress".
  std::string state;

  [[nodiscard]] binding::BindingResult<napi_value> to_napi_value(napi_env env) const;
};

// An array of DelegationInfo objects.
[[nodiscard]] binding::BindingResult<napi_value> to_napi_value(napi_env env,
                                                               const std::vector<DelegationInfo>& delegations);

struct CacheInvalidationStats {
  std::int64_t attribute = 0;
  std::int64_t extended_attribute = 0;
  std::int64_t dirent = 0;
  std::int64_t file_data = 0;
  std::int64_t total_evicted_inodes = 0;

  [[nodiscard]] binding::BindingResult<napi_value> to_napi_value(napi_env env) const;
};

}  // namespace tamsel_node::types
