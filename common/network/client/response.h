// Response: the outcome of a request that did not fail.
//
// `Received`: the server answered; the decoded messages of the response
// batch in batch order, and the request id under which the answer was
// matched. `TimedOut`: no answer arrived before the request's deadline (or
// the request was given up as if it had timed out); the id is the one the
// request was sent under (0 when a retry loop gives up). A missing answer
// is therefore not an error: callers decide what it means.
//
// Thread safety: a plain value; moves between tasks.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/network/ids.h"
#include "common/network/raw/decoded_message.h"

namespace kelvane_common::network::client {

class Response {
 public:
  struct Received {
    std::vector<raw::DecodedResponse> messages;
    NetworkRequestId request_id;
  };
  struct TimedOut {
    NetworkRequestId request_id;
  };

  // TimedOut(NetworkRequestId(0)); asynchronous plumbing needs a default.
  Response() : value_(TimedOut{}) {}

  [[nodiscard]] static Response received(std::vector<raw::DecodedResponse> messages, NetworkRequestId request_id) {
    return Response(Received{std::move(messages), request_id});
  }
  [[nodiscard]] static Response timed_out(NetworkRequestId request_id) { return Response(TimedOut{request_id}); }

  [[nodiscard]] bool is_received() const { return std::holds_alternative<Received>(value_); }
  [[nodiscard]] bool is_timed_out() const { return std::holds_alternative<TimedOut>(value_); }
  // The request id of either form.
  [[nodiscard]] NetworkRequestId request_id() const;
  // The Received form; asking a TimedOut response is a broken invariant.
  [[nodiscard]] Received& get_received();
  [[nodiscard]] const Received& get_received() const;

  [[nodiscard]] std::variant<Received, TimedOut>& value() { return value_; }
  [[nodiscard]] const std::variant<Received, TimedOut>& value() const { return value_; }

  // "Received([DecodedMessage { .. }], NetworkRequestId(7))" or
  // "TimedOut(NetworkRequestId(3735928559))".
  [[nodiscard]] std::string debug_text() const;

 private:
  explicit Response(std::variant<Received, TimedOut> value) : value_(std::move(value)) {}

  std::variant<Received, TimedOut> value_;
};

}  // namespace kelvane_common::network::client
