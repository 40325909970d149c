// CryptoProvider: the cipher suites the client offers, in its order of
// preference, as taken from the TLS library's defaults.
//
// `generate_default_provider` gives OpenSSL's default TLS 1.3 suites with
// TLS_AES_128_GCM_SHA256 (0x1301) moved to the front when present; the other
// suites keep their relative order. For TLS 1.2 it offers only forward-secret
// AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305), in OpenSSL's order.
//
// Thread safety: immutable once built, shared freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvane_common::network::tls {

struct CipherSuite {
  std::uint16_t id;  // the IANA code, such as 0x1301
  std::string name;  // the IANA name, such as "TLS_AES_128_GCM_SHA256"

  friend bool operator==(const CipherSuite&, const CipherSuite&) = default;
};

inline constexpr std::uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr const char* DEFAULT_TLS12_CIPHER_LIST = "ECDHE+AESGCM:ECDHE+CHACHA20";

struct CryptoProvider {
  // TLS 1.3 suites, most preferred first.
  std::vector<CipherSuite> tls13_cipher_suites;
  // TLS 1.2 suites as an OpenSSL cipher string.
  std::string tls12_cipher_list = DEFAULT_TLS12_CIPHER_LIST;

  // The list in OpenSSL's "A:B:C" form.
  [[nodiscard]] std::string tls13_cipher_suite_list() const;
};

// OpenSSL's default TLS 1.3 suites, in OpenSSL's order.
[[nodiscard]] std::vector<CipherSuite> default_tls13_cipher_suites();

// Moves the first suite with `id` to the front; the list stays as it was when
// no suite has that id.
void move_suite_to_front(std::vector<CipherSuite>& suites, std::uint16_t id);

// The client's provider: OpenSSL's defaults with TLS_AES_128_GCM_SHA256 first.
[[nodiscard]] std::shared_ptr<const CryptoProvider> generate_default_provider();

}  // namespace kelvane_common::network::tls
