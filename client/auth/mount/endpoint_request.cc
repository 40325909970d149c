/*
 * Turns an EndpointRequest into one compact JSON object, with optional members left out when
 * absent, and renders a debug text that hides the token. Any failure of the JSON writer becomes an
 * error result carrying the writer's message instead of an exception.
 */
#include "client/auth/mount/endpoint_request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/debug/debug_text.h"

namespace tamsel_client::auth::mount {

kelvane_common::Result<std::string, std::string> EndpointRequest::encode() const {
  try {
    // ordered_json keeps keys in insertion order, so the order of the assignments below is the
    // wire order.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["FileSystemId"] = file_system_id;
    json["AuthenticationStrategy"] = authentication_strategy;
    json["AuthenticationToken"] = authentication_token;
    if (region) json["Region"] = *region;
    // An Operation without a report is still written, as an empty object.
    if (operation) {
      nlohmann::ordered_json op = nlohmann::ordered_json::object();
      if (const auto& report = operation->server_unreachable_report) {
        nlohmann::ordered_json r = nlohmann::ordered_json::object();
        r["ErrorDetails"] = report->error_details;
        r["Timestamp"] = report->timestamp;
        r["FailureDurationSeconds"] = report->failure_duration_seconds;
        r["AffectedServerIp"] = report->affected_server_ip;
        op["ServerUnreachableReport"] = std::move(r);
      }
      json["Operation"] = std::move(op);
    }
    // This member is always written, even when false.
    json["EnableLeaderlessReads"] = enable_leaderless_reads;
    if (is_first_mount) json["IsFirstMount"] = *is_first_mount;
    if (branch) json["Branch"] = *branch;
    if (traceparent) json["Traceparent"] = *traceparent;
    // dump() with no indent writes no whitespace and no line end.
    return json.dump();
  } catch (const nlohmann::json::exception& error) {
    return kelvane_common::fail(std::string(error.what()));
  }
}

std::string EndpointRequest::debug_text() const {
  namespace debug = kelvane_common::debug;
  // Wraps debug::quoted so it can be passed as the formatter for optional fields.
  auto quoted = [](const std::string& text) { return debug::quoted(text); };
  return fmt::format(
      "EndpointRequest {{ file_system_id: {}, authentication_strategy: {}, authentication_token: <redacted {} bytes>, "
      "region: {}, operation: {}, enable_leaderless_reads: {}, is_first_mount: {}, branch: {}, traceparent: {} }}",
      quoted(file_system_id), quoted(authentication_strategy), authentication_token.size(),
      debug::optional(region, quoted), operation ? "Some(..)" : "None", enable_leaderless_reads,
      debug::optional(is_first_mount, [](bool b) { return b ? "true" : "false"; }), debug::optional(branch, quoted),
      debug::optional(traceparent, quoted));
}

}  // namespace tamsel_client::auth::mount
