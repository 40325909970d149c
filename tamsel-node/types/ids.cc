/*
 * Checks a uid or gid that arrives as a JavaScript number, and narrows it to 32 bits only after it
 * is proven to be an integer from 0 to 65535.
 */
#include "tamsel-node/types/ids.h"

#include <fmt/format.h>

#include <cmath>

#include "tamsel-node/binding/values.h"

namespace tamsel_node::types {

binding::BindingResult<std::uint32_t> check_id(std::string_view name, double value) {
  // This runs first, so 65536 and +infinity get the "exceeds" message.
  if (value > MAXIMUM_ID) {
    return kelvane_common::fail(binding::NapiError::invalid_arg(
        fmt::format("{} {} exceeds maximum value {}", name, binding::number_text(value), MAXIMUM_ID)));
  }
  // Written as `!(value >= 0)` so that NaN fails too; `trunc` catches fractions such as 1.5.
  if (!(value >= 0) || std::trunc(value) != value) {
    return kelvane_common::fail(binding::NapiError::invalid_arg(
        fmt::format("{} {} is not a valid id: expected an integer from 0 to {}", name, binding::number_text(value),
                    MAXIMUM_ID)));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tamsel_node::types
