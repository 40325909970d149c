/*
 * Gives each error kind a printable name and builds the text forms of AwsError. wrap chains errors
 * by moving the current message and its causes into the causes of a new outer error.
 */
#include "client/auth/iam/aws_error.h"

#include "common/debug/debug_text.h"

namespace tamsel_client::auth::iam {

std::string_view aws_error_kind_name(AwsErrorKind kind) {
  switch (kind) {
    case AwsErrorKind::CredentialsNotLoaded:
      return "CredentialsNotLoaded";
    case AwsErrorKind::InvalidConfiguration:
      return "InvalidConfiguration";
    case AwsErrorKind::Transport:
      return "Transport";
    case AwsErrorKind::Service:
      return "Service";
    case AwsErrorKind::Response:
      return "Response";
    case AwsErrorKind::Signing:
      return "Signing";
  }
  // Reached only for a value outside the listed enumerators, since every case above returns.
  return "Unknown";
}

// Only messages survive; the inner kind is dropped. Example: wrapping {Transport, "timed out",
// ["refused"]} as "endpoint failed" gives the causes ["timed out", "refused"], and
// text_with_causes then reads "endpoint failed: timed out: refused".
AwsError AwsError::wrap(AwsErrorKind outer_kind, std::string outer_message) const {
  AwsError outer{outer_kind, std::move(outer_message), {}};
  outer.causes.reserve(causes.size() + 1);
  outer.causes.push_back(message);
  outer.causes.insert(outer.causes.end(), causes.begin(), causes.end());
  return outer;
}

std::string AwsError::text_with_causes() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string AwsError::debug() const {
  namespace debug = kelvane_common::debug;
  return debug::Record("AwsError")
      .field("kind", aws_error_kind_name(kind))
      .field("message", debug::quoted(message))
      .field("causes", debug::list(causes, [](const std::string& c) { return debug::quoted(c); }))
      .finish();
}

std::string AwsError::full_description() const { return text_with_causes() + " (" + debug() + ")"; }

}  // namespace tamsel_client::auth::iam
