#include "common/network/tls/tls_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace kelvane_common::network::tls {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Ciphertext taken from the socket at once, and plaintext encrypted per
// socket write.
constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr std::size_t WRITE_CHUNK = 256 * 1024;
// Records the engine made while reading (alerts, key-update answers) go out
// from the read side when no write is under way; while one is, at most this
// many bytes may wait for it before the read fails: a peer that makes us
// answer faster than it reads is refused rather than buffered without end.
constexpr std::size_t MAX_WAITING_OUTPUT = 1024 * 1024;
// Buffers grown beyond this by a burst are given back once empty.
constexpr std::size_t KEPT_OUTPUT_CAPACITY = 2 * WRITE_CHUNK;

// The first error OpenSSL queued, as Asio's TLS error code (whose message
// is OpenSSL's reason text); `fallback` when the queue is empty. The queue
// is emptied.
std::error_code ssl_error(std::error_code fallback) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  return std::error_code(static_cast<int>(first), asio::error::get_ssl_category());
}

std::string tls_error_text(const std::error_code& ec, SSL* ssl) {
  debug::Record record("TlsError");
  record.field("message", debug::quoted(ec.message()));
  long verify_result = SSL_get_verify_result(ssl);
  if (verify_result != X509_V_OK) {
    record.field("verification", debug::quoted(X509_verify_cert_error_string(verify_result)));
  }
  return std::move(record).finish();
}

constexpr std::string_view PEER_CLOSED_DURING_HANDSHAKE =
    "TlsError { message: \"peer closed the connection during the handshake\" }";

std::string openssl_failure_text() {
  return fmt::format("TlsError {{ message: {} }}", debug::quoted(ERR_error_string(ERR_get_error(), nullptr)));
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl, std::shared_ptr<const TlsClientConfig> config)
    : config_(std::move(config)),
      socket_(std::move(socket)),
      ssl_(ssl),
      incoming_(BIO_new(BIO_s_mem())),
      outgoing_(BIO_new(BIO_s_mem())) {
  error::ensure(incoming_ != nullptr && outgoing_ != nullptr, "out of memory for TLS buffers");
  // An empty incoming buffer means "wait for the socket", not end of stream.
  BIO_set_mem_eof_return(incoming_, -1);
  SSL_set_bio(ssl_, incoming_, outgoing_);
  // A TLS 1.2 renegotiation would have the reader wait for an answer to a
  // hello that only the next write would send: refused.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  read_buffer_.resize(READ_CHUNK);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::awaitable<Result<std::unique_ptr<TlsStream>, std::string>> TlsStream::connect(
    asio::ip::tcp::socket socket, std::shared_ptr<const TlsClientConfig> config, ServerName server_name) {
  error::ensure(config != nullptr, "TLS connection without a TLS configuration");
  SSL* ssl = SSL_new(config->native_handle());
  if (ssl == nullptr) co_return fail(openssl_failure_text());
  // The stream owns `ssl` from here on.
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket), ssl, std::move(config)));

  bool configured;
  if (server_name.is_ip_address()) {
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.ip_address().to_string().c_str()) == 1;
  } else {
    const std::string& name = server_name.dns_name();
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    configured = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!configured) co_return fail(openssl_failure_text());

  SSL_set_connect_state(ssl);
  auto done = co_await stream->handshake();
  if (!done) co_return fail(std::move(done.error()));
  co_return stream;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>, std::string>> TlsStream::accept(asio::ip::tcp::socket socket,
                                                                                  SSL_CTX* context) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) co_return fail(openssl_failure_text());
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket), ssl, nullptr));
  SSL_set_accept_state(ssl);
  auto done = co_await stream->handshake();
  if (!done) co_return fail(std::move(done.error()));
  co_return stream;
}

asio::awaitable<Result<void, std::string>> TlsStream::handshake() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    // OpenSSL's error queue belongs to this thread: read it before waiting.
    std::optional<std::error_code> failure;
    if (result != 1 && error != SSL_ERROR_WANT_READ) {
      failure = ssl_error(asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error));
    }
    // Whatever the engine made (our flight, or an alert) goes out first.
    auto drained = co_await drain();
    if (failure) co_return fail(tls_error_text(*failure, ssl_));
    if (result == 1) {
      if (!drained) co_return fail(tls_error_text(drained.error(), ssl_));
      co_return Result<void, std::string>{};
    }
    if (!drained) co_return fail(tls_error_text(drained.error(), ssl_));
    auto filled = co_await fill(asio::cancellation_slot{});
    if (!filled) {
      if (filled.error() == asio::error::connection_reset) co_return fail(std::string(PEER_CLOSED_DURING_HANDSHAKE));
      co_return fail(tls_error_text(filled.error(), ssl_));
    }
    if (*filled == 0) co_return fail(std::string(PEER_CLOSED_DURING_HANDSHAKE));
  }
}

asio::awaitable<Result<std::size_t, std::error_code>> TlsStream::fill(asio::cancellation_slot cancel) {
  auto [ec, n] = co_await with_read_slot(
      cancel, [&](auto token) { return socket_.async_read_some(asio::buffer(read_buffer_), token); });
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(std::error_code(ec));
  const int written = BIO_write(incoming_, read_buffer_.data(), static_cast<int>(n));
  error::ensure(written == static_cast<int>(n), "TLS input buffer took {} of {} bytes", written, n);
  co_return n;
}

asio::awaitable<Result<void, std::error_code>> TlsStream::drain() {
  for (;;) {
    const std::size_t pending = BIO_ctrl_pending(outgoing_);
    if (pending == 0) break;
    // Copied out first: the engine may add records (from a read) meanwhile.
    write_buffer_.resize(pending);
    const int taken = BIO_read(outgoing_, write_buffer_.data(), static_cast<int>(pending));
    error::ensure(taken == static_cast<int>(pending), "TLS output buffer gave {} of {} bytes", taken, pending);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buffer_), use_tuple);
    if (ec) co_return fail(std::error_code(ec));
  }
  give_back_output_memory();
  co_return Result<void, std::error_code>{};
}

void TlsStream::give_back_output_memory() {
  if (write_buffer_.capacity() > KEPT_OUTPUT_CAPACITY) std::vector<std::uint8_t>().swap(write_buffer_);
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(outgoing_, &memory);
  if (memory == nullptr || memory->max <= KEPT_OUTPUT_CAPACITY || BIO_ctrl_pending(outgoing_) != 0) return;
  BIO* fresh = BIO_new(BIO_s_mem());
  if (fresh == nullptr) return;  // kept as it is
  SSL_set0_wbio(ssl_, fresh);     // frees the grown one
  outgoing_ = fresh;
}

asio::awaitable<Result<void, std::error_code>> TlsStream::send_pending() {
  // One sender at a time: the read side may be sending the engine's answers.
  while (sending_) {
    auto waited = co_await send_done_.notified();
    if (!waited) co_return fail(waited.error());
  }
  sending_ = true;
  auto drained = co_await drain();
  sending_ = false;
  send_done_.notify_waiters();
  co_return drained;
}

asio::awaitable<Result<void, std::error_code>> TlsStream::send_answers_from_read() {
  const std::size_t pending = BIO_ctrl_pending(outgoing_);
  if (pending == 0) co_return Result<void, std::error_code>{};
  if (sending_) {
    // The sender under way takes these bytes too, unless they pile up.
    if (pending > MAX_WAITING_OUTPUT) co_return fail(std::error_code(asio::error::no_buffer_space));
    co_return Result<void, std::error_code>{};
  }
  sending_ = true;
  auto drained = co_await drain();
  sending_ = false;
  send_done_.notify_waiters();
  co_return drained;
}

asio::awaitable<Result<std::size_t, std::error_code>> TlsStream::read_some(asio::mutable_buffer buffer,
                                                                         asio::cancellation_slot cancel) {
  if (buffer.size() == 0) co_return std::size_t{0};
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
  for (;;) {
    ERR_clear_error();
    const int result = SSL_read(ssl_, buffer.data(), want);
    const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    // OpenSSL's error queue is read above, before any wait.
    if (BIO_ctrl_pending(outgoing_) != 0) {
      auto answered = co_await send_answers_from_read();
      if (!answered) co_return fail(answered.error());
    }
    if (result > 0) co_return static_cast<std::size_t>(result);
    if (error == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (error != SSL_ERROR_WANT_READ) {
      co_return fail(ssl_error(asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error)));
    }
    auto filled = co_await fill(cancel);
    if (!filled) co_return fail(filled.error());
    // TCP ended without the peer's close_notify.
    if (*filled == 0) co_return fail(std::error_code(asio::ssl::error::stream_truncated));
  }
}

asio::awaitable<Result<void, std::error_code>> TlsStream::write_all(std::span<const asio::const_buffer> buffers) {
  for (const auto& piece : buffers) {
    const auto* data = static_cast<const std::uint8_t*>(piece.data());
    std::size_t left = piece.size();
    while (left != 0) {
      const std::size_t chunk = std::min(left, WRITE_CHUNK);
      ERR_clear_error();
      const int result = SSL_write(ssl_, data, static_cast<int>(chunk));
      if (result <= 0) co_return fail(ssl_error(asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error)));
      // Without partial writes SSL_write takes all of it (the output
      // buffer in memory never fills).
      data += result;
      left -= static_cast<std::size_t>(result);
      auto drained = co_await send_pending();
      if (!drained) co_return fail(drained.error());
    }
  }
  co_return Result<void, std::error_code>{};
}

// Every write_all hands its records to the socket before it completes.
asio::awaitable<Result<void, std::error_code>> TlsStream::flush() { co_return Result<void, std::error_code>{}; }

asio::awaitable<Result<void, std::error_code>> TlsStream::shutdown() {
  // Sends our close_notify and returns at once: the peer's may come later
  // and is read as the end of the stream.
  ERR_clear_error();
  const int result = SSL_shutdown(ssl_);
  if (result < 0) co_return fail(ssl_error(asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error)));
  co_return co_await send_pending();
}

void TlsStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

std::optional<asio::ip::tcp::endpoint> TlsStream::remote_endpoint() const {
  std::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

std::optional<asio::ip::tcp::endpoint> TlsStream::local_endpoint() const {
  std::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

std::optional<std::string> TlsStream::protocol_version() const {
  SSL* ssl = ssl_;
  if (!SSL_is_init_finished(ssl)) return std::nullopt;
  switch (SSL_version(ssl)) {
    case TLS1_3_VERSION:
      return "TLSv1_3";
    case TLS1_2_VERSION:
      return "TLSv1_2";
    default:
      return std::string(SSL_get_version(ssl));
  }
}

std::optional<std::string> TlsStream::cipher_suite() const {
  SSL* ssl = ssl_;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return std::nullopt;
  const char* name = SSL_CIPHER_standard_name(cipher);
  return std::string(name != nullptr ? name : SSL_CIPHER_get_name(cipher));
}

}  // namespace kelvane_common::network::tls
