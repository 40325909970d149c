/*
 * Builds AWS Signature Version 4 pre-signed URLs from small string helpers. presign_url validates
 * its inputs, derives the timestamp and credential scope, and adds the X-Amz query parameters. It
 * then builds a canonical request that signs only the host header and uses EMPTY_PAYLOAD_HASH as
 * the payload hash. That request is hashed into the string to sign and signed with the key from
 * signing_key's HMAC chain. The hex signature is appended last. Each stage is a separate stateless
 * function that can be called on its own.
 */
#include "client/auth/iam/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::auth::iam::sigv4 {

namespace {

// These are the characters uri_encode leaves as they are; everything else, including '/' and
// space, is percent-encoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Paths keep their separators; every segment is encoded like a query value.
std::string encode_path(std::string_view path) {
  // Empty segments are kept, so "/a b//c" becomes "/a%20b//c".
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out += uri_encode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Accepts letters, digits, '.', '-', ':' and brackets only, so a port or a bracketed IPv6 literal
// passes. '/', '@', '?' and spaces are refused before they can reach the URL.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

// Lower-case hex, two characters per byte: the byte 0xAB becomes "ab".
std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  // A digest failure is handled through KELVANE_ENSURE as a broken invariant, not returned as an
  // error.
  KELVANE_ENSURE(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1,
                 "SHA-256 digest failed");
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  const unsigned char* result =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &length);
  KELVANE_ENSURE(result != nullptr, "HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// Upper-case hex escapes, one per byte: a space gives "%20" and '/' gives "%2F". Multi-byte UTF-8
// characters are encoded byte by byte.
std::string uri_encode(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 0x0f];
    }
  }
  return out;
}

// Formats the time, truncated to whole seconds, as 16 characters: eight date digits, 'T', six time
// digits, then 'Z'. floor keeps times before the epoch on the correct day.
std::string amz_date_time(kelvane_common::time::SystemTime time) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(time);
  auto day = floor<days>(seconds);
  year_month_day ymd{day};
  hh_mm_ss hms{seconds - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// The first eight characters of amz_date_time, which are the date part alone.
std::string amz_date(kelvane_common::time::SystemTime time) { return amz_date_time(time).substr(0, 8); }

// Each HMAC output becomes the key for the next step. The secret, prefixed with "AWS4", keys the
// date; that result keys the region, then the service, then the fixed "aws4_request". The result
// is raw bytes, not hex.
std::string signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region,
                        std::string_view service) {
  std::string k_secret = "AWS4";
  k_secret += secret_access_key;
  std::string k_date = hmac_sha256(k_secret, date);
  std::string k_region = hmac_sha256(k_date, region);
  std::string k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "aws4_request");
}

std::string credential_scope(std::string_view date, std::string_view region, std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", date, region, service);
}

// Names and values are encoded before sorting, so the order follows the encoded bytes. Repeated
// names are kept and ordered by value.
std::string canonical_query(const QueryParams& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) encoded.emplace_back(uri_encode(name), uri_encode(value));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string canonical_request(std::string_view method, std::string_view path, std::string_view canonical_query,
                              std::string_view canonical_headers, std::string_view signed_headers,
                              std::string_view payload_hash) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, canonical_query, canonical_headers, signed_headers,
                     payload_hash);
}

std::string string_to_sign(std::string_view date_time, std::string_view scope, std::string_view canonical_request) {
  // Only the hex SHA-256 of the canonical request enters the string to sign, not the request text
  // itself.
  return fmt::format("{}\n{}\n{}\n{}", ALGORITHM, date_time, scope, sha256_hex(canonical_request));
}

std::string signature(std::string_view signing_key, std::string_view string_to_sign) {
  return hex(hmac_sha256(signing_key, string_to_sign));
}

kelvane_common::Result<std::string, AwsError> presign_url(const PresignRequest& request,
                                                          const Credentials& credentials) {
  using kelvane_common::fail;
  if (credentials.access_key_id.empty()) {
    return fail(aws_error(AwsErrorKind::Signing, "the credentials have an empty access key id"));
  }
  if (credentials.secret_access_key.empty()) {
    return fail(aws_error(AwsErrorKind::Signing, "the credentials have an empty secret access key"));
  }
  if (request.region.empty() || request.service.empty()) {
    return fail(aws_error(AwsErrorKind::Signing, "the signing region and service must not be empty"));
  }
  if (!valid_host(request.host)) {
    return fail(aws_error(AwsErrorKind::Signing,
                          "the host " + kelvane_common::debug::quoted(request.host) + " is not a valid host name"));
  }
  // 604800 seconds is seven days; zero, negatives and anything longer are refused.
  if (request.expires.count() < 1 || request.expires.count() > 604800) {
    return fail(aws_error(AwsErrorKind::Signing, "a pre-signed URL expires after 1 to 604800 seconds"));
  }

  const std::string date_time = amz_date_time(request.time);
  const std::string date = date_time.substr(0, 8);
  const std::string scope = credential_scope(date, request.region, request.service);
  // Only the host in the signed header is lower-cased; the URL built below keeps request.host as
  // given.
  const std::string lower_host = [&] {
    std::string h = request.host;
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return h;
  }();

  QueryParams params = request.query;
  params.emplace_back("X-Amz-Algorithm", std::string(ALGORITHM));
  params.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope);
  params.emplace_back("X-Amz-Date", date_time);
  params.emplace_back("X-Amz-Expires", std::to_string(request.expires.count()));
  // host is the only signed header, which matches the single canonical header line passed below.
  params.emplace_back("X-Amz-SignedHeaders", "host");
  if (credentials.session_token) params.emplace_back("X-Amz-Security-Token", *credentials.session_token);

  // An empty path is both signed and sent as "/".
  const std::string canonical_path = encode_path(request.path.empty() ? "/" : request.path);
  const std::string creq = canonical_request(request.method, canonical_path, canonical_query(params),
                                             "host:" + lower_host + "\n", "host", EMPTY_PAYLOAD_HASH);
  const std::string to_sign = string_to_sign(date_time, scope, creq);
  const std::string key = signing_key(credentials.secret_access_key, date, request.region, request.service);
  // The signature is added after the canonical query was built, so it never becomes part of what
  // it signs.
  params.emplace_back("X-Amz-Signature", signature(key, to_sign));

  // Parameters appear in the order they were added, not sorted. canonical_query sorts its own
  // copy, so the order here does not change the signature.
  std::string url = request.scheme + "://" + request.host + canonical_path + "?";
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) url += '&';
    first = false;
    url += uri_encode(name);
    url += '=';
    url += uri_encode(value);
  }
  return url;
}

}  // namespace tamsel_client::auth::iam::sigv4
