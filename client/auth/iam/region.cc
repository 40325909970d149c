/*
 * Finds the region by trying the environment, the selected profile and instance metadata in turn,
 * and returns the first value found after checking it. A malformed value ends the search with
 * InvalidConfiguration naming its source. A source that gives nothing hands over to the next. Only
 * the metadata step swallows its own errors.
 */
#include "client/auth/iam/region.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/auth/iam/imds.h"
#include "client/auth/iam/profile.h"
#include "common/debug/debug_text.h"
#include "common/log/log.h"

namespace tamsel_client::auth::iam {

namespace {

// Wraps a well-formed region as a present optional; source is used only in the error text.
kelvane_common::Result<std::optional<std::string>, AwsError> checked(std::string region, std::string_view source) {
  if (!is_well_formed_region(region)) {
    return kelvane_common::fail(
        aws_error(AwsErrorKind::InvalidConfiguration, fmt::format("the region {} from {} is not a valid region name",
                                                                  kelvane_common::debug::quoted(region), source)));
  }
  return std::optional<std::string>(std::move(region));
}

}  // namespace

bool is_well_formed_region(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

kelvane_common::Result<std::optional<std::string>, AwsError> resolve_region(const EnvSource& env) {
  if (auto region = env.get("AWS_REGION")) return checked(*region, "AWS_REGION");
  if (auto region = env.get("AWS_DEFAULT_REGION")) return checked(*region, "AWS_DEFAULT_REGION");

  auto profile = load_selected_profile(env);
  // A profile file that exists but cannot be read is an error here, not a skipped source.
  if (!profile) return kelvane_common::fail(profile.error());
  if (*profile) {
    if (auto region = profile_value(**profile, "region")) {
      // profile_value treats an empty region as unset, so an empty region key falls through to
      // instance metadata.
      return checked(*region, "profile " + selected_profile_name(env));
    }
  }

  auto metadata = imds::get(env, "/latest/meta-data/placement/region");
  if (!metadata) {
    // Any failure of the metadata service means this host offers no region.
    KELVANE_LOG_DEBUG("tamsel_client::auth::iam", "No region from instance metadata: {}",
                      metadata.error().text_with_causes());
    return std::optional<std::string>();
  }
  std::string region = *metadata;
  // Strips trailing newlines, carriage returns and spaces before the check, so "ap-south-1\n"
  // becomes "ap-south-1".
  while (!region.empty() && (region.back() == '\n' || region.back() == '\r' || region.back() == ' ')) {
    region.pop_back();
  }
  return checked(std::move(region), "instance metadata");
}

}  // namespace tamsel_client::auth::iam
