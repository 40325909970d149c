// AwsError: the one error type of the AWS pieces (credential and region
// chains, HTTP, STS calls, signing).
//
// An error carries a kind, its own text and the texts of the errors that
// caused it, innermost last. Texts never hold secrets: secret keys, session
// tokens and signed URLs are kept out of every message by the code that
// builds them.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel_client::auth::iam {

enum class AwsErrorKind : std::uint8_t {
  // A source had nothing to offer; a chain moves on to its next source.
  CredentialsNotLoaded,
  // A setting was present but unusable (bad file, bad URL, unsupported kind).
  InvalidConfiguration,
  // The request did not get an HTTP answer (connect, time-out, size cap).
  Transport,
  // The service answered with an error status or an error document.
  Service,
  // The answer could not be read.
  Response,
  // Signing could not be done.
  Signing,
};

[[nodiscard]] std::string_view aws_error_kind_name(AwsErrorKind kind);

struct AwsError {
  AwsErrorKind kind;
  std::string message;
  std::vector<std::string> causes;

  // The same error as the cause of a new one of the given kind and text.
  [[nodiscard]] AwsError wrap(AwsErrorKind outer_kind, std::string outer_message) const;

  // "text: cause: cause".
  [[nodiscard]] std::string text_with_causes() const;
  // `AwsError { kind: Service, message: "...", causes: ["..."] }`.
  [[nodiscard]] std::string debug() const;
  // Text, causes, and the debug form in parentheses: what a user needs to
  // diagnose a failed AWS call.
  [[nodiscard]] std::string full_description() const;
};

[[nodiscard]] inline AwsError aws_error(AwsErrorKind kind, std::string message) {
  return AwsError{kind, std::move(message), {}};
}

}  // namespace tamsel_client::auth::iam
