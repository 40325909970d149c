/*
 * Builds a self-signed ECDSA P-256 authority with OpenSSL and signs server leaf certificates with
 * it, handing both out as PEM text. The constructor makes the authority's key and certificate once
 * and keeps them in `Native`. Each `issue_leaf` makes a fresh key, fills a certificate through the
 * same helpers, names the authority as issuer and signs it with the authority's key. Every OpenSSL
 * failure goes through `check` and throws, so no half-built certificate is returned.
 */
#include "common/network/testing/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kelvane_common::network::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Offsets in seconds, which `X509_gmtime_adj` applies to the current time.
constexpr long HOUR = 3600;
constexpr long DAY = 24 * HOUR;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// Each call makes a new key; a null result throws instead of being used.
KeyPtr generate_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation failed");
  return key;
}

void set_name(X509_NAME* name, const std::string& common_name) {
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0) == 1,
        "setting a name failed");
}

// The context names `issuer` so that extensions referring to the issuer, such as the authority key
// identifier, can read it. The built extension is freed before the add result is checked, so it is
// released whether or not adding it succeeded.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "building an extension failed");
  int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "adding an extension failed");
}

// Validity bounds are seconds from now, and negative values lie in the past (-3600 is one hour
// ago). Subject, issuer and extensions are left to the caller.
CertPtr new_certificate(long serial, EVP_PKEY* key, long not_before, long not_after) {
  CertPtr certificate(X509_new(), &X509_free);
  check(certificate != nullptr, "allocation failed");
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), not_after);
  check(X509_set_pubkey(certificate.get(), key) == 1, "setting the public key failed");
  return certificate;
}

// The memory BIO's data pointer is valid only while the BIO lives, so the bytes are copied into
// the string before the BIO is freed.
std::string to_pem(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "writing a certificate failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Native {
  KeyPtr key{nullptr, &EVP_PKEY_free};
  CertPtr certificate{nullptr, &X509_free};
};

// Serial 1 belongs to the authority, and leaves count up from `next_serial_`. The authority is
// valid from one hour ago to 30 days ahead. Issuer equals subject, so it is self-signed. The
// subject key identifier added here is what each leaf's `keyid:always` authority key identifier
// takes.
TestCa::TestCa(std::string common_name) : native_(std::make_unique<Native>()) {
  native_->key = generate_key();
  native_->certificate = new_certificate(1, native_->key.get(), -HOUR, 30 * DAY);
  X509* ca = native_->certificate.get();
  set_name(X509_get_subject_name(ca), common_name);
  check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "setting the issuer failed");
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, native_->key.get(), EVP_sha256()) > 0, "signing the CA failed");
  certificate_pem_ = to_pem(ca);
}

TestCa::~TestCa() = default;

CertifiedKey TestCa::issue_leaf(const LeafOptions& options) {
  KeyPtr key = generate_key();
  // An expired leaf runs from two days ago to one day ago, so its end has already passed.
  // Otherwise it runs from one hour ago to one day ahead.
  long not_before = options.expired ? -2 * DAY : -HOUR;
  long not_after = options.expired ? -DAY : DAY;
  CertPtr leaf = new_certificate(next_serial_++, key.get(), not_before, not_after);
  X509* ca = native_->certificate.get();
  // The common name is the first DNS name; an IP-only leaf gets a fixed label instead.
  set_name(X509_get_subject_name(leaf.get()),
           !options.dns_names.empty() ? options.dns_names.front() : std::string("tamsel test server"));
  check(X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca)) == 1, "setting the issuer failed");

  std::string alt_names;
  for (const auto& name : options.dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : options.ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(leaf.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), ca, NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.get(), ca, NID_ext_key_usage, "serverAuth");
  add_extension(leaf.get(), ca, NID_authority_key_identifier, "keyid:always");
  if (!alt_names.empty()) add_extension(leaf.get(), ca, NID_subject_alt_name, alt_names);
  // The leaf is signed with the authority's key, not its own.
  check(X509_sign(leaf.get(), native_->key.get(), EVP_sha256()) > 0, "signing a leaf failed");

  // The leaf PEM comes first, then the authority PEM.
  return CertifiedKey{to_pem(leaf.get()) + certificate_pem_, to_pem(key.get())};
}

}  // namespace kelvane_common::network::testing
