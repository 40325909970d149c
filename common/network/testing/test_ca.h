// TestCa: a certificate authority made at test time, for TLS tests on
// loopback. It issues leaf certificates for DNS names and IP addresses,
// expired leaves, and (from a second TestCa the client does not trust)
// leaves from an untrusted authority.
//
// Keys are ECDSA P-256. Validity is set from the real wall clock, because
// OpenSSL checks certificates against the real time.
//
// Thread safety: issue from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelvane_common::network::testing {

// A certificate with its private key, both PEM.
struct CertifiedKey {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct LeafOptions {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool expired = false;

  static LeafOptions for_name(std::string name) { return {{std::move(name)}, {}, false}; }
  static LeafOptions for_ip(std::string ip) { return {{}, {std::move(ip)}, false}; }
  LeafOptions&& make_expired() && {
    expired = true;
    return std::move(*this);
  }
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Tamsel Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  [[nodiscard]] const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate signed by this CA, with the given subject
  // alternative names. `certificate_pem` holds the leaf followed by the CA
  // certificate (the chain a server presents).
  [[nodiscard]] CertifiedKey issue_leaf(const LeafOptions& options);

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  std::string certificate_pem_;
  long next_serial_ = 2;
};

}  // namespace kelvane_common::network::testing
