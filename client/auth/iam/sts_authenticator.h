// StsAuthenticator: the host's AWS IAM identity, proved to the mount server
// with a pre-signed STS GetCallerIdentity URL.
//
// Built once per authentication client when no disk token is given; it owns
// the signing region, the credential provider (the standard AWS chain) and
// the credentials currently in use. Every endpoint refresh asks it for a
// freshly signed URL; credentials within 30 seconds of their expiry are
// replaced first.
//
// Secrets: the secret key, the session token and the signed URL (a bearer
// credential for its 900 seconds) never appear in logs, debug texts or error
// messages.
//
// Invariants: `region_` is a well-formed region name (lower-case letters,
// digits, "-"); it never changes.
// Threading: shared by reference counting between copies of the
// authentication client; every method is safe from any thread. The
// credential cache's mutex is held only to copy or replace the credentials,
// never across an await. The asynchronous operations run their file reads
// and HTTP calls on the runtime's blocking pool (they must be awaited on a
// runtime thread); the `_blocking` forms do the same work on the calling
// thread and are for that pool and for tests.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/auth/iam/aws_error.h"
#include "client/auth/iam/credentials.h"
#include "client/auth/iam/env.h"
#include "client/err/file_error.h"
#include "common/result.h"
#include "common/sync/blocking.h"

namespace tamsel_client::auth::iam {

// How long before their expiry credentials are replaced.
inline constexpr std::chrono::seconds CREDENTIAL_REFRESH_MARGIN{30};
// Lifetime of a signed GetCallerIdentity URL.
inline constexpr std::chrono::seconds SIGNED_URL_EXPIRY{900};
inline constexpr std::string_view DISK_USERS_DOCUMENTATION_URL = "https://docs.tamsel.dev/disks/users";

// The long message for a host whose AWS identity cannot be used: it explains
// the IAM role and names TAMSEL_DISK_TOKEN, then gives the AWS error in full.
[[nodiscard]] std::string no_iam_role_error(const AwsError& error);

class StsAuthenticator : public std::enable_shared_from_this<StsAuthenticator> {
 public:
  // Where the authenticator reads its settings; empty members take the
  // process environment and the standard credential chain.
  struct Sources {
    std::shared_ptr<const EnvSource> env;
    std::shared_ptr<const CredentialsProvider> credentials_provider;
  };

  // The constructor (`new`, a reserved word in C++). Resolves the region
  // (the given STS region when present, else the region chain), obtains
  // credentials once, and prepares the STS client. Every error of this
  // class is a FileError of kind GenericFailure. With g++ 12, start the call
  // in its own statement and await the task in the next (`auto task =
  // create(...); auto r = co_await std::move(task);`): the compiler destroys
  // twice the argument temporaries of a full expression holding co_await.
  [[nodiscard]] static asio::awaitable<kelvane_common::Result<std::shared_ptr<StsAuthenticator>, err::FileError>>
  create(std::optional<std::string> sts_region, Sources sources = {});
  [[nodiscard]] static kelvane_common::Result<std::shared_ptr<StsAuthenticator>, err::FileError> create_blocking(
      std::optional<std::string> sts_region, Sources sources = {});

  // One GetCallerIdentity call: the caller's ARN, or "unknown" when the
  // answer has none.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::string, err::FileError>> validate_identity() const;
  [[nodiscard]] kelvane_common::Result<std::string, err::FileError> validate_identity_blocking() const;

  [[nodiscard]] std::string get_region() const { return region_; }

  // "https://sts.REGION.amazonaws.com", or an error for a malformed region
  // or one of a partition this client cannot serve (China, GovCloud, ISO).
  [[nodiscard]] static kelvane_common::Result<std::string, err::FileError> sts_endpoint_for_region(
      std::string_view region);

  // Credentials valid for more than 30 seconds from now.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<Credentials, err::FileError>> get_credentials_for_signing()
      const;
  [[nodiscard]] kelvane_common::Result<Credentials, err::FileError> get_credentials_for_signing_blocking() const;

  // The pre-signed GetCallerIdentity URL. Never log it.
  [[nodiscard]] asio::awaitable<kelvane_common::Result<std::string, err::FileError>> sign_get_caller_identity() const;
  [[nodiscard]] kelvane_common::Result<std::string, err::FileError> sign_get_caller_identity_blocking() const;

  // `StsAuthenticator { region: "...", credentials: Credentials { ... } }`, secrets redacted.
  [[nodiscard]] std::string debug() const;

  StsAuthenticator(std::string region, std::shared_ptr<const EnvSource> env,
                   std::shared_ptr<const CredentialsProvider> provider, Credentials credentials);

 private:
  [[nodiscard]] kelvane_common::Result<Credentials, AwsError> fresh_credentials() const;

  // Fixed after construction.
  const std::string region_;
  const std::shared_ptr<const EnvSource> env_;
  const std::shared_ptr<const CredentialsProvider> credentials_provider_;

  // Held only to copy or replace the credentials.
  kelvane_common::sync::blocking::Mutex<Credentials> cached_credentials_;
};

}  // namespace tamsel_client::auth::iam
