/*
 * Tests the client configuration's trust and key-log rules with a test CA and a loopback TLS
 * server. Each fixture test gets its own temporary directory and io_context; handshake connects a
 * socket on a strand, runs TlsStream::connect for "server.test" and reports only whether a stream
 * came back. The trust tests pair a config that must fail with one that must succeed against the
 * same server, so a failure can be laid on the anchors and not on the server. The embedded-roots
 * test compares the compiled-in set with a folder of reference roots by their DER bytes.
 */
#include "common/network/tls/config.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/environment/testing/scoped_env.h"
#include "common/error/broken_invariant.h"
#include "common/async/testing/run.h"
#include "common/network/testing/test_ca.h"
#include "common/network/testing/tls_test_server.h"
#include "common/network/tls/embedded_roots.h"
#include "common/network/tls/tls_stream.h"

namespace kelvane_common::network::tls {
namespace {

using kelvane_common::async::testing::run_to_completion;
using kelvane_common::environment::testing::ScopedEnv;
using network::testing::LeafOptions;
using network::testing::TestCa;
using network::testing::TlsServerOptions;
using network::testing::TlsTestServer;

// Returns the empty string when the PEM does not parse; a common name longer than the buffer is
// cut to 255 characters.
std::string common_name(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          &X509_free);
  if (!certificate) return {};
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name, sizeof name);
  return name;
}

// DER bytes make an encoding-independent key: two PEM texts of one certificate that differ only in
// line wrapping compare equal. An unparsable input yields the empty string.
std::string der_of(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          &X509_free);
  if (!certificate) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// A missing or unreadable folder sets error and yields an empty set instead of throwing; only
// regular ".crt" files are read, at any depth. files counts each file read, so duplicates that
// collapse in the set still show in the count.
std::set<std::string> ders_in_folder(const std::filesystem::path& folder, std::size_t* files = nullptr) {
  std::set<std::string> out;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file() || it->path().extension() != ".crt") continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    out.insert(der_of(text.str()));
    if (files != nullptr) ++*files;
  }
  return out;
}

class TlsClientConfigTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so parallel runs and different
  // tests never share one; anything left from an earlier run is removed first.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tls_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // run_to_completion drives io_ until the coroutine ends; the result is true only when
  // TlsStream::connect returned a stream.
  bool handshake(const std::shared_ptr<const TlsClientConfig>& config, const TlsTestServer& server) {
    return run_to_completion(io_, [&]() -> asio::awaitable<bool> {
      asio::ip::tcp::socket socket(asio::make_strand(io_));
      co_await socket.async_connect(server.endpoint(), asio::use_awaitable);
      auto stream = co_await TlsStream::connect(std::move(socket), config, *ServerName::parse("server.test"));
      co_return stream.has_value();
    }());
  }

  std::filesystem::path dir_;
  asio::io_context io_;
  TestCa ca_;
};

TEST_F(TlsClientConfigTest, TrustsExactlyTheEmbeddedRootsPlusTestAnchors) {
  auto roots = embedded_root_certificates();
  // More than 100 roots and a few well-known names guard against an empty or truncated embedded
  // set.
  ASSERT_GT(roots.size(), 100u);
  std::set<std::string> names;
  for (auto pem : roots) names.insert(common_name(pem));
  for (const char* expected : {"ISRG Root X1", "ISRG Root X2", "Amazon Root CA 1", "Amazon Root CA 4",
                               "DigiCert Global Root G2", "USERTrust RSA Certification Authority"}) {
    EXPECT_TRUE(names.count(expected)) << expected;
  }

  auto provider = generate_default_provider();
  // The production store holds exactly as many anchors as there are embedded roots; two distinct
  // test CAs raise the count by exactly 2.
  EXPECT_EQ(TlsClientConfig::create(*provider)->trust_anchor_count(), roots.size());
  TestCa other("Other Test CA");
  auto with_anchors = TlsClientConfig::create_with_test_anchors(
      *provider, std::vector{ca_.certificate_pem(), other.certificate_pem()});
  EXPECT_EQ(with_anchors->trust_anchor_count(), roots.size() + 2);

  // An invalid anchor must throw rather than be skipped.
  EXPECT_THROW((void)TlsClientConfig::create_with_test_anchors(*provider, std::vector<std::string>{"not a certificate"}),
               error::BrokenInvariant);
}

// The merged system bundle also holds authorities added on the build machine
// (an interception proxy's, a company's); only Mozilla's public roots may be
// compiled into a shipped client.
TEST(EmbeddedRoots, AreExactlyMozillasRootsAndNoLocalAuthority) {
  std::set<std::string> embedded;
  for (auto pem : embedded_root_certificates()) {
    std::string der = der_of(pem);
    ASSERT_FALSE(der.empty()) << "an embedded root does not parse";
    embedded.insert(std::move(der));
  }
  std::size_t mozilla_files = 0;
  // Equal counts and equal DER sets tie the embedded list to the reference folder member for
  // member.
  const auto mozilla = ders_in_folder(TAMSEL_TEST_ROOT_DIR, &mozilla_files);
  ASSERT_GT(mozilla_files, 100u);
  EXPECT_EQ(embedded_root_certificates().size(), mozilla_files);
  EXPECT_EQ(embedded, mozilla);

  // A certificate installed locally that is not in the reference set must not be among the
  // embedded roots; a missing folder gives an empty set and the loop checks nothing.
  for (const char* folder : {"/usr/local/share/ca-certificates"}) {
    for (const auto& local : ders_in_folder(folder)) {
      if (mozilla.count(local) != 0) continue;  // a public root installed twice stays public
      EXPECT_EQ(embedded.count(local), 0u) << "an authority installed locally in " << folder << " is embedded";
    }
  }
}

TEST_F(TlsClientConfigTest, IgnoresTheSystemTrustStore) {
  // OpenSSL's default verify paths would pick this file up; the client must not.
  auto bundle = dir_ / "system-ca.pem";
  std::ofstream(bundle) << ca_.certificate_pem();
  ScopedEnv cert_file("SSL_CERT_FILE", bundle.string());
  ScopedEnv cert_dir("SSL_CERT_DIR", dir_.string());

  TlsTestServer server(io_.get_executor(), TlsServerOptions(ca_.issue_leaf(LeafOptions::for_name("server.test"))));
  // The same server fails with the production config and succeeds once its CA is an explicit
  // anchor, so the failure comes from trust alone.
  EXPECT_FALSE(handshake(TlsClientConfig::create(*generate_default_provider()), server));
  EXPECT_TRUE(handshake(TlsClientConfig::create_with_test_anchors(*generate_default_provider(),
                                                                  std::vector{ca_.certificate_pem()}),
                        server));
}

TEST_F(TlsClientConfigTest, KeyLogIsWrittenOnlyWhenRequested) {
  TlsTestServer server(io_.get_executor(), TlsServerOptions(ca_.issue_leaf(LeafOptions::for_name("server.test"))));
  const std::vector anchors{ca_.certificate_pem()};
  auto key_log = dir_ / "keys.log";
  {
    ScopedEnv env("SSLKEYLOGFILE", key_log.string());
    auto config = TlsClientConfig::create_with_test_anchors(*generate_default_provider(), anchors);
    EXPECT_TRUE(config->key_log_enabled());
    ASSERT_TRUE(handshake(config, server));
    ASSERT_TRUE(handshake(config, server));
  }
  struct stat info {};
  ASSERT_EQ(::stat(key_log.c_str(), &info), 0);
  // Only permission bits are compared; 0600 holds because SetUp emptied dir_, so the file was
  // created by the config.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(key_log);
  std::string line;
  std::map<std::string, int> labels;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string label, client_random, secret;
    fields >> label >> client_random >> secret;
    // The client random is 32 bytes, written as 64 hex characters.
    EXPECT_EQ(client_random.size(), 64u) << line;
    EXPECT_FALSE(secret.empty()) << line;
    ++labels[label];
  }
  // Each TLS 1.3 handshake logs each of these labels once, so 2 means both handshakes were TLS 1.3
  // and both reached the log.
  EXPECT_EQ(labels["CLIENT_HANDSHAKE_TRAFFIC_SECRET"], 2);
  EXPECT_EQ(labels["CLIENT_TRAFFIC_SECRET_0"], 2);
  const auto size_with_log = std::filesystem::file_size(key_log);

  // Without the variable a new config writes nothing: the old file keeps its size and dir_ still
  // holds only keys.log.
  ScopedEnv unset("SSLKEYLOGFILE", std::nullopt);
  auto config = TlsClientConfig::create_with_test_anchors(*generate_default_provider(), anchors);
  EXPECT_FALSE(config->key_log_enabled());
  ASSERT_TRUE(handshake(config, server));
  EXPECT_EQ(std::filesystem::file_size(key_log), size_with_log);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelvane_common::network::tls
