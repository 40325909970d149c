// The two AWS STS calls the client makes: GetCallerIdentity (the identity
// check) and AssumeRoleWithWebIdentity (the web-identity credential source).
//
// The endpoint is AWS_ENDPOINT_URL_STS when set, else AWS_ENDPOINT_URL, else
// the regional endpoint https://sts.REGION.amazonaws.com (the global
// https://sts.amazonaws.com without a region). Answers are XML documents,
// read with tinyxml2; an error answer's code and message become the error.
//
// Thread safety: stateless; every call blocks on HTTP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/auth/iam/aws_error.h"
#include "client/auth/iam/credentials.h"
#include "client/auth/iam/env.h"
#include "common/result.h"

namespace tamsel_client::auth::iam::sts {

inline constexpr std::string_view GET_CALLER_IDENTITY_QUERY = "Action=GetCallerIdentity&Version=2011-06-15";

// The STS client's endpoint URL (no trailing "/").
[[nodiscard]] kelvane_common::Result<std::string, AwsError> client_endpoint(const EnvSource& env,
                                                                            const std::optional<std::string>& region);

// Calls GetCallerIdentity, signed for `region`, and returns the caller's
// ARN, or nothing when the answer carries none.
[[nodiscard]] kelvane_common::Result<std::optional<std::string>, AwsError> get_caller_identity(
    const EnvSource& env, const std::string& region, const Credentials& credentials);

struct WebIdentityRequest {
  std::string role_arn;
  std::string role_session_name;
  std::string web_identity_token;
};

// Calls AssumeRoleWithWebIdentity (an unsigned call: the token is the proof).
[[nodiscard]] kelvane_common::Result<Credentials, AwsError> assume_role_with_web_identity(
    const EnvSource& env, const std::optional<std::string>& region, const WebIdentityRequest& request);

// Answer readers, exposed for tests.
[[nodiscard]] kelvane_common::Result<std::optional<std::string>, AwsError> parse_get_caller_identity_response(
    std::string_view xml);
[[nodiscard]] kelvane_common::Result<Credentials, AwsError> parse_assume_role_with_web_identity_response(
    std::string_view xml);
// The error an HTTP status and an STS error document stand for.
[[nodiscard]] AwsError error_from_response(std::string_view operation, long status, std::string_view body);

}  // namespace tamsel_client::auth::iam::sts
