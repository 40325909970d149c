// The wire under the AWS pieces' HTTP client (`http.h`): a TCP connection
// made within a deadline, TLS over it, and a reader of HTTP/1.1 answers.
//
// Everything blocks the calling thread and waits in poll() against a
// deadline. TLS runs the project's own OpenSSL over memory buffers, so every
// socket write goes out with MSG_NOSIGNAL and a peer that closes never raises
// SIGPIPE; the peer's chain is verified, and its name (a DNS name, also sent
// as SNI) or IP address checked. Error texts name hosts and ports only, never
// a request's path or query.
//
// Thread safety: a channel and its reader belong to one thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tamsel_client::auth::iam {

using HttpClock = std::chrono::steady_clock;

// A point in time and the time-out it stands for, for error texts.
struct HttpDeadline {
  HttpClock::time_point at;
  std::chrono::milliseconds limit;
};

// A step's value, or the reason it failed.
template <typename T>
using HttpIo = kelvane_common::Result<T, std::string>;

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A TLS client context (TLS 1.2 and later, peer verification on) that trusts
// the system store: OpenSSL's default certificate file and folder, which
// SSL_CERT_FILE and SSL_CERT_DIR override.
[[nodiscard]] HttpIo<SslCtx> system_trust_context();

// The text in ASCII lower case.
[[nodiscard]] std::string ascii_lower(std::string_view text);

class HttpAnswerReader;

// One connection, plain until `start_tls`.
class HttpChannel {
 public:
  // TCP to the first address of `host` that accepts, within the deadline.
  // Name lookup is the system resolver's and is not bounded by it.
  [[nodiscard]] static HttpIo<HttpChannel> connect(const std::string& host, std::uint16_t port,
                                                   const HttpDeadline& deadline);

  HttpChannel(HttpChannel&&) noexcept;
  HttpChannel& operator=(HttpChannel&&) noexcept;
  ~HttpChannel();

  // The TLS handshake; `host` is checked against the certificate. A failed
  // verification reads "TLS handshake failed: certificate verify failed: <reason>".
  [[nodiscard]] HttpIo<void> start_tls(SSL_CTX* ctx, const std::string& host, const HttpDeadline& deadline);
  [[nodiscard]] HttpIo<void> write_all(std::string_view data, const HttpDeadline& deadline);

 private:
  friend class HttpAnswerReader;
  struct State;
  explicit HttpChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The status line and header fields of an answer.
struct HttpAnswerHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Reads answers from a channel, which must outlive it. Heads are bounded at
// 64 KiB; bodies are framed by chunked encoding, Content-Length or the end of
// the stream, and refused past the caller's limit.
class HttpAnswerReader {
 public:
  HttpAnswerReader(HttpChannel& channel, const HttpDeadline& deadline);
  ~HttpAnswerReader();
  HttpAnswerReader(const HttpAnswerReader&) = delete;
  HttpAnswerReader& operator=(const HttpAnswerReader&) = delete;

  [[nodiscard]] HttpIo<HttpAnswerHead> read_head();
  // "the answer of <target> is larger than <limit> bytes" past the limit.
  [[nodiscard]] HttpIo<std::string> read_body(const HttpAnswerHead& head, bool no_body, std::size_t limit,
                                              const std::string& target);
  // Bytes read past the last head or body.
  [[nodiscard]] bool has_buffered_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tamsel_client::auth::iam
