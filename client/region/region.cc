/*
 * Parses the three textual forms of a region into provider, region, stage and cell, or takes
 * explicit host names, and sends every form through create. create derives the mount server
 * address and resolves it at once. Each parser checks its text before calling create, so a refused
 * text never reaches the resolver. Server names are built on demand from the stored parts unless
 * an override is set.
 */
#include "client/region/region.h"

#include <fmt/format.h>

#include <vector>

#include "common/debug/debug_text.h"
#include "common/network/open_stream.h"

namespace tamsel_client::region {
namespace {

using kelvane_common::fail;

// Empty parts are kept, and at least one part is always returned: "a..b" gives "a", "", "b", a
// trailing separator gives an empty last part, and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string unsupported_provider(std::string_view provider) {
  return fmt::format("Unsupported provider '{}'. Supported providers: aws, gcp", provider);
}

}  // namespace

kelvane_common::Result<Region, std::string> Region::try_from_region(std::string_view text, const Resolver& resolver) {
  // Only the first dash splits, because region names contain dashes: "aws-us-east-1" gives
  // provider "aws" and region "us-east-1", and "aws-" gives an empty region, which is accepted.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    return fail(fmt::format("Invalid region format '{}'. Expected format: provider-region (e.g., aws-us-east-1)", text));
  }
  std::string provider(text.substr(0, dash));
  std::string region(text.substr(dash + 1));
  if (provider != "aws" && provider != "gcp") return fail(unsupported_provider(provider));
  // The cell is "blue" only for the exact pair gcp and us-central1; "aws-us-central1" and every
  // other region get "green". The stage is always "prod" in this form.
  std::string cell = (provider == "gcp" && region == "us-central1") ? "blue" : "green";
  return create(std::move(provider), std::move(region), "prod", std::move(cell), std::nullopt, std::nullopt, resolver);
}

kelvane_common::Result<Region, std::string> Region::try_from_environment(std::string_view text,
                                                                         const Resolver& resolver) {
  auto parts = split(text, '.');
  // Three parts are read as stage, region and cell with provider "aws": "beta.us-west-2.blue"
  // gives stage "beta", region "us-west-2" and cell "blue".
  if (parts.size() == 3) {
    return create("aws", std::string(parts[1]), std::string(parts[0]), std::string(parts[2]), std::nullopt,
                  std::nullopt, resolver);
  }
  // Four parts are read as stage, provider, region and cell, and only this form also accepts
  // "integration". Any other count, such as "prod.green" or "a.b.c.d.e", falls through to the
  // format error.
  if (parts.size() == 4) {
    if (parts[1] != "aws" && parts[1] != "gcp" && parts[1] != "integration") return fail(unsupported_provider(parts[1]));
    return create(std::string(parts[1]), std::string(parts[2]), std::string(parts[0]), std::string(parts[3]),
                  std::nullopt, std::nullopt, resolver);
  }
  return fail(
      fmt::format("Invalid environment format '{}'. Expected format: [stage].[provider.]region.cell", text));
}

kelvane_common::Result<Region, std::string> Region::try_from_hostnames(std::string control_server,
                                                                       std::string tls_hostname,
                                                                       const Resolver& resolver) {
  // The four "custom" parts only feed host_suffix, which the two overrides leave unused.
  return create("custom", "custom", "custom", "custom", std::move(control_server), std::move(tls_hostname), resolver);
}

kelvane_common::Result<Region, std::string> Region::create(std::string provider, std::string region, std::string stage,
                                                           std::string cell,
                                                           std::optional<std::string> control_server_override,
                                                           std::optional<std::string> tls_hostname_override,
                                                           const Resolver& resolver) {
  Region out;
  out.provider_ = std::move(provider);
  out.region_ = std::move(region);
  out.stage_ = std::move(stage);
  out.cell_ = std::move(cell);
  out.control_server_override_ = std::move(control_server_override);
  out.tls_hostname_override_ = std::move(tls_hostname_override);
  // The fields are filled first because get_control_server reads them. A resolver error is wrapped
  // with the address it was given. An empty answer is refused here because the resolver counts it
  // as a success. Of several answers, only the first is kept.
  std::string address = out.get_control_server();
  auto resolved = resolver(address);
  if (!resolved) return fail(fmt::format("Invalid control server address {}: {}", address, resolved.error()));
  if (resolved->empty()) return fail(fmt::format("Invalid control server address: no address found for {}", address));
  out.resolved_control_address_ = resolved->front();
  return out;
}

std::string Region::host_suffix() const {
  // Parts run from cell to domain: "green", "us-east-1", "aws", "prod" give
  // "green.us-east-1.aws.prod." followed by the domain.
  return fmt::format("{}.{}.{}.{}.{}", cell_, region_, provider_, stage_, SERVICE_DOMAIN);
}

std::string Region::get_control_server() const {
  // An override is returned as given, with no port appended, so it must carry its own.
  if (control_server_override_) return *control_server_override_;
  return fmt::format("mount.{}:{}", host_suffix(), MOUNT_SERVER_PORT);
}

std::string Region::get_tls_hostname() const {
  if (tls_hostname_override_) return *tls_hostname_override_;
  return "data." + host_suffix();
}

std::string Region::debug_text() const {
  namespace debug = kelvane_common::debug;
  auto quoted_option = [](const std::optional<std::string>& value) {
    return debug::optional(value, [](const std::string& text) { return debug::quoted(text); });
  };
  // Doubled braces print literal braces in fmt; absent values are shown through debug::optional.
  return fmt::format(
      "Region {{ provider: {}, region: {}, stage: {}, cell: {}, control_server_override: {}, "
      "tls_hostname_override: {}, resolved_control_address: {} }}",
      debug::quoted(provider_), debug::quoted(region_), debug::quoted(stage_), debug::quoted(cell_),
      quoted_option(control_server_override_), quoted_option(tls_hostname_override_),
      debug::optional(resolved_control_address_,
                      [](const asio::ip::tcp::endpoint& endpoint) { return kelvane_common::network::format_address(endpoint); }));
}

}  // namespace tamsel_client::region
