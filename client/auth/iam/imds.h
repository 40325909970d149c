// The EC2 instance metadata service, spoken as IMDSv2: a session token is
// fetched first (PUT /latest/api/token) and sent with every read.
//
// AWS_EC2_METADATA_DISABLED=true turns it off; AWS_EC2_METADATA_SERVICE_ENDPOINT
// replaces the address (default http://169.254.169.254, or
// http://[fd00:ec2::254] when AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE is
// IPv6). Requests use short time-outs and never a proxy.
//
// Thread safety: stateless; every call blocks.
#pragma once

#include <string>
#include <string_view>

#include "client/auth/iam/aws_error.h"
#include "client/auth/iam/env.h"
#include "common/result.h"

namespace tamsel_client::auth::iam::imds {

// The service's base URL without a trailing "/", or CredentialsNotLoaded
// when it is disabled.
[[nodiscard]] kelvane_common::Result<std::string, AwsError> endpoint(const EnvSource& env);

// Reads one metadata path (for example "/latest/meta-data/placement/region").
// A service that cannot be reached, or a path it does not serve, is
// CredentialsNotLoaded: this host is not an instance with that data.
[[nodiscard]] kelvane_common::Result<std::string, AwsError> get(const EnvSource& env, std::string_view path);

}  // namespace tamsel_client::auth::iam::imds
