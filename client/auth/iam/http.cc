#include "client/auth/iam/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "client/auth/iam/sigv4.h"

namespace tamsel_client::auth::iam {

namespace {

using kelvane_common::fail;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool valid_host_text(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
  });
}

using Clock = std::chrono::steady_clock;

// Largest status line and headers of an answer, and largest chunk-size line.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t MAX_LINE_BYTES = 4096;
constexpr std::size_t IO_CHUNK = 16 * 1024;

// Why a step failed. Never holds the request's path or query.
struct IoError {
  std::string reason;
};
template <typename T>
using Io = kelvane_common::Result<T, IoError>;

IoError io_error(std::string reason) { return IoError{std::move(reason)}; }
IoError errno_error(std::string_view what, int err) { return io_error(fmt::format("{}: {}", what, std::strerror(err))); }

// A point in time and the time-out it stands for, for the error text.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds limit;
};

IoError timed_out(const Deadline& deadline) {
  return io_error(fmt::format("timed out after {} ms", deadline.limit.count()));
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Waits until the socket is ready for `events` or the deadline passes.
Io<void> wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now());
    if (left.count() <= 0) return fail(timed_out(deadline));
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("poll failed", errno));
    }
    if (ready > 0) return {};
  }
}

// TCP to the first address of `host` that accepts, within the deadline.
// Name lookup is the system resolver's and is not bounded by it.
Io<Fd> connect_tcp(const std::string& host, std::uint16_t port, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    return fail(io_error(fmt::format("could not resolve host {}: {}", host,
                                     resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  IoError last = io_error(fmt::format("no address for host {}", host));
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    Fd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
    if (fd.get() < 0) {
      last = errno_error("could not create a socket", errno);
      continue;
    }
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = errno_error(fmt::format("could not connect to {} port {}", host, port), errno);
        continue;
      }
      auto ready = wait_ready(fd.get(), POLLOUT, deadline);
      if (!ready) return fail(io_error(fmt::format("could not connect to {} port {}: {}", host, port, ready.error().reason)));
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        last = errno_error(fmt::format("could not connect to {} port {}", host, port), error);
        continue;
      }
    }
    int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Io<Fd>(std::move(fd));
  }
  return fail(std::move(last));
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A client context that trusts the system store. Made per request (the
// identity path makes few): a changed store is seen at once.
Io<SslCtx> system_trust_context() {
  ERR_clear_error();
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(io_error("could not create a TLS context: " + openssl_error_text()));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return fail(io_error("could not set the TLS versions: " + openssl_error_text()));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail(io_error("could not load the system trust store: " + openssl_error_text()));
  }
  return Io<SslCtx>(std::move(ctx));
}

bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// One connection: plain, or TLS through OpenSSL over memory buffers, so that
// every socket read and write waits in poll against a deadline and a closed
// peer can never raise SIGPIPE.
class Channel {
 public:
  explicit Channel(Fd fd) : fd_(std::move(fd)) {}

  // Verifies the chain and `host` (a name or an IP literal); sends SNI for names.
  Io<void> start_tls(SSL_CTX* ctx, const std::string& host, const Deadline& deadline) {
    ERR_clear_error();
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return fail(io_error("could not start TLS: " + openssl_error_text()));
    BIO* network_in = BIO_new(BIO_s_mem());
    BIO* network_out = BIO_new(BIO_s_mem());
    if (network_in == nullptr || network_out == nullptr) {
      BIO_free(network_in);
      BIO_free(network_out);
      return fail(io_error("could not start TLS: out of memory"));
    }
    // An empty input buffer means "wait for the socket", not end of stream.
    BIO_set_mem_eof_return(network_in, -1);
    SSL_set_bio(ssl_.get(), network_in, network_out);
    network_in_ = network_in;
    network_out_ = network_out;
    const bool names_set = is_ip_literal(host)
                               ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1
                               : SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1 &&
                                     SSL_set1_host(ssl_.get(), host.c_str()) == 1;
    if (!names_set) return fail(io_error("could not set the TLS peer name: " + openssl_error_text()));
    for (;;) {
      const int result = SSL_connect(ssl_.get());
      if (result == 1) return flush_tls(deadline);
      const int error = SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_SSL) {
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
          ERR_clear_error();
          return fail(io_error(fmt::format("TLS handshake failed: certificate verify failed: {}",
                                           X509_verify_cert_error_string(verify))));
        }
      }
      auto more = service_tls(error, deadline);
      if (!more) return fail(io_error("TLS handshake failed: " + more.error().reason));
      if (!*more) return fail(io_error("TLS handshake failed: the peer closed the connection"));
    }
  }

  Io<void> write_all(std::string_view data, const Deadline& deadline) {
    if (!ssl_) return send_raw(data, deadline);
    while (!data.empty()) {
      std::size_t written = 0;
      const int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
      if (result == 1) {
        data.remove_prefix(written);
        auto flushed = flush_tls(deadline);
        if (!flushed) return flushed;
        continue;
      }
      auto more = service_tls(SSL_get_error(ssl_.get(), result), deadline);
      if (!more) return fail(more.error());
      if (!*more) return fail(io_error("the peer closed the connection"));
    }
    return {};
  }

  // 0 at the end of the stream. A TCP close without TLS close_notify ends it
  // too: the answer's own framing tells whether it was complete.
  Io<std::size_t> read_some(char* out, std::size_t size, const Deadline& deadline) {
    if (!ssl_) return recv_raw(out, size, deadline);
    for (;;) {
      std::size_t read = 0;
      const int result = SSL_read_ex(ssl_.get(), out, size, &read);
      if (result == 1) return read;
      const int error = SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      auto more = service_tls(error, deadline);
      if (!more) return fail(more.error());
      if (!*more) return std::size_t{0};
    }
  }

 private:
  Io<void> send_raw(std::string_view data, const Deadline& deadline) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto ready = wait_ready(fd_.get(), POLLOUT, deadline);
        if (!ready) return ready;
        continue;
      }
      return fail(errno_error("send failed", errno));
    }
    return {};
  }

  Io<std::size_t> recv_raw(char* out, std::size_t size, const Deadline& deadline) {
    for (;;) {
      const ssize_t received = ::recv(fd_.get(), out, size, 0);
      if (received >= 0) return static_cast<std::size_t>(received);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto ready = wait_ready(fd_.get(), POLLIN, deadline);
        if (!ready) return fail(ready.error());
        continue;
      }
      return fail(errno_error("receive failed", errno));
    }
  }

  // Sends every record the TLS engine has written.
  Io<void> flush_tls(const Deadline& deadline) {
    char buffer[IO_CHUNK];
    for (;;) {
      const int pending = BIO_read(network_out_, buffer, sizeof buffer);
      if (pending <= 0) return {};
      auto sent = send_raw(std::string_view(buffer, static_cast<std::size_t>(pending)), deadline);
      if (!sent) return sent;
    }
  }

  // After an SSL call failed with `error`: sends what the engine wrote and,
  // when it wants input, reads more from the socket. False when the peer
  // closed the stream.
  Io<bool> service_tls(int error, const Deadline& deadline) {
    std::string failure;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failure = openssl_error_text();
    auto flushed = flush_tls(deadline);
    if (!flushed) return fail(flushed.error());
    switch (error) {
      case SSL_ERROR_WANT_WRITE: return true;
      case SSL_ERROR_WANT_READ: {
        char buffer[IO_CHUNK];
        auto received = recv_raw(buffer, sizeof buffer, deadline);
        if (!received) return fail(received.error());
        if (*received == 0) return false;
        if (BIO_write(network_in_, buffer, static_cast<int>(*received)) != static_cast<int>(*received)) {
          return fail(io_error("out of memory buffering TLS input"));
        }
        return true;
      }
      case SSL_ERROR_ZERO_RETURN: return false;
      default: return fail(io_error(std::move(failure)));
    }
  }

  Fd fd_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  BIO* network_in_ = nullptr;   // owned by ssl_
  BIO* network_out_ = nullptr;  // owned by ssl_
};

// Reads an answer's head and body from a channel.
class AnswerReader {
 public:
  AnswerReader(Channel& channel, const Deadline& deadline) : channel_(channel), deadline_(deadline) {}

  struct Head {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
      for (const auto& [key, value] : headers) {
        if (key == name) return std::string_view(value);
      }
      return std::nullopt;
    }
  };

  Io<Head> read_head() {
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > MAX_HEAD_BYTES) {
        return fail(io_error(fmt::format("the answer's header is larger than {} bytes", MAX_HEAD_BYTES)));
      }
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(io_error("the connection closed before a complete answer"));
    }
    std::string_view text(buffer_.data(), end);
    Head head;
    const auto line_end = std::min(text.find("\r\n"), text.size());
    std::string_view status_line = text.substr(0, line_end);
    // "HTTP/1.x NNN reason"
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
      return fail(io_error("the answer is not HTTP/1.x"));
    }
    long status = 0;
    auto [after, parsed] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
    if (parsed != std::errc() || after != status_line.data() + 12 || status < 100) {
      return fail(io_error("the answer's status is malformed"));
    }
    head.status = status;
    std::size_t at = line_end + 2;
    while (at < text.size()) {
      const std::size_t next = std::min(text.find("\r\n", at), text.size());
      std::string_view line = text.substr(at, next - at);
      at = next + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail(io_error("the answer has a malformed header"));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      head.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, end + 4);
    return head;
  }

  // The body as the head frames it, refused past `limit` bytes.
  Io<std::string> read_body(const Head& head, bool no_body, std::size_t limit, const std::string& target) {
    const IoError too_large = io_error(fmt::format("the answer of {} is larger than {} bytes", target, limit));
    std::string body;
    if (no_body) return body;
    if (auto encoding = head.header("transfer-encoding"); encoding && lower(*encoding).find("chunked") != std::string::npos) {
      for (;;) {
        auto line = read_line();
        if (!line) return fail(line.error());
        std::string_view size_text = *line;
        size_text = size_text.substr(0, size_text.find(';'));
        while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
        std::uint64_t size = 0;
        auto [after, parsed] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || parsed != std::errc() || after != size_text.data() + size_text.size()) {
          return fail(io_error("the answer's chunked body is malformed"));
        }
        if (size == 0) break;
        if (size > limit - body.size()) return fail(too_large);
        auto filled = fill_to(static_cast<std::size_t>(size) + 2);
        if (!filled) return fail(filled.error());
        if (buffer_.compare(size, 2, "\r\n") != 0) return fail(io_error("the answer's chunked body is malformed"));
        body.append(buffer_, 0, size);
        buffer_.erase(0, size + 2);
      }
      // Trailer fields, up to the empty line.
      for (;;) {
        auto line = read_line();
        if (!line) return fail(line.error());
        if (line->empty()) return body;
      }
    }
    if (auto length_text = head.header("content-length")) {
      std::uint64_t length = 0;
      auto [after, parsed] = std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
      if (length_text->empty() || parsed != std::errc() || after != length_text->data() + length_text->size()) {
        return fail(io_error("the answer's Content-Length is malformed"));
      }
      if (length > limit) return fail(too_large);
      auto filled = fill_to(static_cast<std::size_t>(length));
      if (!filled) return fail(filled.error());
      body.assign(buffer_, 0, length);
      return body;
    }
    // Without framing the body ends with the connection.
    for (;;) {
      if (buffer_.size() > limit) return fail(too_large);
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    body = std::move(buffer_);
    return body;
  }

  [[nodiscard]] bool has_buffered_bytes() const { return !buffer_.empty(); }

 private:
  // Reads once more; false at the end of the stream.
  Io<bool> fill() {
    char chunk[IO_CHUNK];
    auto read = channel_.read_some(chunk, sizeof chunk, deadline_);
    if (!read) return fail(read.error());
    buffer_.append(chunk, *read);
    return *read > 0;
  }

  Io<void> fill_to(std::size_t bytes) {
    while (buffer_.size() < bytes) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(io_error("the connection closed before the whole answer"));
    }
    return {};
  }

  Io<std::string> read_line() {
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (buffer_.size() > MAX_LINE_BYTES) return fail(io_error("the answer's chunked body is malformed"));
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(io_error("the connection closed before the whole answer"));
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
  }

  Channel& channel_;
  Deadline deadline_;
  std::string buffer_;
};

// An HTTP proxy from the environment.
struct Proxy {
  std::string host;
  std::uint16_t port = 1080;
  std::optional<std::string> authorization;  // "Basic ..."
};

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// NO_PROXY: "*", or names and addresses separated by commas; a name also
// covers the names below it ("example.com" and ".example.com" cover
// "sts.example.com").
bool excluded_from_proxy(const std::string& host, std::string_view list) {
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    std::string_view entry = list.substr(at, comma - at);
    at = comma + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    const std::string name = lower(entry);
    if (host == name) return true;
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
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The proxy the environment names for this URL, if any. Loopback and
// link-local targets never go through one.
kelvane_common::Result<std::optional<Proxy>, AwsError> proxy_for(const Url& url) {
  if (is_link_local_host(url.host) || is_loopback_host(url.host)) return std::optional<Proxy>();
  auto no_proxy = environment("no_proxy");
  if (!no_proxy) no_proxy = environment("NO_PROXY");
  if (no_proxy && excluded_from_proxy(url.host, *no_proxy)) return std::optional<Proxy>();
  // Only the lower-case http_proxy counts: in a CGI environment HTTP_PROXY
  // comes from a request header.
  std::optional<std::string> text = url.scheme == "https" ? environment("https_proxy") : environment("http_proxy");
  if (!text && url.scheme == "https") text = environment("HTTPS_PROXY");
  if (!text) text = environment("all_proxy");
  if (!text) text = environment("ALL_PROXY");
  if (!text) return std::optional<Proxy>();

  std::string address = text->find("://") == std::string::npos ? "http://" + *text : *text;
  Proxy proxy;
  const auto scheme_end = address.find("://");
  const auto authority_end = address.find_first_of("/?#", scheme_end + 3);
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
  return fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
}
}  // namespace

std::string Url::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::origin() const { return scheme + "://" + authority(); }

kelvane_common::Result<Url, std::string> parse_url(std::string_view text) {
  using kelvane_common::fail;
  Url url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail(std::string("the URL has no scheme"));
  url.scheme = lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    return fail("the scheme " + url.scheme + " is not http or https");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return fail(std::string("the URL must not carry user information"));
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string("the IPv6 address has no closing bracket"));
    url.host = lower(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, url.host.c_str(), &address) != 1) return fail(std::string("the IPv6 address is malformed"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(std::string("unexpected text after the IPv6 address"));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    url.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!valid_host_text(url.host)) return fail(std::string("the host is empty or malformed"));
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return fail(std::string("the port is not a number from 1 to 65535"));
    }
    url.port = static_cast<std::uint16_t>(value);
  }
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
    if (name.empty() || (name + value).find_first_of("\r\n") != std::string::npos || name.find(':') != std::string::npos) {
      return fail(aws_error(AwsErrorKind::InvalidConfiguration, "an HTTP header of the request to " + target +
                                                                    " holds a line break or a malformed name"));
    }
  }
  auto proxy = proxy_for(*url);
  if (!proxy) return fail(proxy.error());
  auto failed = [&](const IoError& error) {
    return fail(AwsError{AwsErrorKind::Transport, "HTTP request to " + target + " failed", {error.reason}});
  };

  const Clock::time_point start = Clock::now();
  const Deadline total{start + request.total_timeout, request.total_timeout};
  const Deadline connect = request.connect_timeout < request.total_timeout
                               ? Deadline{start + request.connect_timeout, request.connect_timeout}
                               : total;
  const bool https = url->scheme == "https";
  const std::uint16_t port = url->port.value_or(https ? 443 : 80);

  SslCtx tls_context;
  if (https) {
    auto made = system_trust_context();
    if (!made) return failed(made.error());
    tls_context = std::move(*made);
  }

  const std::string& dial_host = *proxy ? (*proxy)->host : url->host;
  const std::uint16_t dial_port = *proxy ? (*proxy)->port : port;
  auto socket = connect_tcp(dial_host, dial_port, connect);
  if (!socket) return failed(socket.error());
  Channel channel(std::move(*socket));

  if (*proxy && https) {
    // A tunnel through the proxy; TLS then runs end to end inside it.
    const std::string destination = host_and_port(url->host, port);
    std::string connect_request = "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n";
    if ((*proxy)->authorization) connect_request += "Proxy-Authorization: " + *(*proxy)->authorization + "\r\n";
    connect_request += "\r\n";
    auto sent = channel.write_all(connect_request, connect);
    if (!sent) return failed(sent.error());
    AnswerReader tunnel(channel, connect);
    auto head = tunnel.read_head();
    if (!head) return failed(head.error());
    if (head->status < 200 || head->status > 299) {
      return failed(io_error(fmt::format("the proxy refused the tunnel with HTTP status {}", head->status)));
    }
    if (tunnel.has_buffered_bytes()) return failed(io_error("the proxy sent data before the TLS handshake"));
  }
  if (https) {
    auto secured = channel.start_tls(tls_context.get(), url->host, connect);
    if (!secured) return failed(secured.error());
  }

  // Through a proxy, a plain request names the whole URL.
  std::string path_and_query = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) path_and_query += "?" + url->query;
  const bool absolute_form = *proxy && !https;
  std::string head = request.method + " " + (absolute_form ? target + path_and_query : path_and_query) +
                     " HTTP/1.1\r\nHost: " + url->authority() + "\r\n";
  if (absolute_form && (*proxy)->authorization) head += "Proxy-Authorization: " + *(*proxy)->authorization + "\r\n";
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    head += value.empty() ? name + ":\r\n" : name + ": " + value + "\r\n";
    if (lower(name) == "content-type") has_content_type = true;
  }
  const bool sends_body = !request.body.empty() || request.method != "GET";
  if (sends_body) {
    // The form type is what AWS's query APIs expect of a body without one.
    if (!has_content_type) head += "Content-Type: application/x-www-form-urlencoded\r\n";
    head += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  head += "Accept: */*\r\nConnection: close\r\n\r\n";
  auto sent = channel.write_all(head, total);
  if (sent && sends_body) sent = channel.write_all(request.body, total);
  if (!sent) return failed(sent.error());

  AnswerReader reader(channel, total);
  auto answer = reader.read_head();
  // Interim answers (100 Continue and the like) come before the real one.
  while (answer && answer->status < 200) answer = reader.read_head();
  if (!answer) return failed(answer.error());
  const bool no_body = request.method == "HEAD" || answer->status == 204 || answer->status == 304;
  auto body = reader.read_body(*answer, no_body, request.max_body_bytes, target);
  if (!body) return failed(body.error());
  HttpResponse response;
  response.status = answer->status;
  response.body = std::move(*body);
  return response;
}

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
