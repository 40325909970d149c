#include "common/network/tls/tls_stream.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace kelvane_common::network::tls {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string handshake_error_text(const std::error_code& ec, SSL* ssl) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "TlsError { message: \"peer closed the connection during the handshake\" }";
  }
  debug::Record record("TlsError");
  record.field("message", debug::quoted(ec.message()));
  long verify_result = SSL_get_verify_result(ssl);
  if (verify_result != X509_V_OK) {
    record.field("verification", debug::quoted(X509_verify_cert_error_string(verify_result)));
  }
  return std::move(record).finish();
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl, std::shared_ptr<const TlsClientConfig> config)
    : config_(std::move(config)), stream_(std::move(socket), ssl) {}

asio::awaitable<Result<std::unique_ptr<TlsStream>, std::string>> TlsStream::connect(
    asio::ip::tcp::socket socket, std::shared_ptr<const TlsClientConfig> config, ServerName server_name) {
  error::ensure(config != nullptr, "TLS connection without a TLS configuration");
  SSL* ssl = SSL_new(config->native_handle());
  if (ssl == nullptr) {
    co_return fail(fmt::format("TlsError {{ message: {} }}",
                               debug::quoted(ERR_error_string(ERR_get_error(), nullptr))));
  }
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
  if (!configured) {
    co_return fail(fmt::format("TlsError {{ message: {} }}",
                               debug::quoted(ERR_error_string(ERR_get_error(), nullptr))));
  }

  auto [ec] = co_await stream->stream_.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) co_return fail(handshake_error_text(ec, ssl));
  co_return stream;
}

asio::awaitable<Result<std::size_t, std::error_code>> TlsStream::read_some(asio::mutable_buffer buffer,
                                                                         asio::cancellation_slot cancel) {
  // A cancelled read leaves the record bytes it took from the socket in the
  // TLS engine, where the next read finds them.
  auto [ec, n] = cancel.is_connected()
                     ? co_await stream_.async_read_some(buffer, asio::bind_cancellation_slot(cancel, use_tuple))
                     : co_await stream_.async_read_some(buffer, use_tuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(std::error_code(ec));
  co_return n;
}

asio::awaitable<Result<void, std::error_code>> TlsStream::write_all(std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(stream_, buffers, use_tuple);
  if (ec) co_return fail(std::error_code(ec));
  co_return Result<void, std::error_code>{};
}

// Every write_all hands its records to the socket before it completes.
asio::awaitable<Result<void, std::error_code>> TlsStream::flush() { co_return Result<void, std::error_code>{}; }

asio::awaitable<Result<void, std::error_code>> TlsStream::shutdown() {
  // Asio's TLS shutdown waits for the peer's close_notify, which would close
  // the read side too. Marking the peer's notification as received for the
  // length of the initiating call makes SSL_shutdown send ours and finish at
  // once; the mark is taken off before any read can see it.
  SSL* ssl = stream_.native_handle();
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(asio::error_code)>(
      [this, ssl](auto handler) {
        const int before = SSL_get_shutdown(ssl);
        SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
        stream_.async_shutdown(std::move(handler));
        SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
      },
      use_tuple);
  if (ec) co_return fail(std::error_code(ec));
  co_return Result<void, std::error_code>{};
}

void TlsStream::close() {
  std::error_code ignored;
  stream_.next_layer().close(ignored);
}

std::optional<asio::ip::tcp::endpoint> TlsStream::remote_endpoint() const {
  std::error_code ec;
  auto endpoint = stream_.next_layer().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

std::optional<asio::ip::tcp::endpoint> TlsStream::local_endpoint() const {
  std::error_code ec;
  auto endpoint = stream_.next_layer().local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

std::optional<std::string> TlsStream::protocol_version() const {
  SSL* ssl = const_cast<asio::ssl::stream<asio::ip::tcp::socket>&>(stream_).native_handle();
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
  SSL* ssl = const_cast<asio::ssl::stream<asio::ip::tcp::socket>&>(stream_).native_handle();
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return std::nullopt;
  const char* name = SSL_CIPHER_standard_name(cipher);
  return std::string(name != nullptr ? name : SSL_CIPHER_get_name(cipher));
}

}  // namespace kelvane_common::network::tls
