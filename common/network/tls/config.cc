/*
 * Builds the one shared TLS client context: protocol versions, cipher suites from a provider, peer
 * verification, a trust store holding only the embedded roots plus any test anchors, and an
 * optional key log. The embedded roots are parsed once per process and added to each new context's
 * store. The key log file is opened from the environment before the context is configured, and
 * OpenSSL's key-log callback reaches it through an ex-data slot on the context. Every failed
 * OpenSSL call ends in KELVANE_ENSURE, and the config object owns the context from just after its
 * creation, so a throw still frees it.
 */
#include "common/network/tls/config.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/network/tls/embedded_roots.h"

namespace kelvane_common::network::tls {
namespace {

constexpr std::string_view LOG_TARGET = "kelvane_common::network::tls";
constexpr const char* KEY_LOG_ENV = "SSLKEYLOGFILE";

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later failure never
// reports this one; with an empty queue it returns "unknown error", and a longer message is cut to
// the 256-byte buffer.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Returns null when the text holds no PEM certificate; only the first certificate in the text is
// read, and the caller owns the result.
X509* parse_certificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return nullptr;
  return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

void add_anchor(X509_STORE* store, X509* certificate, std::string_view what) {
  KELVANE_ENSURE(X509_STORE_add_cert(store, certificate) == 1, "Failed to add {} certificate to the trust store: {}",
                 what, openssl_error_text());
}

// The embedded roots, parsed once per process. Deliberately never freed: they
// may be in use until OpenSSL's own exit-time clean-up.
const std::vector<X509*>& parsed_embedded_roots() {
  // A function-local static is initialised once even with concurrent callers; if a root fails to
  // parse, the initialiser throws and the next call tries again.
  static const std::vector<X509*>* roots = [] {
    auto* parsed = new std::vector<X509*>();
    for (std::string_view pem : embedded_root_certificates()) {
      X509* certificate = parse_certificate(pem);
      KELVANE_ENSURE(certificate != nullptr, "Failed to parse an embedded root certificate: {}", openssl_error_text());
      parsed->push_back(certificate);
    }
    return parsed;
  }();
  return *roots;
}

int key_log_index() {
  // One slot index for the whole process, allocated on first use and shared by every context, so
  // create_with_test_anchors and key_log_callback agree on where the KeyLogFile pointer lives.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// Appends NSS key-log lines to one file. Each line goes out in one write on
// an O_APPEND descriptor, under a mutex, so lines of concurrent handshakes
// never interleave.
class KeyLogFile {
 public:
  static std::unique_ptr<KeyLogFile> from_environment() {
    const char* path = std::getenv(KEY_LOG_ENV);
    // An unset or empty variable means no key log; a file that cannot be opened only logs a
    // warning, so a bad path never stops a config from being built.
    if (path == nullptr || *path == '\0') return nullptr;
    // Append mode keeps earlier content and puts every write at the end; mode 0600 applies only
    // when the file is created here.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      int err = errno;
      KELVANE_LOG_WARN(LOG_TARGET, "Unable to open key log file {}: {}", path, std::strerror(err));
      return nullptr;
    }
    return std::unique_ptr<KeyLogFile>(new KeyLogFile(fd));
  }

  ~KeyLogFile() { ::close(fd_); }

  void append(const char* line) {
    // The line arrives without its newline; the whole line is built first so it goes out, newline
    // included, under one hold of the lock.
    std::string out(line);
    out += '\n';
    std::lock_guard lock(mutex_);
    const char* data = out.data();
    std::size_t left = out.size();
    // Loops over partial writes; EINTR is retried, and any other error or a zero-byte write drops
    // the rest of the line.
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a key log is a debugging aid; losing a line is not an error
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  explicit KeyLogFile(int fd) : fd_(fd) {}

  const int fd_;
  std::mutex mutex_;  // orders appends
};

namespace {

void key_log_callback(const SSL* ssl, const char* line) {
  // Finds the KeyLogFile through the context the connection was made from; a context without one
  // leaves the slot null and nothing is written.
  auto* key_log = static_cast<KeyLogFile*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), key_log_index()));
  if (key_log != nullptr) key_log->append(line);
}

}  // namespace

TlsClientConfig::TlsClientConfig(SSL_CTX* ctx, std::unique_ptr<KeyLogFile> key_log)
    : ctx_(ctx), key_log_(std::move(key_log)) {}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

// Counts only certificate objects in the store, skipping any other entry types, so the result is
// the embedded roots plus the test anchors that were added.
std::size_t TlsClientConfig::trust_anchor_count() const {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  std::size_t count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::create(const CryptoProvider& provider) {
  return create_with_test_anchors(provider, {});
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::create_with_test_anchors(
    const CryptoProvider& provider, std::span<const std::string> extra_anchors_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  KELVANE_ENSURE(ctx != nullptr, "Failed to create the TLS client context: {}", openssl_error_text());
  // Owned by the config from here on, so that every failure below frees it.
  std::shared_ptr<TlsClientConfig> config(new TlsClientConfig(ctx, KeyLogFile::from_environment()));

  KELVANE_ENSURE(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1,
                 "Failed to set the TLS protocol versions: {}", openssl_error_text());
  KELVANE_ENSURE(SSL_CTX_set_cipher_list(ctx, provider.tls12_cipher_list.c_str()) == 1,
                 "Failed to set the TLS 1.2 cipher suites '{}': {}", provider.tls12_cipher_list, openssl_error_text());
  KELVANE_ENSURE(SSL_CTX_set_ciphersuites(ctx, provider.tls13_cipher_suite_list().c_str()) == 1,
                 "Failed to set the TLS 1.3 cipher suites '{}': {}", provider.tls13_cipher_suite_list(),
                 openssl_error_text());
  // Renegotiation and compression are refused on every connection from this context, and
  // SSL_VERIFY_PEER makes a chain that fails verification end the handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  // A fresh store holding only the anchors we mean: no default paths, no
  // system directory, no environment override.
  X509_STORE* store = X509_STORE_new();
  KELVANE_ENSURE(store != nullptr, "Failed to create the TLS trust store: {}", openssl_error_text());
  // The fresh store replaces the context's own, and nothing here loads default locations into it,
  // which is what the config test's SSL_CERT_FILE case checks.
  SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  for (X509* root : parsed_embedded_roots()) add_anchor(store, root, "an embedded root");
  for (const std::string& pem : extra_anchors_pem) {
    // The parsed anchor is freed at the end of each iteration; X509_STORE_add_cert keeps its own
    // reference in the store.
    std::unique_ptr<X509, decltype(&X509_free)> anchor(parse_certificate(pem), &X509_free);
    // Text that is not a PEM certificate throws BrokenInvariant, as the config test checks with
    // "not a certificate".
    KELVANE_ENSURE(anchor != nullptr, "Failed to parse a test anchor certificate: {}", openssl_error_text());
    add_anchor(store, anchor.get(), "a test anchor");
  }

  // The callback is installed only when a log file was opened; the ex-data pointer is the config's
  // own KeyLogFile, which lives exactly as long as the config that frees the context.
  if (config->key_log_) {
    KELVANE_ENSURE(SSL_CTX_set_ex_data(ctx, key_log_index(), config->key_log_.get()) == 1,
                   "Failed to attach the key log: {}", openssl_error_text());
    SSL_CTX_set_keylog_callback(ctx, key_log_callback);
  }
  return config;
}

}  // namespace kelvane_common::network::tls
