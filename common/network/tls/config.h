// TlsClientConfig: the one TLS client configuration shared by all
// connections of a client.
//
// What it fixes:
//   - trust: only the root authorities compiled into the library
//     (`embedded_root_certificates`); the system's trust store and revocation
//     lists are never loaded. Every connection verifies the peer's chain;
//     the name checks are per connection (`TlsStream::handshake`);
//   - protocol versions TLS 1.2 and TLS 1.3, renegotiation off, no client
//     certificate, no ALPN;
//   - cipher suites from a `CryptoProvider` (`generate_default_provider`);
//   - key log: when SSLKEYLOGFILE names a file at construction, every
//     connection's secrets are appended to it in the NSS key-log format
//     (the file is created with mode 0600); otherwise nothing is written.
//
// A configuration the TLS library rejects is a programming error: the
// factories throw BrokenInvariant.
//
// Thread safety: immutable after construction; shared by reference counting
// and used from any thread (OpenSSL allows concurrent SSL_new on one context).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/network/tls/provider.h"

namespace kelvane_common::network::tls {

class KeyLogFile;

class TlsClientConfig {
 public:
  // The production configuration.
  [[nodiscard]] static std::shared_ptr<const TlsClientConfig> create(const CryptoProvider& provider);

  // Tests only: the production configuration that also trusts the given
  // PEM certificates, so that a test server can present a certificate from a
  // CA made at test time. Nothing outside tests calls this.
  [[nodiscard]] static std::shared_ptr<const TlsClientConfig> create_with_test_anchors(
      const CryptoProvider& provider, std::span<const std::string> extra_anchors_pem);

  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // The OpenSSL context, for SSL_new. Not to be modified.
  [[nodiscard]] SSL_CTX* native_handle() const { return ctx_; }

  // Certificates in the trust store: the embedded roots plus test anchors.
  [[nodiscard]] std::size_t trust_anchor_count() const;

  [[nodiscard]] bool key_log_enabled() const { return key_log_ != nullptr; }

 private:
  TlsClientConfig(SSL_CTX* ctx, std::unique_ptr<KeyLogFile> key_log);

  SSL_CTX* ctx_;                         // owned
  std::unique_ptr<KeyLogFile> key_log_;  // null without SSLKEYLOGFILE
};

}  // namespace kelvane_common::network::tls
