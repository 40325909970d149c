// TlsTestServer: a TLS server on loopback (127.0.0.1, port 0) for tests.
//
// Echo mode: every accepted connection completes a server handshake with the
// given identity, then sends back every byte it reads until the client sends
// close_notify, answers with its own close_notify and closes. AcceptOnly
// mode: connections are accepted and held open, and no handshake is ever
// answered. HelloRequestFlood mode (TLS 1.2): after the handshake the server
// asks for a renegotiation `hello_requests` times in a row, writes "done",
// and then only counts the bytes that reach it (ciphertext, not read
// through TLS: the client's refusals would end the server's session).
//
// The server records what it saw (handshakes completed and failed, the
// last client's SNI name and negotiated suite) for the test to inspect.
//
// Threading rule: the server runs on a strand of the given executor; the
// observers are safe from any thread. Construct it after the io_context it
// runs on and destroy it before; the destructor stops accepting and closes
// open connections.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/network/testing/test_ca.h"

namespace kelvane_common::network::testing {

struct TlsServerOptions {
  enum class Mode { Echo, AcceptOnly, HelloRequestFlood };

  explicit TlsServerOptions(CertifiedKey identity_) : identity(std::move(identity_)) {}

  CertifiedKey identity;  // certificate chain and key the server presents
  Mode mode = Mode::Echo;
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string tls13_cipher_suites;  // empty: OpenSSL's default
  std::string tls12_cipher_list;    // empty: OpenSSL's default
  std::size_t hello_requests = 0;   // HelloRequestFlood mode
  // SO_RCVBUF of the accepted connections; 0: the system's default. A small
  // one makes a client that the server does not read from back up soon.
  int receive_buffer = 0;
};

class TlsTestServer {
 public:
  TlsTestServer(asio::any_io_executor executor, TlsServerOptions options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  [[nodiscard]] asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t handshakes_completed() const;
  [[nodiscard]] std::size_t handshakes_failed() const;
  // The SNI name of the last completed handshake; absent when the client sent none.
  [[nodiscard]] std::optional<std::string> last_server_name() const;
  // IANA name of the suite of the last completed handshake.
  [[nodiscard]] std::optional<std::string> last_cipher_suite() const;
  // HelloRequestFlood mode: renegotiation requests sent, and the bytes
  // received after the flood.
  [[nodiscard]] std::size_t hello_requests_sent() const;
  [[nodiscard]] std::size_t bytes_received_after_flood() const;

  // Stops accepting and closes every open connection (asynchronously, on
  // the server's strand).
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  asio::ip::tcp::endpoint endpoint_;
};

}  // namespace kelvane_common::network::testing
