/*
 * A small HTTP/1.1 client for credential endpoints, plus URL and host helpers. http_send parses
 * and checks the URL and headers, picks a proxy from the process environment, and dials the target
 * or proxy under a connect deadline. For https through a proxy it opens a CONNECT tunnel before
 * TLS. It then writes one request with Connection: close and reads a single answer with a size
 * cap. parse_url yields a lowercase scheme and host and keeps IPv6 hosts without brackets;
 * authority and host_and_port add the brackets back. The loopback and link-local tests decide
 * which hosts skip the proxy.
 */
#include "client/auth/iam/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "client/auth/iam/http_connection.h"
#include "client/auth/iam/sigv4.h"

namespace tamsel_client::auth::iam {

namespace {

using kelvane_common::fail;

// Allows letters, digits, dot, hyphen and underscore only, and rejects an empty host.
bool valid_host_text(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
  });
}

// An HTTP proxy from the environment.
struct Proxy {
  std::string host;
  // Used when the proxy address names no port.
  std::uint16_t port = 1080;
  std::optional<std::string> authorization;  // "Basic ..."
};

// Reads the real process environment, not an EnvSource, so the proxy choice ignores a test's map.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// NO_PROXY: "*", or names and addresses separated by commas; a name also
// covers the names below it ("example.com" and ".example.com" cover
// "sts.example.com").
bool excluded_from_proxy(const std::string& host, std::string_view list) {
  // Looping while `at <= size` lets a trailing empty entry be visited and skipped. For "a.com,
  // .b.org" the entries are "a.com" and "b.org".
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    std::string_view entry = list.substr(at, comma - at);
    at = comma + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // A star matters only as a whole entry; inside a name it is compared literally.
    if (entry == "*") return true;
    // A leading dot is dropped, so ".example.com" and "example.com" behave the same.
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    // Brackets are stripped because parse_url stores IPv6 hosts without them.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    const std::string name = ascii_lower(entry);
    if (host == name) return true;
    // A suffix match needs a dot just before it. For host "sts.example.com" (15 chars) and name
    // "example.com" (11), the character at 15-11-1 = 3 is '.'. "badexample.com" does not match.
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    // Decodes "%41" to 'A'. A '%' without two following hex digits is copied as it is.
    if (text[i] == '%' && i + 2 < text.size() + 0 &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 chars per started 3 bytes plus a NUL: 5 bytes need 4*2+1 = 9, then
  // resize keeps the 8 returned chars.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The proxy the environment names for this URL, if any. Loopback and
// link-local targets never go through one.
kelvane_common::Result<std::optional<Proxy>, AwsError> proxy_for(const Url& url) {
  // Loopback and link-local hosts are checked before NO_PROXY, so no setting can route them
  // through a proxy.
  if (is_link_local_host(url.host) || is_loopback_host(url.host)) return std::optional<Proxy>();
  auto no_proxy = environment("no_proxy");
  if (!no_proxy) no_proxy = environment("NO_PROXY");
  if (no_proxy && excluded_from_proxy(url.host, *no_proxy)) return std::optional<Proxy>();
  // Only the lower-case http_proxy counts: in a CGI environment HTTP_PROXY
  // comes from a request header.
  std::optional<std::string> text = url.scheme == "https" ? environment("https_proxy") : environment("http_proxy");
  // https also accepts the upper-case variable. Both schemes then fall back to all_proxy and
  // ALL_PROXY.
  if (!text && url.scheme == "https") text = environment("HTTPS_PROXY");
  if (!text) text = environment("all_proxy");
  if (!text) text = environment("ALL_PROXY");
  if (!text) return std::optional<Proxy>();

  std::string address = text->find("://") == std::string::npos ? "http://" + *text : *text;
  Proxy proxy;
  const auto scheme_end = address.find("://");
  const auto authority_end = address.find_first_of("/?#", scheme_end + 3);
  // The last '@' before the path ends the user info, so an unencoded '@' in a password stays in
  // the password.
  const auto at = address.rfind('@', authority_end);
  if (at != std::string::npos && at > scheme_end) {
    std::string_view user_info(address.data() + scheme_end + 3, at - scheme_end - 3);
    const auto colon = user_info.find(':');
    const std::string user = percent_decode(user_info.substr(0, colon));
    const std::string password = colon == std::string_view::npos ? "" : percent_decode(user_info.substr(colon + 1));
    proxy.authorization = "Basic " + base64(user + ":" + password);
    address.erase(scheme_end + 3, at - scheme_end - 2);
  }
  auto parsed = parse_url(address);
  // A proxy reached over TLS is not supported; only plain http proxy addresses are accepted.
  if (!parsed || parsed->scheme != "http") {
    // The proxy's address may hold credentials: the text is not repeated.
    return kelvane_common::fail(aws_error(AwsErrorKind::InvalidConfiguration,
                                          parsed ? "only http:// proxies are supported"
                                                 : "the proxy address is malformed: " + parsed.error()));
  }
  proxy.host = parsed->host;
  if (parsed->port) proxy.port = *parsed->port;
  return std::optional<Proxy>(std::move(proxy));
}

std::string host_and_port(const std::string& host, std::uint16_t port) {
  // Brackets an IPv6 host so its colons are not read as the port separator in the CONNECT target.
  return fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
}
}  // namespace

std::string Url::authority() const {
  // The host is stored without brackets, so they are added back here. The port appears only when
  // the URL gave one.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::origin() const { return scheme + "://" + authority(); }

// Accepts only http and https, lowercases scheme and host, refuses user info, checks IPv6 hosts
// with inet_pton, and drops any fragment. The path may come back empty.
kelvane_common::Result<Url, std::string> parse_url(std::string_view text) {
  using kelvane_common::fail;
  Url url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail(std::string("the URL has no scheme"));
  url.scheme = ascii_lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    return fail("the scheme " + url.scheme + " is not http or https");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // What remains starts at the '/', '?' or '#' that ended the authority.
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return fail(std::string("the URL must not carry user information"));
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string("the IPv6 address has no closing bracket"));
    url.host = ascii_lower(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, url.host.c_str(), &address) != 1) return fail(std::string("the IPv6 address is malformed"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(std::string("unexpected text after the IPv6 address"));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    url.host = ascii_lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!valid_host_text(url.host)) return fail(std::string("the host is empty or malformed"));
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must be digits within 1..65535, so "80x", "0" and "70000" are refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return fail(std::string("the port is not a number from 1 to 65535"));
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  // A fragment right after the authority leaves neither path nor query.
  if (!rest.empty() && rest.front() == '#') rest = {};
  const auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const auto question = rest.find('?');
  url.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_link_local_host(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 16) == 0xA9FE;  // 169.254/16
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // fe80::/10, and the unique-local fd00:ec2::/32 that EC2 uses for its services.
    return IN6_IS_ADDR_LINKLOCAL(&v6) ||
           (v6.s6_addr[0] == 0xfd && v6.s6_addr[1] == 0x00 && v6.s6_addr[2] == 0x0e && v6.s6_addr[3] == 0xc2);
  }
  return false;
}

// Checks the URL and headers before any I/O, then opens one connection per call. Failures after
// that point become Transport errors naming only the origin.
kelvane_common::Result<HttpResponse, AwsError> http_send(const HttpRequest& request) {
  using kelvane_common::fail;
  auto url = parse_url(request.url);
  if (!url) return fail(aws_error(AwsErrorKind::InvalidConfiguration, "invalid URL: " + url.error()));
  const std::string target = url->origin();
  // The path and query go into the request line as they are.
  if (std::any_of(url->path.begin(), url->path.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; }) ||
      std::any_of(url->query.begin(), url->query.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
    return fail(aws_error(AwsErrorKind::InvalidConfiguration,
                          "invalid URL: the path or query of " + target + " holds a space or a control character"));
  }
  for (const auto& [name, value] : request.headers) {
    // A CR or LF in a name or value would start a new header line, and a colon in a name would
    // move the name/value split.
    if (name.empty() || (name + value).find_first_of("\r\n") != std::string::npos || name.find(':') != std::string::npos) {
      return fail(aws_error(AwsErrorKind::InvalidConfiguration, "an HTTP header of the request to " + target +
                                                                    " holds a line break or a malformed name"));
    }
  }
  auto proxy = proxy_for(*url);
  if (!proxy) return fail(proxy.error());
  // The reason becomes a cause under a message naming only the origin, so paths and queries stay
  // out of the summary.
  auto failed = [&](std::string reason) {
    return fail(AwsError{AwsErrorKind::Transport, "HTTP request to " + target + " failed", {std::move(reason)}});
  };

  const HttpClock::time_point start = HttpClock::now();
  const HttpDeadline total{start + request.total_timeout, request.total_timeout};
  // Connecting uses the shorter of the two timeouts; the total deadline bounds the whole exchange.
  const HttpDeadline connect = request.connect_timeout < request.total_timeout
                                   ? HttpDeadline{start + request.connect_timeout, request.connect_timeout}
                                   : total;
  const bool https = url->scheme == "https";
  const std::uint16_t port = url->port.value_or(https ? 443 : 80);

  // Made per request (the identity path makes few): a changed store is seen at once.
  SslCtx tls_context;
  if (https) {
    auto made = system_trust_context();
    if (!made) return failed(made.error());
    tls_context = std::move(*made);
  }

  // With a proxy, the TCP connection goes to the proxy and the target is named in CONNECT or in
  // the request line.
  const std::string& dial_host = *proxy ? (*proxy)->host : url->host;
  const std::uint16_t dial_port = *proxy ? (*proxy)->port : port;
  auto connected = HttpChannel::connect(dial_host, dial_port, connect);
  if (!connected) return failed(connected.error());
  HttpChannel& channel = *connected;

  if (*proxy && https) {
    // A tunnel through the proxy; TLS then runs end to end inside it.
    const std::string destination = host_and_port(url->host, port);
    std::string connect_request = "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n";
    if ((*proxy)->authorization) connect_request += "Proxy-Authorization: " + *(*proxy)->authorization + "\r\n";
    connect_request += "\r\n";
    auto sent = channel.write_all(connect_request, connect);
    if (!sent) return failed(sent.error());
    HttpAnswerReader tunnel(channel, connect);
    auto head = tunnel.read_head();
    if (!head) return failed(head.error());
    if (head->status < 200 || head->status > 299) {
      return failed(fmt::format("the proxy refused the tunnel with HTTP status {}", head->status));
    }
    // Any bytes already read past the tunnel's answer would be lost before the TLS handshake, so
    // the exchange is abandoned.
    if (tunnel.has_buffered_bytes()) return failed("the proxy sent data before the TLS handshake");
  }
  if (https) {
    // TLS is negotiated with the target host even inside a proxy tunnel.
    auto secured = channel.start_tls(tls_context.get(), url->host, connect);
    if (!secured) return failed(secured.error());
  }

  // Through a proxy, a plain request names the whole URL.
  std::string path_and_query = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) path_and_query += "?" + url->query;
  // Only plain http through a proxy uses the absolute URL; a tunnelled https request uses the path
  // alone.
  const bool absolute_form = *proxy && !https;
  std::string head = request.method + " " + (absolute_form ? target + path_and_query : path_and_query) +
                     " HTTP/1.1\r\nHost: " + url->authority() + "\r\n";
  if (absolute_form && (*proxy)->authorization) head += "Proxy-Authorization: " + *(*proxy)->authorization + "\r\n";
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // An empty value is sent as "Name:" with no trailing space.
    head += value.empty() ? name + ":\r\n" : name + ": " + value + "\r\n";
    if (ascii_lower(name) == "content-type") has_content_type = true;
  }
  // Any method other than GET sends a length even when empty: a POST with no body sends
  // "Content-Length: 0".
  const bool sends_body = !request.body.empty() || request.method != "GET";
  if (sends_body) {
    // The form type is what AWS's query APIs expect of a body without one.
    if (!has_content_type) head += "Content-Type: application/x-www-form-urlencoded\r\n";
    head += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  // One request per connection; Connection: close asks the server to close it after the answer.
  head += "Accept: */*\r\nConnection: close\r\n\r\n";
  auto sent = channel.write_all(head, total);
  if (sent && sends_body) sent = channel.write_all(request.body, total);
  if (!sent) return failed(sent.error());

  HttpAnswerReader reader(channel, total);
  auto answer = reader.read_head();
  // Interim answers (100 Continue and the like) come before the real one.
  while (answer && answer->status < 200) answer = reader.read_head();
  if (!answer) return failed(answer.error());
  // HEAD, 204 and 304 answers carry no body, whatever their headers say.
  const bool no_body = request.method == "HEAD" || answer->status == 204 || answer->status == 304;
  // The body is read under max_body_bytes, and the origin is passed for use in error text.
  auto body = reader.read_body(*answer, no_body, request.max_body_bytes, target);
  if (!body) return failed(body.error());
  HttpResponse response;
  response.status = answer->status;
  response.body = std::move(*body);
  return response;
}

// Encodes pairs in the given order with sigv4's URI encoding, so ':' becomes %3A and '/' becomes
// %2F, as in the STS body.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += sigv4::uri_encode(name);
    out += '=';
    out += sigv4::uri_encode(value);
  }
  return out;
}

}  // namespace tamsel_client::auth::iam
