// The AWS region chain, in AWS's published order: AWS_REGION,
// AWS_DEFAULT_REGION, the selected profile's `region`, then the instance
// metadata's placement region.
//
// Region names end up in host names (the STS endpoint), so only well-formed
// names are used: lower-case letters, digits and "-". A malformed name from
// any source is refused rather than skipped, so that a typo is reported.
//
// Thread safety: stateless; `resolve_region` blocks (file reads, HTTP).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/auth/iam/aws_error.h"
#include "client/auth/iam/env.h"
#include "common/result.h"

namespace tamsel_client::auth::iam {

// Non-empty, only 'a'-'z', '0'-'9' and '-'.
[[nodiscard]] bool is_well_formed_region(std::string_view region);

// The first region any source gives, or nothing when none gives one.
[[nodiscard]] kelvane_common::Result<std::optional<std::string>, AwsError> resolve_region(const EnvSource& env);

}  // namespace tamsel_client::auth::iam
