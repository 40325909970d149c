// The process's logger set-up as JavaScript reaches it: `initLogging` and the
// `logLevel` of a connection configuration.
//
// The set-up runs once per process, for every environment that loads the
// addon: TAMSEL_LOG, when set, overrides the level text; the filter selects
// levels by target prefix; TAMSEL_LOG_STYLE sets colour. Later calls change
// nothing and log nothing. The logger is the project's own log facade, which
// no other code installs into: a logger another component put into the
// process (spdlog's default logger, say) is left as it is.
//
// Threading: any thread; two set-ups at once run one and the other waits for
// it (kelvane_common::log::install).
#pragma once

#include <node_api.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamsel_node::client {

// The level text used when none is given.
inline constexpr std::string_view DEFAULT_LOG_LEVEL = "warn";

// The logger set-up: installs the logger the first time, nothing afterwards.
void init_logging(std::optional<std::string_view> level);

// `initLogging(level?)`: one optional string (undefined or null: "warn");
// any other value throws the conversion error ("StringExpected").
napi_value init_logging_callback(napi_env env, napi_callback_info info);

}  // namespace tamsel_node::client
