// The configuration objects of the two connection constructors:
// `SimpleConnectionConfig` (`connect`) and `DirectConnectionConfig`
// (`connectDirect`).
//
// Read in the order of their properties; the first failure is thrown by the
// constructor before any promise exists. A configuration that is undefined or
// null fails with the host's TypeError; a primitive has no properties, so its
// first required property is reported missing.
//
// Thread safety: `from_napi_value` runs on the JavaScript thread; the shapes
// are plain values.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tamsel-node/binding/error.h"

namespace tamsel_node::types {

struct SimpleConnectionConfig {
  std::string region;
  std::string disk_name;
  std::optional<std::string> auth_token;     // absent: the host's AWS IAM identity
  std::optional<std::string> sts_region;     // absent: the AWS region sources decide
  std::optional<std::string> log_level;      // present: the logger set-up runs with it
  std::optional<std::string> server_address;  // present: the mount server, instead of the region's
  bool insecure = false;                     // plain TCP instead of TLS

  [[nodiscard]] static binding::BindingResult<SimpleConnectionConfig> from_napi_value(napi_env env, napi_value value);
};

struct DirectConnectionConfig {
  std::string server_address;
  std::uint64_t file_system_id = 0;  // an integer from 0 to 2^53 - 1
  std::optional<std::string> log_level;

  [[nodiscard]] static binding::BindingResult<DirectConnectionConfig> from_napi_value(napi_env env, napi_value value);
};

}  // namespace tamsel_node::types
