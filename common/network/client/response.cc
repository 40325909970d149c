/*
 * Implements the accessors of Response over its two-form variant. request_id reads the id that
 * both forms carry. get_received checks the form before it hands out the Received one. debug_text
 * renders either form, which also serves as the message of that failed check.
 */
#include "common/network/client/response.h"

#include <fmt/format.h>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace kelvane_common::network::client {

NetworkRequestId Response::request_id() const {
  return std::visit([](const auto& form) { return form.request_id; }, value_);
}

Response::Received& Response::get_received() {
  KELVANE_ENSURE(is_received(), "expected a received response, got {}", debug_text());
  return std::get<Received>(value_);
}

const Response::Received& Response::get_received() const {
  KELVANE_ENSURE(is_received(), "expected a received response, got {}", debug_text());
  return std::get<Received>(value_);
}

std::string Response::debug_text() const {
  if (const auto* timed_out = std::get_if<TimedOut>(&value_)) {
    return fmt::format("TimedOut({})", timed_out->request_id.to_string());
  }
  // With only two forms, a value that is not TimedOut is Received, so this get cannot throw.
  const auto& received = std::get<Received>(value_);
  return fmt::format("Received({}, {})",
                     debug::list(received.messages, [](const raw::DecodedResponse& m) { return m.debug_text(); }),
                     received.request_id.to_string());
}

}  // namespace kelvane_common::network::client
