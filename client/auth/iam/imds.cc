/*
 * Resolves the instance metadata base URL from the environment and reads one path in two requests:
 * a PUT for a session token, then a GET that carries it. Both requests come from metadata_request,
 * so they share the same connect and total time-outs and body limit. No token is kept between
 * calls, so every get makes both requests again.
 */
#include "client/auth/iam/imds.h"

#include <fmt/format.h>

#include <chrono>

#include "client/auth/iam/http.h"

namespace tamsel_client::auth::iam::imds {

namespace {

// These limits are applied to each of the two requests a get makes: 1 s to connect and 2 s in
// total.
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{1000};
constexpr std::chrono::milliseconds TOTAL_TIMEOUT{2000};
constexpr std::size_t MAX_METADATA_BYTES = 64 * 1024;

HttpRequest metadata_request(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = CONNECT_TIMEOUT;
  request.total_timeout = TOTAL_TIMEOUT;
  request.max_body_bytes = MAX_METADATA_BYTES;
  return request;
}

}  // namespace

kelvane_common::Result<std::string, AwsError> endpoint(const EnvSource& env) {
  using kelvane_common::fail;
  if (env_flag_set(env, "AWS_EC2_METADATA_DISABLED")) {
    return fail(
        aws_error(AwsErrorKind::CredentialsNotLoaded, "instance metadata is disabled by AWS_EC2_METADATA_DISABLED"));
  }
  std::string base;
  if (auto configured = env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    auto url = parse_url(*configured);
    if (!url) {
      return fail(aws_error(AwsErrorKind::InvalidConfiguration,
                            "AWS_EC2_METADATA_SERVICE_ENDPOINT is not a usable URL: " + url.error()));
    }
    // Only origin and path are kept, so any query or fragment in the configured value is dropped;
    // trailing slashes are removed below.
    base = url->origin() + url->path;
  } else {
    auto mode = env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    // Only the exact spellings "IPv6" and "ipv6" select the IPv6 address; any other value, such as
    // "IPV6", falls back to the IPv4 default.
    base = mode && (*mode == "IPv6" || *mode == "ipv6") ? "http://[fd00:ec2::254]" : "http://169.254.169.254";
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

kelvane_common::Result<std::string, AwsError> get(const EnvSource& env, std::string_view path) {
  using kelvane_common::fail;
  auto base = endpoint(env);
  if (!base) return fail(base.error());

  // path is appended as given, so callers must pass it with a leading "/".
  HttpRequest token_request = metadata_request("PUT", *base + "/latest/api/token");
  // The token is asked for with a 21600-second lifetime, but it is used only for the one GET that
  // follows.
  token_request.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = http_send(token_request);
  if (!token) {
    return fail(token.error().wrap(AwsErrorKind::CredentialsNotLoaded, "instance metadata is not reachable"));
  }
  // A 200 with an empty body is handled like a refusal, since there is no token to send.
  if (token->status != 200 || token->body.empty()) {
    return fail(aws_error(AwsErrorKind::CredentialsNotLoaded,
                          fmt::format("instance metadata refused a session token (HTTP {})", token->status)));
  }

  HttpRequest request = metadata_request("GET", *base + std::string(path));
  request.headers.emplace_back("X-aws-ec2-metadata-token", token->body);
  auto response = http_send(request);
  if (!response) {
    return fail(response.error().wrap(AwsErrorKind::CredentialsNotLoaded, "instance metadata is not reachable"));
  }
  // A 404 means this path is not served here and is reported as CredentialsNotLoaded, like an
  // unreachable service. Any other non-200 status is a Service error.
  if (response->status == 404) {
    return fail(aws_error(AwsErrorKind::CredentialsNotLoaded, fmt::format("instance metadata has no {}", path)));
  }
  if (response->status != 200) {
    return fail(aws_error(AwsErrorKind::Service,
                          fmt::format("instance metadata answered HTTP {} for {}", response->status, path)));
  }
  return std::move(response->body);
}

}  // namespace tamsel_client::auth::iam::imds
