// TlsStream: the TLS client AsyncStream over a TCP socket.
//
// Built only by `TlsStream::connect`, which runs the client handshake with a
// shared TlsClientConfig and verifies the server: the chain against the
// config's trust anchors, and the certificate against the server name (the
// DNS name, sent as SNI too, or the IP address, for which no SNI is sent).
//
// Threading rule (see AsyncStream): the socket's executor is a strand; one
// read and one write may be outstanding at once, both started on that
// strand. Asio's TLS stream coordinates the two, so a reader task and a
// writer task can share one TlsStream.
//
// End of stream: a read returns 0 after the peer's close_notify; a peer that
// closes TCP without one makes the read fail with asio's stream_truncated.
// `shutdown` sends our close_notify and keeps the read side open.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/network/stream.h"
#include "common/network/tls/config.h"
#include "common/network/tls/server_name.h"

namespace kelvane_common::network::tls {

class TlsStream final : public AsyncStream {
 public:
  // Runs the client handshake. The error is the failure's debug text, such as
  // `TlsError { message: "certificate verify failed", verification: "certificate has expired" }`.
  [[nodiscard]] static asio::awaitable<Result<std::unique_ptr<TlsStream>, std::string>> connect(
      asio::ip::tcp::socket socket, std::shared_ptr<const TlsClientConfig> config, ServerName server_name);

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  using AsyncStream::read_some;
  asio::awaitable<Result<std::size_t, std::error_code>> read_some(asio::mutable_buffer buffer,
                                                                  asio::cancellation_slot cancel) override;
  asio::awaitable<Result<void, std::error_code>> write_all(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<Result<void, std::error_code>> flush() override;
  asio::awaitable<Result<void, std::error_code>> shutdown() override;
  bool is_write_vectored() const override { return false; }
  void close() override;
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override;

  // The negotiated protocol version ("TLSv1_3", "TLSv1_2") and cipher suite
  // (its IANA name, such as "TLS_AES_128_GCM_SHA256"); absent before a
  // handshake completed.
  [[nodiscard]] std::optional<std::string> protocol_version() const;
  [[nodiscard]] std::optional<std::string> cipher_suite() const;

  asio::ip::tcp::socket& socket() { return stream_.next_layer(); }

 private:
  TlsStream(asio::ip::tcp::socket socket, SSL* ssl, std::shared_ptr<const TlsClientConfig> config);

  // Keeps the SSL_CTX (and its key log) alive as long as the SSL object.
  std::shared_ptr<const TlsClientConfig> config_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace kelvane_common::network::tls
