/*
 * Converts the JavaScript configuration objects of the two connection constructors into plain
 * structs. Each method reads its properties through one ShapeReader in a fixed order and returns
 * the first failure at once, so no property after a bad one is read. Required strings go into
 * plain fields, and optional strings stay optional so their absence can still be seen. An absent
 * `insecure` becomes false, and an absent `fileSystemId` becomes 0.
 */
#include "tamsel-node/types/connection_config.h"

#include "tamsel-node/binding/values.h"

namespace tamsel_node::types {

using binding::BindingResult;
using binding::read_bool;
using binding::read_string;
using binding::ShapeReader;
using kelvane_common::fail;

BindingResult<SimpleConnectionConfig> SimpleConnectionConfig::from_napi_value(napi_env env, napi_value value) {
  ShapeReader reader(env, value, "SimpleConnectionConfig");
  SimpleConnectionConfig config;
  // The two required strings come first, so a config missing both `region` and `diskName` reports
  // only `region`.
  auto region = reader.required("region", read_string);
  if (!region) return fail(std::move(region).error());
  config.region = std::move(*region);
  auto disk_name = reader.required("diskName", read_string);
  if (!disk_name) return fail(std::move(disk_name).error());
  config.disk_name = std::move(*disk_name);
  auto auth_token = reader.optional("authToken", read_string);
  if (!auth_token) return fail(std::move(auth_token).error());
  config.auth_token = std::move(*auth_token);
  auto sts_region = reader.optional("stsRegion", read_string);
  if (!sts_region) return fail(std::move(sts_region).error());
  config.sts_region = std::move(*sts_region);
  auto log_level = reader.optional("logLevel", read_string);
  if (!log_level) return fail(std::move(log_level).error());
  config.log_level = std::move(*log_level);
  auto server_address = reader.optional("serverAddress", read_string);
  if (!server_address) return fail(std::move(server_address).error());
  config.server_address = std::move(*server_address);
  auto insecure = reader.optional("insecure", read_bool);
  if (!insecure) return fail(std::move(insecure).error());
  // Once the read has succeeded, the result holds an optional bool; an absent `insecure` becomes
  // false, meaning TLS.
  config.insecure = insecure->value_or(false);
  return config;
}

BindingResult<DirectConnectionConfig> DirectConnectionConfig::from_napi_value(napi_env env, napi_value value) {
  ShapeReader reader(env, value, "DirectConnectionConfig");
  DirectConnectionConfig config;
  auto server_address = reader.required("serverAddress", read_string);
  if (!server_address) return fail(std::move(server_address).error());
  config.server_address = std::move(*server_address);
  // The bound is JavaScript's largest exactly representable integer, so every accepted value fits
  // the uint64 field without rounding.
  auto file_system_id = reader.optional_unsigned("fileSystemId", binding::MAXIMUM_SAFE_INTEGER);
  if (!file_system_id) return fail(std::move(file_system_id).error());
  // An absent id and an explicit 0 both end up as 0 and cannot be told apart afterwards.
  config.file_system_id = file_system_id->value_or(0);
  auto log_level = reader.optional("logLevel", read_string);
  if (!log_level) return fail(std::move(log_level).error());
  config.log_level = std::move(*log_level);
  return config;
}

}  // namespace tamsel_node::types
