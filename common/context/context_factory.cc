/*
 * Builds context factories and shared system contexts: `create` keeps only the default timeout,
 * and `new_system_context` puts "op:" and "component:" after any extra dimensions, then hands the
 * list to a Context with no deadline.
 */
#include "common/context/context_factory.h"


namespace kelvane_common::context {

Result<ContextFactory, std::string> ContextFactory::create(std::optional<time::Duration> default_timeout,
                                                          std::optional<std::string> /*text*/, InstanceTags /*tags*/) {
  return ContextFactory(default_timeout);
}

SharedContext ContextFactory::new_system_context(std::string_view component, std::string_view op,
                                                 std::optional<std::vector<std::string>> extra) {
  std::vector<std::string> dimensions = extra ? std::move(*extra) : std::vector<std::string>{};
  // Labels follow dimension order, so the two appended entries always come after the caller's
  // extras.
  dimensions.reserve(dimensions.size() + 2);
  dimensions.push_back(std::string("op:").append(op));
  dimensions.push_back(std::string("component:").append(component));
  return std::make_shared<Context>(std::move(dimensions), std::nullopt);
}

}  // namespace kelvane_common::context
