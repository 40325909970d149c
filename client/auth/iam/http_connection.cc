/*
 * Opens a TCP connection within a deadline, can run TLS over it, and reads HTTP/1.1 answers from
 * it. connect_tcp yields an Fd that Channel wraps. Channel either sends and receives on the socket
 * directly, or feeds OpenSSL through two memory BIOs and moves the bytes between them and the
 * socket itself, so every wait is a poll bounded by the HttpDeadline. AnswerReader keeps one
 * buffer_ across read_head and read_body, so bytes that arrive together with the head are not lost
 * to the body. HttpChannel and HttpAnswerReader are thin wrappers around heap State; connect comes
 * first, then start_tls, and only then encrypted writes and reads.
 */
#include "client/auth/iam/http_connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tamsel_client::auth::iam {
namespace {

using kelvane_common::fail;

// Largest status line and headers of an answer, and largest chunk-size line.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t MAX_LINE_BYTES = 4096;
// Size of each stack buffer for socket reads and TLS record flushes; a larger answer arrives over
// several reads, e.g. a 70000-byte body takes at least five.
constexpr std::size_t IO_CHUNK = 16 * 1024;

std::string errno_error(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// Names the configured limit, not the time actually spent, e.g. "timed out after 200 ms" for a 200
// ms total time-out.
std::string timed_out(const HttpDeadline& deadline) {
  return fmt::format("timed out after {} ms", deadline.limit.count());
}

// Takes the oldest queued OpenSSL error and empties the queue, so a later failure does not report
// this one again; an empty queue gives a fixed text.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Owns one socket descriptor and closes it on destruction; a moved-from Fd holds -1, so only one
// owner ever closes a descriptor.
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
HttpIo<void> wait_ready(int fd, short events, const HttpDeadline& deadline) {
  for (;;) {
    // Rounded up so that a remainder under 1 ms still waits 1 ms, instead of polling with 0 and
    // spinning until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - HttpClock::now());
    if (left.count() <= 0) return fail(timed_out(deadline));
    pollfd entry{fd, events, 0};
    // Capped at 1,000,000 ms so the cast to poll's int argument cannot overflow; a longer deadline
    // just loops. Any readiness, including an error or hang-up, counts as success, and the
    // following send, recv or getsockopt reports the real state.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("poll failed", errno));
    }
    // Zero means this poll slice ran out; the loop recomputes the time left and returns timed_out
    // once the deadline has passed.
    if (ready > 0) return {};
  }
}

// TCP to the first address of `host` that accepts, within the deadline.
// Name lookup is the system resolver's and is not bounded by it.
HttpIo<Fd> connect_tcp(const std::string& host, std::uint16_t port, const HttpDeadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes in as a service string so getaddrinfo fills it into each address; AF_UNSPEC
  // returns both IPv4 and IPv6 entries, in the resolver's order.
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    return fail(std::string(fmt::format("could not resolve host {}: {}", host,
                                     resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Reported when the address list is empty; otherwise it is replaced by the failure of the last
  // address tried.
  std::string last = (fmt::format("no address for host {}", host));
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // Non-blocking so that connect returns at once and the wait can be bounded by poll;
    // close-on-exec keeps the descriptor out of child processes.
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
      // A failure here, a time-out or a poll error, ends the whole attempt instead of moving to
      // the next address, since the shared deadline is already spent.
      auto ready = wait_ready(fd.get(), POLLOUT, deadline);
      if (!ready) return fail(std::string(fmt::format("could not connect to {} port {}: {}", host, port, ready.error())));
      int error = 0;
      socklen_t length = sizeof error;
      // Writability only says the attempt finished; SO_ERROR holds its outcome, e.g. ECONNREFUSED,
      // and any non-zero value moves on to the next address.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        last = errno_error(fmt::format("could not connect to {} port {}", host, port), error);
        continue;
      }
    }
    // Turns off Nagle's algorithm so small request writes are not held back; a failure is ignored
    // because the connection works without it.
    int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return HttpIo<Fd>(std::move(fd));
  }
  return fail(std::move(last));
}

// True when host parses as a dotted IPv4 or a bracketless IPv6 literal; start_tls uses this to
// choose between an IP check and a name check.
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
  HttpIo<void> start_tls(SSL_CTX* ctx, const std::string& host, const HttpDeadline& deadline) {
    ERR_clear_error();
    // Each connection gets its own SSL from the shared context; ssl_ frees it, and with it both
    // BIOs once SSL_set_bio has run.
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return fail(std::string("could not start TLS: " + openssl_error_text()));
    BIO* network_in = BIO_new(BIO_s_mem());
    BIO* network_out = BIO_new(BIO_s_mem());
    if (network_in == nullptr || network_out == nullptr) {
      BIO_free(network_in);
      BIO_free(network_out);
      return fail(std::string("could not start TLS: out of memory"));
    }
    // An empty input buffer means "wait for the socket", not end of stream.
    BIO_set_mem_eof_return(network_in, -1);
    // From here ssl_ owns both memory BIOs: network_in_ takes bytes read from the socket, and
    // network_out_ collects the records that flush_tls sends.
    SSL_set_bio(ssl_.get(), network_in, network_out);
    network_in_ = network_in;
    network_out_ = network_out;
    // IP literals are matched against the certificate's IP entries and get no SNI, which cannot
    // carry an address; names are sent as SNI and set as the expected host.
    const bool names_set = is_ip_literal(host)
                               ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1
                               : SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1 &&
                                     SSL_set1_host(ssl_.get(), host.c_str()) == 1;
    if (!names_set) return fail(std::string("could not set the TLS peer name: " + openssl_error_text()));
    for (;;) {
      const int result = SSL_connect(ssl_.get());
      // SSL_connect leaves its last handshake records in network_out_, so they must still go out
      // before any application data.
      if (result == 1) return flush_tls(deadline);
      const int error = SSL_get_error(ssl_.get(), result);
      // After a failed chain or name check, the verify result gives a readable reason such as "IP
      // address mismatch"; other SSL errors fall through to service_tls, which reports the queued
      // OpenSSL text.
      if (error == SSL_ERROR_SSL) {
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
          ERR_clear_error();
          return fail(std::string(fmt::format("TLS handshake failed: certificate verify failed: {}",
                                           X509_verify_cert_error_string(verify))));
        }
      }
      // WANT_READ and WANT_WRITE are serviced and SSL_connect is retried; a stream closed in the
      // middle of the handshake ends it with an error.
      auto more = service_tls(error, deadline);
      if (!more) return fail(std::string("TLS handshake failed: " + more.error()));
      if (!*more) return fail(std::string("TLS handshake failed: the peer closed the connection"));
    }
  }

  // Plain channels send directly. With TLS, each accepted piece is encrypted into network_out_ and
  // flushed before the next one, so nothing is left buffered when the call returns.
  HttpIo<void> write_all(std::string_view data, const HttpDeadline& deadline) {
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
      if (!*more) return fail(std::string("the peer closed the connection"));
    }
    return {};
  }

  // 0 at the end of the stream. A TCP close without TLS close_notify ends it
  // too: the answer's own framing tells whether it was complete.
  HttpIo<std::size_t> read_some(char* out, std::size_t size, const HttpDeadline& deadline) {
    if (!ssl_) return recv_raw(out, size, deadline);
    for (;;) {
      std::size_t read = 0;
      const int result = SSL_read_ex(ssl_.get(), out, size, &read);
      if (result == 1) return read;
      const int error = SSL_get_error(ssl_.get(), result);
      // The peer's close_notify: a clean end of the stream.
      if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      auto more = service_tls(error, deadline);
      if (!more) return fail(more.error());
      if (!*more) return std::size_t{0};
    }
  }

 private:
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal; a
  // would-block send waits for POLLOUT within the deadline, then retries with the unsent rest.
  HttpIo<void> send_raw(std::string_view data, const HttpDeadline& deadline) {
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

  // Returns 0 at the end of the stream; a would-block read waits for POLLIN within the deadline.
  HttpIo<std::size_t> recv_raw(char* out, std::size_t size, const HttpDeadline& deadline) {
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
  HttpIo<void> flush_tls(const HttpDeadline& deadline) {
    char buffer[IO_CHUNK];
    for (;;) {
      // Drains network_out_ in IO_CHUNK pieces until it is empty, which a non-positive BIO_read
      // signals.
      const int pending = BIO_read(network_out_, buffer, sizeof buffer);
      if (pending <= 0) return {};
      auto sent = send_raw(std::string_view(buffer, static_cast<std::size_t>(pending)), deadline);
      if (!sent) return sent;
    }
  }

  // After an SSL call failed with `error`: sends what the engine wrote and,
  // when it wants input, reads more from the socket. False when the peer
  // closed the stream.
  HttpIo<bool> service_tls(int error, const HttpDeadline& deadline) {
    std::string failure;
    // Taken before flushing so that the text is the failed call's own queued reason; would-block
    // results have no reason to report.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failure = openssl_error_text();
    auto flushed = flush_tls(deadline);
    if (!flushed) return fail(flushed.error());
    switch (error) {
      case SSL_ERROR_WANT_WRITE: return true;
      case SSL_ERROR_WANT_READ: {
        char buffer[IO_CHUNK];
        auto received = recv_raw(buffer, sizeof buffer, deadline);
        if (!received) return fail(received.error());
        // Zero bytes means the TCP peer closed; callers treat this as the end of the stream, or
        // during the handshake as a failure.
        if (*received == 0) return false;
        // A memory BIO grows as needed, so a short write happens only when memory runs out.
        if (BIO_write(network_in_, buffer, static_cast<int>(*received)) != static_cast<int>(*received)) {
          return fail(std::string("out of memory buffering TLS input"));
        }
        return true;
      }
      case SSL_ERROR_ZERO_RETURN: return false;
      // Any other code, such as SSL_ERROR_SYSCALL or SSL_ERROR_SSL, fails with the text captured
      // above, or "unknown TLS error" when the queue was empty.
      default: return fail(std::string(std::move(failure)));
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
  AnswerReader(Channel& channel, const HttpDeadline& deadline) : channel_(channel), deadline_(deadline) {}


  // Reads up to the blank line that ends the head; afterwards buffer_ may still hold body bytes or
  // the start of a following answer.
  HttpIo<HttpAnswerHead> read_head() {
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // The check runs before each further read, so a head can be accepted at up to MAX_HEAD_BYTES
      // plus one IO_CHUNK.
      if (buffer_.size() > MAX_HEAD_BYTES) {
        return fail(std::string(fmt::format("the answer's header is larger than {} bytes", MAX_HEAD_BYTES)));
      }
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(std::string("the connection closed before a complete answer"));
    }
    std::string_view text(buffer_.data(), end);
    HttpAnswerHead head;
    // A head with no CRLF in it is only the status line.
    const auto line_end = std::min(text.find("\r\n"), text.size());
    std::string_view status_line = text.substr(0, line_end);
    // "HTTP/1.x NNN reason"
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
      return fail(std::string("the answer is not HTTP/1.x"));
    }
    // Index layout for "HTTP/1.1 200 OK": 0-6 "HTTP/1.", 7 the minor version, 8 a space, 9-11 the
    // status digits, 12 a space or the end. from_chars must consume all three digits and give at
    // least 100, so "HTTP/1.1 099" is refused.
    long status = 0;
    auto [after, parsed] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
    if (parsed != std::errc() || after != status_line.data() + 12 || status < 100) {
      return fail(std::string("the answer's status is malformed"));
    }
    head.status = status;
    // Skips the status line's CRLF; each header line then runs to the next CRLF or to the end of
    // the head.
    std::size_t at = line_end + 2;
    while (at < text.size()) {
      const std::size_t next = std::min(text.find("\r\n", at), text.size());
      std::string_view line = text.substr(at, next - at);
      at = next + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail(std::string("the answer has a malformed header"));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // Stored in lower case so that header() lookups by lower-case names match any spelling the
      // server used; a repeated field keeps every entry.
      head.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
    }
    // Removes the head and its blank line, leaving any body bytes already read at the front of
    // buffer_.
    buffer_.erase(0, end + 4);
    return head;
  }

  // The body as the head frames it, refused past `limit` bytes.
  HttpIo<std::string> read_body(const HttpAnswerHead& head, bool no_body, std::size_t limit, const std::string& target) {
    // Built once because all three framings share it; it names the caller's target and the limit.
    const std::string too_large = std::string(fmt::format("the answer of {} is larger than {} bytes", target, limit));
    std::string body;
    if (no_body) return body;
    // Chunked framing takes precedence over Content-Length when both are present.
    if (auto encoding = head.header("transfer-encoding"); encoding && ascii_lower(*encoding).find("chunked") != std::string::npos) {
      for (;;) {
        auto line = read_line();
        if (!line) return fail(line.error());
        std::string_view size_text = *line;
        // Chunk extensions after ';' and trailing blanks are dropped, e.g. "5;ext=1" leaves "5";
        // the size is hexadecimal, so "800" is 2048.
        size_text = size_text.substr(0, size_text.find(';'));
        while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
        std::uint64_t size = 0;
        auto [after, parsed] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || parsed != std::errc() || after != size_text.data() + size_text.size()) {
          return fail(std::string("the answer's chunked body is malformed"));
        }
        // The zero-size chunk ends the data; trailer fields follow.
        if (size == 0) break;
        // body never grows past limit, so the subtraction cannot wrap; with limit 1024, a first
        // chunk of 2048 is refused before any of it is read.
        if (size > limit - body.size()) return fail(too_large);
        // Waits for the chunk data plus its closing CRLF, which must sit exactly at offset size.
        auto filled = fill_to(static_cast<std::size_t>(size) + 2);
        if (!filled) return fail(filled.error());
        if (buffer_.compare(size, 2, "\r\n") != 0) return fail(std::string("the answer's chunked body is malformed"));
        body.append(buffer_, 0, size);
        buffer_.erase(0, size + 2);
      }
      // Trailer fields, up to the empty line.
      for (;;) {
        auto line = read_line();
        if (!line) return fail(line.error());
        // Trailer fields are read and discarded; the empty line ends the body.
        if (line->empty()) return body;
      }
    }
    if (auto length_text = head.header("content-length")) {
      std::uint64_t length = 0;
      // Only plain decimal digits are taken; a sign, a blank or trailing text fails the check that
      // the whole value was consumed.
      auto [after, parsed] = std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
      if (length_text->empty() || parsed != std::errc() || after != length_text->data() + length_text->size()) {
        return fail(std::string("the answer's Content-Length is malformed"));
      }
      // Refused before reading, so an announced size over the cap is never buffered.
      if (length > limit) return fail(too_large);
      auto filled = fill_to(static_cast<std::size_t>(length));
      if (!filled) return fail(filled.error());
      // Copies exactly length bytes; a connection that closes first fails in fill_to, e.g.
      // "Content-Length: 10" followed by five bytes.
      body.assign(buffer_, 0, length);
      return body;
    }
    // Without framing the body ends with the connection.
    for (;;) {
      // Checked again after every read that returned data, so a body that ends above limit is
      // refused, with at most one IO_CHUNK past the limit buffered.
      if (buffer_.size() > limit) return fail(too_large);
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    // The whole remaining buffer, including bytes that arrived with the head, is the body.
    body = std::move(buffer_);
    return body;
  }

  [[nodiscard]] bool has_buffered_bytes() const { return !buffer_.empty(); }

 private:
  // Reads once more; false at the end of the stream.
  HttpIo<bool> fill() {
    // Appends whatever one read_some returns; true while the stream is still open.
    char chunk[IO_CHUNK];
    auto read = channel_.read_some(chunk, sizeof chunk, deadline_);
    if (!read) return fail(read.error());
    buffer_.append(chunk, *read);
    return *read > 0;
  }

  // Calls fill until buffer_ holds at least bytes; an end of stream before that is an error.
  HttpIo<void> fill_to(std::size_t bytes) {
    while (buffer_.size() < bytes) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(std::string("the connection closed before the whole answer"));
    }
    return {};
  }

  HttpIo<std::string> read_line() {
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      // A line longer than MAX_LINE_BYTES without a CRLF is refused; this reader serves only
      // chunk-size and trailer lines.
      if (buffer_.size() > MAX_LINE_BYTES) return fail(std::string("the answer's chunked body is malformed"));
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(std::string("the connection closed before the whole answer"));
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
  }

  Channel& channel_;
  HttpDeadline deadline_;
  std::string buffer_;
};

}  // namespace

// Casting through unsigned char keeps std::tolower defined for bytes above 127.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Peer verification with no callback makes any chain or name failure abort the handshake;
// compression and renegotiation are switched off.
HttpIo<SslCtx> system_trust_context() {
  ERR_clear_error();
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(std::string("could not create a TLS context: " + openssl_error_text()));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return fail(std::string("could not set the TLS versions: " + openssl_error_text()));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail(std::string("could not load the system trust store: " + openssl_error_text()));
  }
  return HttpIo<SslCtx>(std::move(ctx));
}

// Holds the Channel so that http_connection.h need not declare it; HttpAnswerReader reaches it
// through friendship.
struct HttpChannel::State {
  explicit State(Fd fd) : channel(std::move(fd)) {}
  Channel channel;
};

HttpIo<HttpChannel> HttpChannel::connect(const std::string& host, std::uint16_t port, const HttpDeadline& deadline) {
  auto fd = connect_tcp(host, port, deadline);
  if (!fd) return fail(std::move(fd.error()));
  return HttpChannel(std::make_unique<State>(std::move(*fd)));
}

HttpChannel::HttpChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpChannel::HttpChannel(HttpChannel&&) noexcept = default;
HttpChannel& HttpChannel::operator=(HttpChannel&&) noexcept = default;
HttpChannel::~HttpChannel() = default;

HttpIo<void> HttpChannel::start_tls(SSL_CTX* ctx, const std::string& host, const HttpDeadline& deadline) {
  return state_->channel.start_tls(ctx, host, deadline);
}

HttpIo<void> HttpChannel::write_all(std::string_view data, const HttpDeadline& deadline) {
  return state_->channel.write_all(data, deadline);
}

// Linear search with exact comparison, so name must be lower case to match the names read_head
// stored; returns the first of repeated fields, as a view into the head.
std::optional<std::string_view> HttpAnswerHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

struct HttpAnswerReader::State {
  State(Channel& channel, const HttpDeadline& deadline) : reader(channel, deadline) {}
  AnswerReader reader;
};

// The reader refers to the Channel inside the heap State, so moving the HttpChannel does not move
// the Channel the reader uses.
HttpAnswerReader::HttpAnswerReader(HttpChannel& channel, const HttpDeadline& deadline)
    : state_(std::make_unique<State>(channel.state_->channel, deadline)) {}
HttpAnswerReader::~HttpAnswerReader() = default;

HttpIo<HttpAnswerHead> HttpAnswerReader::read_head() { return state_->reader.read_head(); }

HttpIo<std::string> HttpAnswerReader::read_body(const HttpAnswerHead& head, bool no_body, std::size_t limit,
                                                const std::string& target) {
  return state_->reader.read_body(head, no_body, limit, target);
}

bool HttpAnswerReader::has_buffered_bytes() const { return state_->reader.has_buffered_bytes(); }

}  // namespace tamsel_client::auth::iam
