// AWS credentials and the standard credential chain.
//
// `Credentials` is the access key pair with its optional session token and
// expiry. Its debug form shows the access key id and the expiry only: the
// secret key and the session token are never printed.
//
// `DefaultCredentialsChain` asks, in AWS's published order, each source
// until one gives credentials:
//   1. environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//   2. the shared credentials and config files (AWS_SHARED_CREDENTIALS_FILE,
//      AWS_CONFIG_FILE, AWS_PROFILE): static keys, or a web-identity role;
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN, exchanged
//      through STS AssumeRoleWithWebIdentity;
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or
//      AWS_CONTAINER_CREDENTIALS_FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN
//      or AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE;
//   5. instance metadata (IMDSv2), unless AWS_EC2_METADATA_DISABLED is true.
// A source that finds nothing to use passes on; a source that is configured
// but fails ends the chain with its error, so a broken configuration is not
// silently replaced by another identity. Profiles that run programs
// (credential_process), use SSO or chain roles are refused as unsupported.
//
// Every call blocks (file reads, HTTP): run it off the event loop.
// Thread safety: the chain is immutable after construction; `provide` may
// run on several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/auth/iam/aws_error.h"
#include "client/auth/iam/env.h"
#include "common/result.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::iam {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<kelvane_common::time::SystemTime> expiry;
  // Which source gave them ("Environment", "Profile", ...), for diagnostics.
  std::string provider_name;

  // `Credentials { provider_name: "...", access_key_id: "...",
  // secret_access_key: "** redacted **", session_token: Some("** redacted **"),
  // expiry: Some(2026-12-13T15:00:00Z) }`
  [[nodiscard]] std::string debug() const;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Blocking.
  [[nodiscard]] virtual kelvane_common::Result<Credentials, AwsError> provide_credentials() const = 0;
};

class DefaultCredentialsChain final : public CredentialsProvider {
 public:
  // `region` is used for the STS call of the web-identity source; without
  // one the global STS endpoint is used.
  DefaultCredentialsChain(std::shared_ptr<const EnvSource> env, std::optional<std::string> region);

  [[nodiscard]] kelvane_common::Result<Credentials, AwsError> provide_credentials() const override;

 private:
  std::shared_ptr<const EnvSource> env_;
  std::optional<std::string> region_;
};

// The single sources, each usable on its own (and tested one by one).
[[nodiscard]] kelvane_common::Result<Credentials, AwsError> environment_credentials(const EnvSource& env);
[[nodiscard]] kelvane_common::Result<Credentials, AwsError> profile_credentials(
    const EnvSource& env, const std::optional<std::string>& region);
[[nodiscard]] kelvane_common::Result<Credentials, AwsError> web_identity_credentials(
    const EnvSource& env, const std::optional<std::string>& region);
[[nodiscard]] kelvane_common::Result<Credentials, AwsError> container_credentials(const EnvSource& env);
[[nodiscard]] kelvane_common::Result<Credentials, AwsError> instance_metadata_credentials(const EnvSource& env);

// Reads the JSON credential document served by the container and instance
// metadata endpoints (AccessKeyId, SecretAccessKey, Token, Expiration).
[[nodiscard]] kelvane_common::Result<Credentials, AwsError> parse_json_credentials(std::string_view body,
                                                                                   std::string provider_name);

// RFC 3339 date-time ("2026-12-13T15:00:00Z", fractions and offsets allowed).
[[nodiscard]] std::optional<kelvane_common::time::SystemTime> parse_rfc3339(std::string_view text);
[[nodiscard]] std::string format_rfc3339(kelvane_common::time::SystemTime time);

}  // namespace tamsel_client::auth::iam
