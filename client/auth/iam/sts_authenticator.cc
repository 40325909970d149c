#include "client/auth/iam/sts_authenticator.h"

#include <fmt/format.h>

#include "client/auth/iam/http.h"
#include "client/auth/iam/region.h"
#include "client/auth/iam/sigv4.h"
#include "client/auth/iam/sts_client.h"
#include "common/async/runtime.h"
#include "common/debug/debug_text.h"
#include "common/log/log.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::iam {

namespace {

using kelvane_common::fail;
using kelvane_common::Result;

constexpr std::string_view LOG_TARGET = "tamsel_client::auth::iam";
err::FileError generic_failure(std::string message) { return err::FileError::generic_failure(std::move(message)); }

constexpr std::string_view NO_REGION_MESSAGE =
    "Unable to determine the correct AWS region for pre-signing STS requests.";

}  // namespace

std::string no_iam_role_error(const AwsError& error) {
  return fmt::format(
      "Unable to mount Tamsel disk because the instance does not have a valid IAM role.\n"
      "\n"
      "If you are mounting Tamsel from an AWS instance, this indicates that you haven't attached an IAM role to the "
      "instance. You can manually check if your instance has an IAM role attached by running `aws sts "
      "get-caller-identity` on this instance.\n"
      "\n"
      "If you are mounting Tamsel from a non-AWS instance, or are attempting to use token-based authentication, set "
      "the TAMSEL_DISK_TOKEN environment variable before mounting.\n"
      "\n"
      "For more information about disk authorization, see the documentation: {}\n"
      "\n"
      "Detailed error: {}",
      DISK_USERS_DOCUMENTATION_URL, error.full_description());
}

StsAuthenticator::StsAuthenticator(std::string region, std::shared_ptr<const EnvSource> env,
                                   std::shared_ptr<const CredentialsProvider> provider, Credentials credentials)
    : region_(std::move(region)),
      env_(std::move(env)),
      credentials_provider_(std::move(provider)),
      cached_credentials_(std::move(credentials)) {}

Result<std::shared_ptr<StsAuthenticator>, err::FileError> StsAuthenticator::create_blocking(
    std::optional<std::string> sts_region, Sources sources) {
  std::shared_ptr<const EnvSource> env = sources.env ? std::move(sources.env) : std::make_shared<ProcessEnv>();

  std::string region;
  if (sts_region) {
    // The region becomes part of a host name: only a well-formed name may go there.
    if (!is_well_formed_region(*sts_region)) {
      return fail(generic_failure(
          fmt::format("Invalid STS region {}: a region name has only lower-case letters, digits and \"-\"",
                      kelvane_common::debug::quoted(*sts_region))));
    }
    region = std::move(*sts_region);
  } else {
    auto resolved = resolve_region(*env);
    if (!resolved)
      return fail(generic_failure(fmt::format("{} {}", NO_REGION_MESSAGE, resolved.error().text_with_causes())));
    if (!*resolved) return fail(generic_failure(std::string(NO_REGION_MESSAGE)));
    region = std::move(**resolved);
  }

  std::shared_ptr<const CredentialsProvider> provider = sources.credentials_provider
                                                            ? std::move(sources.credentials_provider)
                                                            : std::make_shared<DefaultCredentialsChain>(env, region);
  auto credentials = provider->provide_credentials();
  if (!credentials) return fail(generic_failure(no_iam_role_error(credentials.error())));

  KELVANE_LOG_DEBUG(LOG_TARGET, "Using AWS region {} with {}", region, credentials->debug());
  return std::make_shared<StsAuthenticator>(std::move(region), std::move(env), std::move(provider),
                                            std::move(*credentials));
}

Result<std::string, err::FileError> StsAuthenticator::validate_identity_blocking() const {
  auto credentials = fresh_credentials();
  if (!credentials) return fail(generic_failure(no_iam_role_error(credentials.error())));
  auto arn = sts::get_caller_identity(*env_, region_, *credentials);
  if (!arn) return fail(generic_failure(no_iam_role_error(arn.error())));
  return arn->value_or("unknown");
}

Result<std::string, err::FileError> StsAuthenticator::sts_endpoint_for_region(std::string_view region) {
  if (!is_well_formed_region(region)) {
    return fail(
        generic_failure(fmt::format("Invalid region for STS endpoint: {}", kelvane_common::debug::quoted(region))));
  }
  if (region.size() >= 3) {
    for (std::string_view prefix : {"cn-", "us-iso-", "us-isob-", "us-gov"}) {
      if (region.substr(0, prefix.size()) == prefix) {
        return fail(generic_failure(fmt::format("Unsupported region for STS endpoint: {}", region)));
      }
    }
  }
  return fmt::format("https://sts.{}.amazonaws.com", region);
}

Result<Credentials, AwsError> StsAuthenticator::fresh_credentials() const {
  const Credentials current = *cached_credentials_.lock();
  const auto now = kelvane_common::time::system_now();
  if (!current.expiry || *current.expiry > now + CREDENTIAL_REFRESH_MARGIN) return current;

  auto renewed = credentials_provider_->provide_credentials();
  if (!renewed) return fail(renewed.error());
  *cached_credentials_.lock() = *renewed;
  KELVANE_LOG_DEBUG(LOG_TARGET, "Refreshed AWS credentials: {}", renewed->debug());
  return renewed;
}

Result<Credentials, err::FileError> StsAuthenticator::get_credentials_for_signing_blocking() const {
  auto credentials = fresh_credentials();
  if (!credentials)
    return fail(generic_failure("Unable to refresh AWS credentials: " + credentials.error().text_with_causes()));
  return std::move(*credentials);
}

Result<std::string, err::FileError> StsAuthenticator::sign_get_caller_identity_blocking() const {
  auto endpoint = sts_endpoint_for_region(region_);
  if (!endpoint) return fail(endpoint.error());
  auto url = parse_url(*endpoint);
  if (!url) return fail(generic_failure("Unable to parse STS endpoint: " + url.error()));

  sigv4::PresignRequest request;
  request.method = "GET";
  request.scheme = url->scheme;
  request.host = url->authority();
  request.path = "/";
  request.query = {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}};
  if (request.host.empty())
    return fail(generic_failure(std::string("Unable to build request: the endpoint has no host")));

  auto credentials = get_credentials_for_signing_blocking();
  if (!credentials) return fail(credentials.error());

  request.region = region_;
  request.service = "sts";
  request.time = kelvane_common::time::system_now();
  request.expires = SIGNED_URL_EXPIRY;
  if (credentials->access_key_id.empty() || credentials->secret_access_key.empty()) {
    return fail(generic_failure(
        std::string("Unable to build signing params: the credentials lack an access key id or secret key")));
  }

  auto signed_url = sigv4::presign_url(request, *credentials);
  if (!signed_url) return fail(generic_failure("Unable to sign request: " + signed_url.error().text_with_causes()));
  return std::move(*signed_url);
}

// g++ 12 destroys twice a temporary of class type that lives in a full
// expression holding co_await (run_blocking's by-value work function among
// them). The work handed to run_blocking therefore holds plain pointers only,
// to values that this coroutine's frame keeps alive until the work is done.

asio::awaitable<Result<std::shared_ptr<StsAuthenticator>, err::FileError>> StsAuthenticator::create(
    std::optional<std::string> sts_region, Sources sources) {
  auto* region_arg = &sts_region;
  auto* sources_arg = &sources;
  Result<std::shared_ptr<StsAuthenticator>, err::FileError> result = co_await kelvane_common::async::run_blocking(
      [region_arg, sources_arg] { return create_blocking(std::move(*region_arg), std::move(*sources_arg)); });
  co_return result;
}

asio::awaitable<Result<std::string, err::FileError>> StsAuthenticator::validate_identity() const {
  const auto self = shared_from_this();
  const StsAuthenticator* raw = self.get();
  Result<std::string, err::FileError> result =
      co_await kelvane_common::async::run_blocking([raw] { return raw->validate_identity_blocking(); });
  co_return result;
}

asio::awaitable<Result<Credentials, err::FileError>> StsAuthenticator::get_credentials_for_signing() const {
  const auto self = shared_from_this();
  const StsAuthenticator* raw = self.get();
  Result<Credentials, err::FileError> result =
      co_await kelvane_common::async::run_blocking([raw] { return raw->get_credentials_for_signing_blocking(); });
  co_return result;
}

asio::awaitable<Result<std::string, err::FileError>> StsAuthenticator::sign_get_caller_identity() const {
  const auto self = shared_from_this();
  const StsAuthenticator* raw = self.get();
  Result<std::string, err::FileError> result =
      co_await kelvane_common::async::run_blocking([raw] { return raw->sign_get_caller_identity_blocking(); });
  co_return result;
}

std::string StsAuthenticator::debug() const {
  const Credentials current = *cached_credentials_.lock();
  return kelvane_common::debug::Record("StsAuthenticator")
      .field("region", kelvane_common::debug::quoted(region_))
      .field("credentials", current.debug())
      .finish();
}

}  // namespace tamsel_client::auth::iam
