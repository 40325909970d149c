// AWS Signature Version 4, as AWS publishes it, for query-string pre-signing.
//
// The pieces (signing key, canonical request, string to sign, signature) are
// exposed so that they can be checked against AWS's published examples;
// `presign_url` puts them together for a request that signs only the `host`
// header and the empty body, with the signature in the query string.
//
// The pre-signed URL is a bearer credential for its whole lifetime: callers
// must never log it nor put it into an error message.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/auth/iam/aws_error.h"
#include "client/auth/iam/credentials.h"
#include "common/result.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::iam::sigv4 {

inline constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";
// Hex SHA-256 of the empty body.
inline constexpr std::string_view EMPTY_PAYLOAD_HASH =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using QueryParams = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] std::string hex(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view data);
// Raw 32-byte HMAC-SHA256.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);

// RFC 3986 encoding: unreserved characters stay, every other byte is %XX
// with upper-case hex digits.
[[nodiscard]] std::string uri_encode(std::string_view text);

// "20150830T123600Z" and "20150830".
[[nodiscard]] std::string amz_date_time(kelvane_common::time::SystemTime time);
[[nodiscard]] std::string amz_date(kelvane_common::time::SystemTime time);

// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request"), raw bytes.
[[nodiscard]] std::string signing_key(std::string_view secret_access_key, std::string_view date,
                                      std::string_view region, std::string_view service);
// "date/region/service/aws4_request".
[[nodiscard]] std::string credential_scope(std::string_view date, std::string_view region, std::string_view service);
// Encodes each name and value and sorts by encoded name, then value.
[[nodiscard]] std::string canonical_query(const QueryParams& params);
// `canonical_headers` is the block of "name:value\n" lines.
[[nodiscard]] std::string canonical_request(std::string_view method, std::string_view path,
                                            std::string_view canonical_query, std::string_view canonical_headers,
                                            std::string_view signed_headers, std::string_view payload_hash);
[[nodiscard]] std::string string_to_sign(std::string_view date_time, std::string_view scope,
                                         std::string_view canonical_request);
// Hex HMAC of the string to sign under the signing key.
[[nodiscard]] std::string signature(std::string_view signing_key, std::string_view string_to_sign);

struct PresignRequest {
  std::string method = "GET";
  std::string scheme = "https";
  // Host as it goes into the URL and the signed `host` header, with ":port"
  // when the port is not the scheme's default.
  std::string host;
  std::string path = "/";
  // Decoded names and values, kept in this order at the front of the query.
  QueryParams query;
  std::string region;
  std::string service;
  kelvane_common::time::SystemTime time;
  std::chrono::seconds expires{900};
};

// The pre-signed URL: the request's query, then X-Amz-Algorithm,
// X-Amz-Credential, X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders,
// X-Amz-Security-Token (when the credentials carry one) and X-Amz-Signature.
[[nodiscard]] kelvane_common::Result<std::string, AwsError> presign_url(const PresignRequest& request,
                                                                        const Credentials& credentials);

}  // namespace tamsel_client::auth::iam::sigv4
