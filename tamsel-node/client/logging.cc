#include "tamsel-node/client/logging.h"

#include "common/log/log.h"
#include "tamsel-node/binding/values.h"
#include "tamsel-node/client/module.h"
#include "tamsel-node/client/runtime_scope.h"

namespace tamsel_node::client {

void init_logging(std::optional<std::string_view> level) {
  // install() logs the initialisation line itself, at info level with the
  // target tamsel_node::client and the given (or default) level text.
  kelvane_common::log::install(level.value_or(DEFAULT_LOG_LEVEL));
}

napi_value init_logging_callback(napi_env env, napi_callback_info info) {
  return binding::run_callback(env, [&]() -> binding::BindingResult<napi_value> {
    std::size_t argc = 1;
    napi_value argument = nullptr;
    napi_status status = napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr);
    if (status != napi_ok) {
      return kelvane_common::fail(binding::NapiError::from_call(env, status, "Failed to read the arguments"));
    }
    std::optional<std::string> level;
    if (argc >= 1 && !binding::is_undefined_or_null(env, argument)) {
      auto text = binding::read_string(env, argument);
      if (!text) return kelvane_common::fail(std::move(text).error());
      level = std::move(*text);
    }
    // Entered like every synchronous method's runtime; logging needs none,
    // and during the process's exit there may be none left.
    RuntimeScope scope(environment_runtime(env).get());
    init_logging(level);
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    return undefined;
  });
}

}  // namespace tamsel_node::client
