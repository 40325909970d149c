// A small blocking HTTP/1.1 client for the AWS pieces, and the URL parsing
// they share. The connection, TLS and answer framing are in
// `http_connection.h`; this file chooses the route (direct or through a
// proxy) and speaks the request.
//
// It runs on the project's own OpenSSL (statically linked into the addon), so
// inside a Node process, which exports its own OpenSSL, the identity path
// never calls into another copy of the TLS library.
//
// HTTPS verifies the peer's chain, host name or IP address against the
// system trust store: OpenSSL's default certificate file and folder (on
// Debian /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs), which
// SSL_CERT_FILE and SSL_CERT_DIR override. Requests to link-local and
// loopback addresses (instance metadata, container credentials) go direct,
// never through a proxy; others follow the usual proxy variables
// (`http_proxy` for http, `HTTPS_PROXY`/`https_proxy` for https,
// `ALL_PROXY`/`all_proxy` for both, `NO_PROXY`/`no_proxy` for exceptions),
// with HTTP proxies only: absolute-form requests for http, a CONNECT tunnel
// for https. Redirects are not followed, only http and https are spoken,
// and an answer body larger than `max_body_bytes` is refused rather than
// buffered. `connect_timeout` bounds everything up to the first request byte
// (TCP connect, proxy tunnel, TLS handshake); `total_timeout` bounds the
// whole request.
//
// Requests may carry secrets (signed URLs, authorization tokens): error texts
// name only the scheme, host and port of the target, never its path or query.
//
// Thread safety: `http_send` may run on any number of threads at once; it
// blocks for up to the request's time-out (name lookup, done by the system
// resolver, is not bounded by it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/auth/iam/aws_error.h"
#include "common/result.h"

namespace tamsel_client::auth::iam {

struct Url {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // without brackets for IPv6 literals
  std::optional<std::uint16_t> port;
  std::string path;   // "" or starting with "/"
  std::string query;  // without the "?"

  // Host with brackets for IPv6 and ":port" when a port was given.
  [[nodiscard]] std::string authority() const;
  // "scheme://authority": safe to show in errors.
  [[nodiscard]] std::string origin() const;
};

// Parses an absolute http or https URL; the error is the reason.
[[nodiscard]] kelvane_common::Result<Url, std::string> parse_url(std::string_view text);

// True for hosts that are link-local or loopback literal addresses, or "localhost".
[[nodiscard]] bool is_loopback_host(std::string_view host);
[[nodiscard]] bool is_link_local_host(std::string_view host);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_body_bytes = 1 << 20;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends the request and returns any HTTP answer, whatever its status. The
// error covers only the cases without an answer (kind Transport).
[[nodiscard]] kelvane_common::Result<HttpResponse, AwsError> http_send(const HttpRequest& request);

// application/x-www-form-urlencoded body of the pairs, in order.
[[nodiscard]] std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tamsel_client::auth::iam
