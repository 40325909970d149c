/*
 * Loads AWS credentials from five sources, which DefaultCredentialsChain::provide_credentials
 * tries in a fixed order. Each source returns credentials or an AwsError, and the error's kind
 * decides whether the chain goes on: only CredentialsNotLoaded lets it continue. The profile and
 * web-identity sources share web_identity_from, which reads a token file and calls STS. The
 * container and instance-metadata sources each fetch a JSON document and pass it to
 * parse_json_credentials, which parses the expiry with parse_rfc3339. format_rfc3339 writes that
 * expiry back out for the redacted debug form.
 */
#include "client/auth/iam/credentials.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/auth/iam/http.h"
#include "client/auth/iam/imds.h"
#include "client/auth/iam/profile.h"
#include "client/auth/iam/sts_client.h"
#include "common/debug/debug_text.h"
#include "common/log/log.h"

namespace tamsel_client::auth::iam {

namespace {

using kelvane_common::fail;
using kelvane_common::Result;

constexpr std::string_view LOG_TARGET = "tamsel_client::auth::iam";
constexpr std::string_view REDACTED = "** redacted **";
// Cap for every file read through read_small_file, checked after each 4 KiB chunk.
constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;
constexpr std::chrono::milliseconds CONTAINER_CONNECT_TIMEOUT{2000};
constexpr std::chrono::milliseconds CONTAINER_TOTAL_TIMEOUT{5000};
constexpr std::string_view ECS_CONTAINER_HOST = "169.254.170.2";

AwsError not_loaded(std::string message) { return aws_error(AwsErrorKind::CredentialsNotLoaded, std::move(message)); }
AwsError invalid(std::string message) { return aws_error(AwsErrorKind::InvalidConfiguration, std::move(message)); }

// The loop condition also accepts the last short read, where read fails but gcount is positive.
// The size check runs after each append, so reading stops at most one chunk past the cap. Trailing
// newlines, carriage returns and spaces are stripped; leading ones are kept.
Result<std::string, AwsError> read_small_file(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(invalid(fmt::format("could not read the {} file {}", what, path)));
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_TOKEN_FILE_BYTES) {
      return fail(invalid(fmt::format("the {} file {} is larger than 64 KiB", what, path)));
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Milliseconds since the epoch, so two calls in the same millisecond give the same name.
std::string default_session_name() {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(kelvane_common::time::system_now().time_since_epoch())
          .count();
  return fmt::format("tamsel-client-{}", millis);
}

// Shared by the profile and web-identity sources. A read failure keeps its InvalidConfiguration
// kind, and an STS failure is rewrapped as Service. In the chain, either one stops the search
// instead of passing on.
Result<Credentials, AwsError> web_identity_from(const std::string& token_file, const std::string& role_arn,
                                                std::optional<std::string> session_name, const EnvSource& env,
                                                const std::optional<std::string>& region) {
  auto token = read_small_file(token_file, "web identity token");
  if (!token) return fail(token.error());
  // Checked after trimming, so a file that holds only line breaks or spaces also counts as empty.
  if (token->empty()) return fail(invalid("the web identity token file " + token_file + " is empty"));
  sts::WebIdentityRequest request{role_arn, session_name.value_or(default_session_name()), std::move(*token)};
  auto credentials = sts::assume_role_with_web_identity(env, region, request);
  if (!credentials) return fail(credentials.error().wrap(AwsErrorKind::Service, "could not assume " + role_arn));
  return credentials;
}

// Over https any host passes. Over http the host must equal one of the three literals or pass
// is_loopback_host.
bool is_allowed_container_host(const Url& url) {
  if (url.scheme == "https") return true;
  // Plain HTTP only to the container agents' fixed addresses or to this host.
  return url.host == ECS_CONTAINER_HOST || url.host == "169.254.170.23" || url.host == "fd00:ec2::23" ||
         is_loopback_host(url.host);
}

}  // namespace

// The secret key is always replaced by the redacted marker. The session token shows the marker
// only when one is present.
std::string Credentials::debug() const {
  namespace debug = kelvane_common::debug;
  return debug::Record("Credentials")
      .field("provider_name", debug::quoted(provider_name))
      .field("access_key_id", debug::quoted(access_key_id))
      .field("secret_access_key", debug::quoted(REDACTED))
      .field("session_token",
             debug::optional(session_token, [](const std::string&) { return debug::quoted(REDACTED); }))
      .field("expiry", debug::optional(expiry, [](auto time) { return format_rfc3339(time); }))
      .finish();
}

DefaultCredentialsChain::DefaultCredentialsChain(std::shared_ptr<const EnvSource> env,
                                                 std::optional<std::string> region)
    : env_(std::move(env)), region_(std::move(region)) {}

Result<Credentials, AwsError> DefaultCredentialsChain::provide_credentials() const {
  using Source = Result<Credentials, AwsError> (*)(const EnvSource&, const std::optional<std::string>&);
  // Captureless lambdas adapt the one-argument sources to the shared signature. Because they
  // convert to plain function pointers, the table can be a static constexpr array. The table order
  // is the order in which sources are tried.
  static constexpr std::pair<std::string_view, Source> SOURCES[] = {
      {"environment",
       [](const EnvSource& env, const std::optional<std::string>&) { return environment_credentials(env); }},
      {"profile", &profile_credentials},
      {"web identity", &web_identity_credentials},
      {"container", [](const EnvSource& env, const std::optional<std::string>&) { return container_credentials(env); }},
      {"instance metadata",
       [](const EnvSource& env, const std::optional<std::string>&) { return instance_metadata_credentials(env); }},
  };
  std::vector<std::string> skipped;
  // Each source has three outcomes. Credentials end the search. Any kind other than
  // CredentialsNotLoaded also ends it, returning that error with its kind kept and the source name
  // added as the outer message. A not-loaded result is recorded, and the next source is tried.
  for (const auto& [name, source] : SOURCES) {
    auto credentials = source(*env_, region_);
    if (credentials) {
      KELVANE_LOG_DEBUG(LOG_TARGET, "Loaded AWS credentials from the {} source: {}", name, credentials->debug());
      return credentials;
    }
    if (credentials.error().kind != AwsErrorKind::CredentialsNotLoaded) {
      return fail(
          credentials.error().wrap(credentials.error().kind, fmt::format("the {} credential source failed", name)));
    }
    // Each entry keeps the source's full cause text, e.g. "environment: AWS_ACCESS_KEY_ID and
    // AWS_SECRET_ACCESS_KEY are not set".
    skipped.push_back(fmt::format("{}: {}", name, credentials.error().text_with_causes()));
  }
  AwsError error = not_loaded("no credential source in the chain gave credentials");
  // All skip reasons become one bracketed cause joined by "; ", so the text reads "no credential
  // source in the chain gave credentials: [environment: ...; profile: ...]".
  error.causes.push_back(fmt::format("[{}]", fmt::join(skipped, "; ")));
  return fail(std::move(error));
}

Result<Credentials, AwsError> environment_credentials(const EnvSource& env) {
  auto access_key_id = env.get("AWS_ACCESS_KEY_ID");
  auto secret_access_key = env.get("AWS_SECRET_ACCESS_KEY");
  // Half a pair is still reported as not loaded, so the chain moves on. The profile source treats
  // the same case as invalid, which stops the chain.
  if (!access_key_id && !secret_access_key) {
    return fail(not_loaded("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set"));
  }
  if (!access_key_id) return fail(not_loaded("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"));
  if (!secret_access_key) return fail(not_loaded("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"));
  // This source never sets an expiry. The session token is filled only if AWS_SESSION_TOKEN is
  // set.
  return Credentials{*access_key_id, *secret_access_key, env.get("AWS_SESSION_TOKEN"), std::nullopt, "Environment"};
}

Result<Credentials, AwsError> profile_credentials(const EnvSource& env, const std::optional<std::string>& region) {
  // A failure to load the files ends the chain with whatever kind the loader gave. An empty
  // optional means the selected profile is absent, and the chain passes on.
  auto loaded = load_selected_profile(env);
  if (!loaded) return fail(loaded.error());
  const std::string name = selected_profile_name(env);
  if (!*loaded) return fail(not_loaded("the profile " + name + " is not defined"));
  const Profile& profile = **loaded;

  // These refusals come before any key is read. A profile that has static keys but also names
  // credential_process or an SSO setting therefore fails instead of using the keys.
  if (profile_value(profile, "credential_process")) {
    return fail(invalid("the profile " + name + " uses credential_process, which this client does not support"));
  }
  if (profile_value(profile, "sso_session") || profile_value(profile, "sso_start_url") ||
      profile_value(profile, "sso_account_id")) {
    return fail(invalid("the profile " + name + " uses AWS SSO, which this client does not support"));
  }
  auto access_key_id = profile_value(profile, "aws_access_key_id");
  auto secret_access_key = profile_value(profile, "aws_secret_access_key");
  auto role_arn = profile_value(profile, "role_arn");
  // role_arn takes priority over static keys. With a token file the role is assumed through
  // web_identity_from; without one the profile is refused.
  if (role_arn) {
    if (auto token_file = profile_value(profile, "web_identity_token_file")) {
      return web_identity_from(*token_file, *role_arn, profile_value(profile, "role_session_name"), env, region);
    }
    return fail(invalid("the profile " + name +
                        " assumes a role from another source (source_profile or credential_source), which this "
                        "client does not support"));
  }
  if (access_key_id && secret_access_key) {
    return Credentials{*access_key_id, *secret_access_key, profile_value(profile, "aws_session_token"), std::nullopt,
                       "Profile"};
  }
  // Exactly one key set is a configuration error that ends the chain. A profile with neither key
  // passes on.
  if (access_key_id || secret_access_key) {
    return fail(invalid("the profile " + name + " sets only one of aws_access_key_id and aws_secret_access_key"));
  }
  return fail(not_loaded("the profile " + name + " has no credentials"));
}

Result<Credentials, AwsError> web_identity_credentials(const EnvSource& env, const std::optional<std::string>& region) {
  auto token_file = env.get("AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role_arn = env.get("AWS_ROLE_ARN");
  // The token file alone decides whether this source applies. Without it the chain moves on, but a
  // token file without AWS_ROLE_ARN is an error that stops the chain.
  if (!token_file) return fail(not_loaded("AWS_WEB_IDENTITY_TOKEN_FILE is not set"));
  if (!role_arn) return fail(invalid("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not"));
  return web_identity_from(*token_file, *role_arn, env.get("AWS_ROLE_SESSION_NAME"), env, region);
}

Result<Credentials, AwsError> container_credentials(const EnvSource& env) {
  std::string address;
  // The relative URI takes precedence, so the full URI is not read when both are set. It is
  // appended to the fixed plain-http host, which is why it must start with a slash.
  if (auto relative = env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    if (relative->empty() || relative->front() != '/') {
      return fail(invalid("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must start with /"));
    }
    address = "http://" + std::string(ECS_CONTAINER_HOST) + *relative;
  } else if (auto full = env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    auto url = parse_url(*full);
    if (!url) return fail(invalid("AWS_CONTAINER_CREDENTIALS_FULL_URI is not a usable URL: " + url.error()));
    // Only the full URI needs this check, since the relative form always targets the fixed host.
    if (!is_allowed_container_host(*url)) {
      return fail(
          invalid("AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or http to a loopback address or a "
                  "container agent's address; " +
                  url->origin() + " is neither"));
    }
    address = *full;
  } else {
    return fail(
        not_loaded("neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set"));
  }

  HttpRequest request;
  request.url = address;
  request.connect_timeout = CONTAINER_CONNECT_TIMEOUT;
  request.total_timeout = CONTAINER_TOTAL_TIMEOUT;
  request.max_body_bytes = 64 * 1024;
  std::optional<std::string> authorization;
  // The token file is preferred over the variable. A file that cannot be read ends the chain
  // instead of falling back to AWS_CONTAINER_AUTHORIZATION_TOKEN.
  if (auto token_file = env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto token = read_small_file(*token_file, "container authorization token");
    if (!token) return fail(token.error());
    authorization = std::move(*token);
  } else {
    authorization = env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (authorization) {
    // A CR or LF would end the Authorization header line early, so such a token is refused before
    // any request is sent.
    if (authorization->find_first_of("\r\n") != std::string::npos) {
      return fail(invalid("the container authorization token contains a line break"));
    }
    request.headers.emplace_back("Authorization", *authorization);
  }
  auto response = http_send(request);
  // Wrapped as Transport, so an endpoint that is configured but unreachable stops the chain.
  if (!response)
    return fail(response.error().wrap(AwsErrorKind::Transport, "the container credential endpoint failed"));
  // Any status other than 200 is treated as a configuration error and stops the chain.
  if (response->status != 200) {
    return fail(invalid(fmt::format("the container credential endpoint answered HTTP {}", response->status)));
  }
  return parse_json_credentials(response->body, "ContainerCredentials");
}

Result<Credentials, AwsError> instance_metadata_credentials(const EnvSource& env) {
  constexpr std::string_view ROLES = "/latest/meta-data/iam/security-credentials/";
  // The first request lists the attached role. Errors from imds::get are returned unchanged, so
  // their own kind decides whether the chain moves on.
  auto roles = imds::get(env, ROLES);
  if (!roles) return fail(roles.error());
  std::string_view role = *roles;
  // Only the first line is used, so when several roles are listed the first one is taken.
  role = role.substr(0, role.find_first_of("\r\n"));
  if (role.empty()) return fail(not_loaded("the instance has no IAM role attached"));
  // The name is appended to the request path. Characters that would change the path or start a
  // query or fragment are rejected.
  if (role.find_first_of("/?#% ") != std::string_view::npos) {
    return fail(aws_error(AwsErrorKind::Response, "instance metadata gave a malformed role name"));
  }
  auto document = imds::get(env, std::string(ROLES) + std::string(role));
  if (!document) return fail(document.error());
  return parse_json_credentials(*document, "InstanceMetadata");
}

Result<Credentials, AwsError> parse_json_credentials(std::string_view body, std::string provider_name) {
  // With exceptions disabled, bad input yields a discarded value instead of a throw.
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return fail(aws_error(AwsErrorKind::Response, "the credential document is not a JSON object"));
  }
  // A missing key, a non-string value and an empty string are all treated as absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    auto value = it->get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
  };
  // A document without Code is accepted. Only a present value other than Success fails.
  if (auto code = text("Code"); code && *code != "Success") {
    return fail(aws_error(AwsErrorKind::Service, "the credential document reports " + *code));
  }
  auto access_key_id = text("AccessKeyId");
  auto secret_access_key = text("SecretAccessKey");
  if (!access_key_id || !secret_access_key) {
    return fail(aws_error(AwsErrorKind::Response, "the credential document lacks AccessKeyId or SecretAccessKey"));
  }
  Credentials credentials{std::move(*access_key_id), std::move(*secret_access_key), text("Token"), std::nullopt,
                          std::move(provider_name)};
  // Expiration is optional, but if it is present it must parse, or the whole document is rejected.
  if (auto expiration = text("Expiration")) {
    credentials.expiry = parse_rfc3339(*expiration);
    if (!credentials.expiry)
      return fail(aws_error(AwsErrorKind::Response, "the credential document has a malformed Expiration"));
  }
  return credentials;
}

std::optional<kelvane_common::time::SystemTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // Reads exactly `width` ASCII digits at a fixed offset and fails on a short string or any
  // non-digit. Because parsing the seconds needs at least 19 characters, this bounds check keeps
  // the later separator reads inside the string.
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2), minute = number(14, 2),
       second = number(17, 2);
  // The layout is fixed: YYYY-MM-DD, then T, t or a space, then HH:MM:SS, covering offsets 0 to
  // 18.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // date.ok rejects a day past the end of its month, e.g. month 02 with day 30. A second of 60 is
  // allowed and simply rolls into the next minute in the sum below.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    // Digits are weighted from tenths down. After the ninth digit the scale reaches zero, so
    // further digits are accepted but add nothing. At least one digit must follow the dot.
    std::int64_t scale = 100'000'000;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    // The offset must be exactly ±HH:MM. Because the minutes passed number's bounds check, text[at
    // + 3] is in range when it is read.
    auto offset_hours = number(at + 1, 2), offset_minutes = number(at + 4, 2);
    if (!offset_hours || !offset_minutes || text[at + 3] != ':') return std::nullopt;
    // The offset is subtracted below to reach UTC, so 15:00:00+02:00 becomes 13:00:00 UTC.
    offset = hours(*offset_hours) + minutes(*offset_minutes);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  // Any character after the zone designator makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  // Whole seconds first, in 64 bits: the clock type counts nanoseconds and
  // holds only about 1678 to 2261, and a server may write any year.
  const std::int64_t whole = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86'400 +
                             std::int64_t{*hour} * 3'600 + std::int64_t{*minute} * 60 + *second -
                             std::int64_t{offset.count()} * 60;
  using Held = kelvane_common::time::SystemTime::duration;
  // One second of margin on each side leaves room for the fraction of under a second added below,
  // so the final conversion stays within the clock's duration type.
  constexpr std::int64_t earliest = duration_cast<seconds>(Held::min()).count() + 1;
  constexpr std::int64_t latest = duration_cast<seconds>(Held::max()).count() - 1;
  if (whole < earliest || whole > latest) return std::nullopt;
  return kelvane_common::time::SystemTime(duration_cast<Held>(seconds(whole)) + duration_cast<Held>(fraction));
}

std::string format_rfc3339(kelvane_common::time::SystemTime time) {
  using namespace std::chrono;
  // floor drops any fraction toward earlier time. The output is always UTC with a Z suffix,
  // whatever offset the parsed text carried.
  auto secs = floor<seconds>(time);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace tamsel_client::auth::iam
