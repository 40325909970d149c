/*
 * Derives the client's TLS 1.3 suite list from a fresh OpenSSL client context and reorders it,
 * leaving the TLS 1.2 cipher string at the struct's default. tls13_cipher_suite_list turns the
 * vector into the colon-separated text that TlsClientConfig passes to SSL_CTX_set_ciphersuites.
 */
#include "common/network/tls/provider.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <string_view>

#include "common/error/broken_invariant.h"

namespace kelvane_common::network::tls {

// An empty vector gives an empty string.
std::string CryptoProvider::tls13_cipher_suite_list() const {
  std::string list;
  for (const auto& suite : tls13_cipher_suites) {
    if (!list.empty()) list += ':';
    list += suite.name;
  }
  return list;
}

std::vector<CipherSuite> default_tls13_cipher_suites() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  KELVANE_ENSURE(ctx != nullptr, "Failed to create a TLS context for the default cipher suites");
  std::vector<CipherSuite> suites;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    // The context's list mixes TLS 1.2 and 1.3 ciphers; only those reporting "TLSv1.3" are kept,
    // under their IANA name when OpenSSL has one.
    if (std::string_view(SSL_CIPHER_get_version(cipher)) != "TLSv1.3") continue;
    const char* name = SSL_CIPHER_standard_name(cipher);
    suites.push_back({SSL_CIPHER_get_protocol_id(cipher), name != nullptr ? name : SSL_CIPHER_get_name(cipher)});
  }
  return suites;
}

void move_suite_to_front(std::vector<CipherSuite>& suites, std::uint16_t id) {
  auto found = std::find_if(suites.begin(), suites.end(), [id](const CipherSuite& s) { return s.id == id; });
  // Rotating [begin, found + 1) puts the match first and shifts the suites before it one place
  // right: {A, B, C} with B gives {B, A, C}. Later matches stay where they are.
  if (found != suites.end()) std::rotate(suites.begin(), found, found + 1);
}

std::shared_ptr<const CryptoProvider> generate_default_provider() {
  auto provider = std::make_shared<CryptoProvider>();
  provider->tls13_cipher_suites = default_tls13_cipher_suites();
  move_suite_to_front(provider->tls13_cipher_suites, TLS_AES_128_GCM_SHA256);
  return provider;
}

}  // namespace kelvane_common::network::tls
