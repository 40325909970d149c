// ContextFactory: makes the request contexts of the system.
//
// System contexts (the transport's units of work) need no factory:
// `new_system_context` is a function of the type. A factory keeps only an
// optional default timeout.
//
// Thread safety: immutable; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/context/instance_tags.h"
#include "common/result.h"
#include "common/time/clock.h"

namespace kelvane_common::context {

class ContextFactory {
 public:
  explicit ContextFactory(std::optional<time::Duration> default_timeout) : default_timeout_(default_timeout) {}

  // Keeps `default_timeout`; the text and the tags are accepted and let go.
  // Never fails today; callers still handle the error text.
  [[nodiscard]] static Result<ContextFactory, std::string> create(std::optional<time::Duration> default_timeout,
                                                                  std::optional<std::string> text, InstanceTags tags);

  // A shared context with the dimensions `extra` (or none), then
  // "op:<op>", then "component:<component>"; no deadline.
  [[nodiscard]] static SharedContext new_system_context(std::string_view component, std::string_view op,
                                                        std::optional<std::vector<std::string>> extra = std::nullopt);

  [[nodiscard]] const std::optional<time::Duration>& default_timeout() const { return default_timeout_; }

 private:
  std::optional<time::Duration> default_timeout_;
};

}  // namespace kelvane_common::context
