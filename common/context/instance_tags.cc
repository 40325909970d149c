/*
 * Builds InstanceTags only when the environment text parses; on failure it returns the parser's
 * error unchanged and makes no tags.
 */
#include "common/context/instance_tags.h"

namespace kelvane_common::context {

Result<InstanceTags, std::string> InstanceTags::create(std::string service, std::string host,
                                                       std::string_view environment) {
  auto parsed = environment::Environment::parse(environment);
  if (!parsed) return fail(std::move(parsed.error()));
  return InstanceTags(std::move(service), std::move(host), std::move(*parsed));
}

}  // namespace kelvane_common::context
