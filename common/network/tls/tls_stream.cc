#include "common/network/tls/tls_stream.h"

#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/network/tcp_stream.h"

namespace kelvane_common::network::tls {
namespace {

// Ciphertext taken from the socket at once, and plaintext encrypted per
// socket write.
constexpr std::size_t READ_CHUNK = 1024 * 1024;
constexpr std::size_t WRITE_CHUNK = 1024 * 1024;
// Pieces of a vectored write up to this size are gathered into one record
// with their neighbours; larger ones are encrypted where they lie.
constexpr std::size_t GATHER_LIMIT = 4096;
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

// The BIO between the engine and the stream's buffers: the engine reads
// ciphertext straight from `incoming_` and writes its records straight into
// `outgoing_`. An empty `incoming_` asks the engine to retry (wait for the
// socket), never reports the end of the stream.
struct StreamBio {
  static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
  static int read(BIO* bio, char* out, std::size_t size, std::size_t* taken) {
    BIO_clear_retry_flags(bio);
    *taken = stream(bio).take_incoming(reinterpret_cast<std::uint8_t*>(out), size);
    if (*taken != 0 || size == 0) return 1;
    BIO_set_retry_read(bio);
    return 0;
  }
  static int write(BIO* bio, const char* bytes, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    stream(bio).add_outgoing(reinterpret_cast<const std::uint8_t*>(bytes), size);
    *written = size;
    return 1;
  }
  static long control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      case BIO_CTRL_PENDING: {
        TlsStream& s = stream(bio);
        return static_cast<long>(s.incoming_end_ - s.incoming_begin_);
      }
      default:
        return 0;
    }
  }

  // The method is made once and lives as long as the process.
  static const BIO_METHOD* method() {
    static const BIO_METHOD* made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tamsel stream");
      KELVANE_ENSURE(m != nullptr, "out of memory for the TLS stream's BIO method");
      BIO_meth_set_create(m, &StreamBio::create);
      BIO_meth_set_read_ex(m, &StreamBio::read);
      BIO_meth_set_write_ex(m, &StreamBio::write);
      BIO_meth_set_ctrl(m, &StreamBio::control);
      return m;
    }();
    return made;
  }
};

std::size_t TlsStream::take_incoming(std::uint8_t* out, std::size_t size) {
  const std::size_t n = std::min(size, incoming_end_ - incoming_begin_);
  if (n != 0) std::memcpy(out, incoming_.data() + incoming_begin_, n);
  incoming_begin_ += n;
  return n;
}

void TlsStream::add_outgoing(const std::uint8_t* bytes, std::size_t size) {
  outgoing_.insert(outgoing_.end(), bytes, bytes + size);
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl, std::shared_ptr<const TlsClientConfig> config)
    : config_(std::move(config)), socket_(std::move(socket)), ssl_(ssl), incoming_(READ_CHUNK) {
  BIO* bio = BIO_new(StreamBio::method());
  KELVANE_ENSURE(bio != nullptr, "out of memory for TLS buffers");
  BIO_set_data(bio, this);
  // One BIO serves both directions (the engine takes the one reference it
  // is given for both).
  SSL_set_bio(ssl_, bio, bio);
  // Reads and writes try the socket at once (see TcpStream).
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  // A TLS 1.2 renegotiation would have the reader wait for an answer to a
  // hello that only the next write would send: refused.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::awaitable<Result<std::unique_ptr<TlsStream>, std::string>> TlsStream::connect(
    asio::ip::tcp::socket socket, std::shared_ptr<const TlsClientConfig> config, ServerName server_name) {
  KELVANE_ENSURE(config != nullptr, "TLS connection without a TLS configuration");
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
    auto drained = co_await drain(nullptr);
    if (failure) co_return fail(tls_error_text(*failure, ssl_));
    if (result == 1) {
      if (!drained) co_return fail(tls_error_text(drained.error(), ssl_));
      co_return Result<void, std::string>{};
    }
    if (!drained) co_return fail(tls_error_text(drained.error(), ssl_));
    auto filled = co_await fill(nullptr);
    if (!filled) {
      if (filled.error() == asio::error::connection_reset) co_return fail(std::string(PEER_CLOSED_DURING_HANDSHAKE));
      co_return fail(tls_error_text(filled.error(), ssl_));
    }
    if (*filled == 0) co_return fail(std::string(PEER_CLOSED_DURING_HANDSHAKE));
  }
}

asio::awaitable<Result<std::size_t, std::error_code>> TlsStream::fill(ReadCancellation* cancel) {
  if (cancelled_at(ReadStep::WaitingForData, cancel)) co_return fail(std::error_code(asio::error::operation_aborted));
  // What the engine left is less than one record: moved to the front.
  if (incoming_begin_ != 0) {
    const std::size_t left = incoming_end_ - incoming_begin_;
    if (left != 0) std::memmove(incoming_.data(), incoming_.data() + incoming_begin_, left);
    incoming_begin_ = 0;
    incoming_end_ = left;
  }
  KELVANE_ENSURE(incoming_end_ < incoming_.size(), "TLS input buffer full ({} bytes) without a whole record",
                 incoming_end_);
  auto read = co_await read_some_from(
      socket_, asio::buffer(incoming_.data() + incoming_end_, incoming_.size() - incoming_end_),
      cancel != nullptr ? cancel->wait.slot() : asio::cancellation_slot{}, bulk_);
  if (!read) co_return fail(read.error());
  incoming_end_ += *read;
  co_return *read;
}

asio::awaitable<Result<void, std::error_code>> TlsStream::drain(ReadCancellation* cancel) {
  while (!outgoing_.empty()) {
    // The engine may add records (from a read) while these are written.
    sending_.swap(outgoing_);
    outgoing_.clear();
    std::size_t sent = 0;
    auto written = co_await send_to_socket(sent, cancel);
    if (!written) {
      // What did not go out goes first next time, ahead of the records made
      // meanwhile: a cancelled send leaves the record stream whole.
      outgoing_.insert(outgoing_.begin(), sending_.begin() + static_cast<std::ptrdiff_t>(sent), sending_.end());
      sending_.clear();
      co_return fail(written.error());
    }
    sending_.clear();
  }
  give_back_output_memory();
  co_return Result<void, std::error_code>{};
}

asio::awaitable<Result<void, std::error_code>> TlsStream::send_to_socket(std::size_t& sent,
                                                                        ReadCancellation* cancel) {
  // Written as the socket takes it, waiting for room in between: unlike a
  // composed write, a wait can be cancelled knowing exactly what went out.
  // A cancelled read stops before its next send as well as before a wait.
  while (sent < sending_.size()) {
    if (cancel != nullptr && cancel->cancelled) co_return fail(std::error_code(asio::error::operation_aborted));
    std::error_code now;
    sent += socket_.write_some(asio::buffer(sending_.data() + sent, sending_.size() - sent), now);
    if (!now) {
      (void)cancelled_at(ReadStep::Sent, cancel);  // looked at on the next turn
      continue;
    }
    if (now != asio::error::would_block && now != asio::error::try_again) co_return fail(now);
    if (cancelled_at(ReadStep::WaitingForRoom, cancel)) co_return fail(std::error_code(asio::error::operation_aborted));
    auto [ec] = co_await with_read_slot(cancel != nullptr ? cancel->wait.slot() : asio::cancellation_slot{},
                                        [&](auto token) {
                                          return socket_.async_wait(asio::ip::tcp::socket::wait_write, token);
                                        });
    if (ec) co_return fail(std::error_code(ec));
  }
  co_return Result<void, std::error_code>{};
}

bool TlsStream::cancelled_at(ReadStep step, const ReadCancellation* cancel) {
  if (cancel == nullptr) return false;
  if (read_step_hook_) read_step_hook_(step);
  return cancel->cancelled;
}

void TlsStream::give_back_output_memory() {
  for (auto* buffer : {&outgoing_, &sending_, &gathered_}) {
    if (buffer->empty() && buffer->capacity() > KEPT_OUTPUT_CAPACITY) std::vector<std::uint8_t>().swap(*buffer);
  }
}

asio::awaitable<Result<void, std::error_code>> TlsStream::send_pending() {
  // One sender at a time: the read side may be sending the engine's answers.
  while (sending_active_) {
    auto waited = co_await send_done_.notified();
    if (!waited) co_return fail(waited.error());
  }
  sending_active_ = true;
  auto drained = co_await drain(nullptr);
  sending_active_ = false;
  send_done_.notify_waiters();
  co_return drained;
}

asio::awaitable<Result<void, std::error_code>> TlsStream::send_answers_from_read(ReadCancellation* cancel) {
  const std::size_t pending = outgoing_.size();
  if (pending == 0) co_return Result<void, std::error_code>{};
  if (sending_active_) {
    // The sender under way takes these bytes too, unless they pile up.
    if (pending > MAX_WAITING_OUTPUT) co_return fail(std::error_code(asio::error::no_buffer_space));
    co_return Result<void, std::error_code>{};
  }
  sending_active_ = true;
  // A peer that stops reading must not hold the read beyond its
  // cancellation: the answers wait under the read's own slot.
  auto drained = co_await drain(cancel);
  sending_active_ = false;
  send_done_.notify_waiters();
  co_return drained;
}

asio::awaitable<Result<std::size_t, std::error_code>> TlsStream::read_some(asio::mutable_buffer buffer,
                                                                         asio::cancellation_slot cancel) {
  if (buffer.size() == 0) co_return std::size_t{0};
  if (read_failure_) {
    const std::error_code failure = *read_failure_;
    read_failure_.reset();
    co_return fail(failure);
  }
  if (!cancel.is_connected()) co_return co_await read_records(buffer, nullptr);
  // The read's slot holds one handler from here to the read's end (the
  // read's steps bind their waits to `read_cancel_.wait` instead), so a
  // cancellation emitted between two waits is kept, not lost.
  read_cancel_.cancelled = false;
  cancel.assign([this](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    read_cancel_.cancelled = true;
    read_cancel_.wait.emit(type);
  });
  std::optional<Result<std::size_t, std::error_code>> read;
  try {
    read.emplace(co_await read_records(buffer, &read_cancel_));
  } catch (...) {
    cancel.clear();
    throw;
  }
  cancel.clear();
  co_return std::move(*read);
}

asio::awaitable<Result<std::size_t, std::error_code>> TlsStream::read_records(asio::mutable_buffer buffer,
                                                                            ReadCancellation* cancel) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  std::size_t delivered = 0;
  for (;;) {
    // Every record already read is decrypted before the socket is asked
    // again, as many as the caller's buffer takes.
    ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, out + delivered, buffer.size() - delivered, &got);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    // OpenSSL's error queue is read here, before any wait.
    std::optional<std::error_code> failure;
    if (result != 1 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
      failure = ssl_error(asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error));
    }
    if (!outgoing_.empty()) {
      auto answered = co_await send_answers_from_read(cancel);
      if (!answered) {
        if (delivered == 0) co_return fail(answered.error());
        // Bytes read go first. A cancelled send lost nothing (what is left
        // goes out with the next read or write); any other failure is the
        // next read's.
        if (answered.error() != asio::error::operation_aborted) read_failure_ = answered.error();
        co_return delivered;
      }
    }
    if (result == 1) {
      delivered += got;
      if (delivered == buffer.size()) co_return delivered;
      continue;
    }
    if (delivered != 0) {
      // The bytes go first; an end or a failure met after them is reported
      // by the next read (the end of the stream is met again by itself).
      if (failure) read_failure_ = *failure;
      co_return delivered;
    }
    if (error == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (failure) co_return fail(*failure);
    auto filled = co_await fill(cancel);
    if (!filled) co_return fail(filled.error());
    // TCP ended without the peer's close_notify.
    if (*filled == 0) co_return fail(std::error_code(asio::ssl::error::stream_truncated));
  }
}

Result<void, std::error_code> TlsStream::encrypt(const std::uint8_t* bytes, std::size_t size) {
  while (size != 0) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, bytes, size, &written) != 1) {
      return fail(ssl_error(asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error)));
    }
    // Without partial writes SSL_write takes all of it (the output goes to
    // memory, which never fills).
    bytes += written;
    size -= written;
  }
  return {};
}

asio::awaitable<Result<void, std::error_code>> TlsStream::write_all(std::span<const asio::const_buffer> buffers) {
  // Plaintext goes to the engine in steps of about WRITE_CHUNK; the records
  // of each step go to the socket in one write.
  std::size_t step = 0;
  auto send_step = [&]() -> Result<void, std::error_code> {
    if (!gathered_.empty()) {
      auto encrypted = encrypt(gathered_.data(), gathered_.size());
      gathered_.clear();
      if (!encrypted) return encrypted;
    }
    step = 0;
    return {};
  };
  for (const auto& piece : buffers) {
    const auto* data = static_cast<const std::uint8_t*>(piece.data());
    std::size_t left = piece.size();
    if (left <= GATHER_LIMIT) {
      gathered_.insert(gathered_.end(), data, data + left);
      step += left;
      left = 0;
    }
    while (left != 0) {
      // Gathered bytes go first, keeping the order.
      if (auto sent = send_step(); !sent) co_return fail(sent.error());
      const std::size_t chunk = std::min(left, WRITE_CHUNK);
      if (auto encrypted = encrypt(data, chunk); !encrypted) co_return fail(encrypted.error());
      data += chunk;
      left -= chunk;
      auto drained = co_await send_pending();
      if (!drained) co_return fail(drained.error());
    }
    if (step >= WRITE_CHUNK) {
      if (auto sent = send_step(); !sent) co_return fail(sent.error());
      auto drained = co_await send_pending();
      if (!drained) co_return fail(drained.error());
    }
  }
  if (auto sent = send_step(); !sent) co_return fail(sent.error());
  auto drained = co_await send_pending();
  if (!drained) co_return fail(drained.error());
  give_back_output_memory();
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
