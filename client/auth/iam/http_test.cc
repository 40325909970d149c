/*
 * Tests http_send and the URL helpers end to end against LoopbackHttpServer instances on
 * 127.0.0.1. The areas covered are URL parsing and host classes, plain requests, body caps, TLS
 * verification against a trust store chosen through SSL_CERT_FILE and SSL_CERT_DIR, answer framing
 * and time-outs, proxy routing, and refusal of line breaks. Tests whose route could depend on the
 * environment first create a NoProxyEnvironment. Several tests put a secret into the URL's query
 * and check that full_description never contains it.
 */
#include "client/auth/iam/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "client/auth/iam/testing/loopback_http_server.h"
#include "common/environment/testing/scoped_env.h"
#include "common/network/testing/test_ca.h"

namespace tamsel_client::auth::iam {
namespace {

using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TlsIdentity;
using kelvane_common::environment::testing::ScopedEnv;
using kelvane_common::network::testing::LeafOptions;
using kelvane_common::network::testing::TestCa;

// No proxy variable of the machine running the tests may reach them.
class NoProxyEnvironment {
  // Only the lower-case http_proxy is listed, matching the variables http.h names for plain http;
  // the https, all and no variables appear in both spellings.
  ScopedEnv http_{"http_proxy", std::nullopt};
  ScopedEnv https_{"https_proxy", std::nullopt};
  ScopedEnv https_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv all_{"all_proxy", std::nullopt};
  ScopedEnv all_upper_{"ALL_PROXY", std::nullopt};
  ScopedEnv no_{"no_proxy", std::nullopt};
  ScopedEnv no_upper_{"NO_PROXY", std::nullopt};
};

// A folder holding one test CA as the system trust store would.
class TrustStoreFolder {
 public:
  explicit TrustStoreFolder(const std::string& ca_pem)
      : dir_(std::filesystem::path(::testing::TempDir()) / ("iam_http_trust_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_ / "certs");
    // ca.pem is the whole trust list; the certs folder stays empty, so pointing SSL_CERT_DIR at it
    // adds no other authority.
    std::ofstream(dir_ / "ca.pem") << ca_pem;
  }
  ~TrustStoreFolder() { std::filesystem::remove_all(dir_); }
  [[nodiscard]] std::string file() const { return (dir_ / "ca.pem").string(); }
  [[nodiscard]] std::string empty_folder() const { return (dir_ / "certs").string(); }

 private:
  std::filesystem::path dir_;
};

// A leaf certificate and key from the test CA, in the form LoopbackHttpServer serves over TLS.
TlsIdentity identity(TestCa& ca, const LeafOptions& options) {
  auto leaf = ca.issue_leaf(options);
  return TlsIdentity{leaf.certificate_pem, leaf.private_key_pem};
}

TEST(IamHttp, ParseUrl) {
  struct Case {
    std::string text;
    bool ok;
    std::string origin;
    std::string path;
    std::string query;
  };
  // An upper-case scheme is lowered and the fragment dropped; userinfo, port 0, a port above
  // 65535, an empty host and an unclosed IPv6 bracket are refused.
  const Case cases[] = {
      {"https://sts.us-east-1.amazonaws.com", true, "https://sts.us-east-1.amazonaws.com", "", ""},
      {"HTTP://127.0.0.1:8080/latest/x?a=b#frag", true, "http://127.0.0.1:8080", "/latest/x", "a=b"},
      {"http://[fd00:ec2::254]", true, "http://[fd00:ec2::254]", "", ""},
      {"http://[::1]:99/p", true, "http://[::1]:99", "/p", ""},
      {"ftp://example.com", false, "", "", ""},
      {"example.com", false, "", "", ""},
      {"https://x@evil.example/", false, "", "", ""},
      {"https://host:0", false, "", "", ""},
      {"https://host:70000", false, "", "", ""},
      {"https://:80", false, "", "", ""},
      {"https://[::1", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_EQ(url.has_value(), c.ok);
    if (!c.ok) continue;
    // origin() is compared because it puts IPv6 hosts back into brackets and shows a port only
    // when one was given.
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
}

TEST(IamHttp, HostClasses) {
  EXPECT_TRUE(is_link_local_host("169.254.169.254"));
  EXPECT_TRUE(is_link_local_host("169.254.170.2"));
  EXPECT_TRUE(is_link_local_host("fd00:ec2::254"));
  EXPECT_TRUE(is_link_local_host("fe80::1"));
  EXPECT_FALSE(is_link_local_host("10.0.0.1"));
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  // Any 127.x.y.z address counts as loopback, and "localhost" matches only as the whole name, not
  // as the start of a longer one.
  EXPECT_TRUE(is_loopback_host("127.3.4.5"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_FALSE(is_loopback_host("128.0.0.1"));
  EXPECT_FALSE(is_loopback_host("localhost.evil.example"));
}

TEST(IamHttp, SendsRequestAndReturnsAnyStatus) {
  LoopbackHttpServer server([](const RecordedRequest& request) {
    // POST answers 201 and GET answers 404, so the two calls show that any status comes back as a
    // response, not an error.
    return Reply{request.method == "POST" ? 201 : 404, "echo:" + request.body};
  });
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/path?q=1";
  request.headers.emplace_back("X-Test", "yes");
  request.body = "a=b";
  auto response = http_send(request);
  ASSERT_TRUE(response.has_value()) << response.error().debug();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "echo:a=b");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/path?q=1");
  // The header sent as X-Test is looked up by its lower-case name.
  EXPECT_EQ(seen[0].headers["x-test"], "yes");

  request.method = "GET";
  request.body.clear();
  response = http_send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
}

TEST(IamHttp, RefusesOversizedAnswerAndKeepsQueryOutOfErrors) {
  // The 10000-byte answer is over the 1000-byte cap set below, so the body is refused as a
  // Transport error.
  LoopbackHttpServer server([](const RecordedRequest&) { return Reply{200, std::string(10000, 'x')}; });
  HttpRequest request;
  request.url = server.url() + "/?X-Amz-Signature=topsecret";
  request.max_body_bytes = 1000;
  auto response = http_send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, AwsErrorKind::Transport);
  EXPECT_EQ(response.error().full_description().find("topsecret"), std::string::npos);

  // A port that refuses the connection.
  testing::RefusingLoopbackPort refusing;
  // Failing at connect instead of at the answer is a second error path that must also keep the
  // query out of the text.
  request.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/?X-Amz-Security-Token=topsecret";
  response = http_send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, AwsErrorKind::Transport);
  EXPECT_EQ(response.error().full_description().find("topsecret"), std::string::npos);
}


TEST(IamHttp, HttpsVerifiesAgainstTheSystemTrustStore) {
  NoProxyEnvironment no_proxy;
  TestCa ca;
  // While the scoped variables below are set, ca.pem is the only trusted authority.
  TrustStoreFolder store(ca.certificate_pem());
  auto echo = [](const RecordedRequest& request) { return Reply{200, "secure:" + request.target}; };
  LoopbackHttpServer by_ip(echo, identity(ca, LeafOptions::for_ip("127.0.0.1")));
  LoopbackHttpServer by_name(echo, identity(ca, LeafOptions::for_name("localhost")));
  LoopbackHttpServer wrong_name(echo, identity(ca, LeafOptions::for_name("other.example")));

  HttpRequest request;
  {
    // OpenSSL's default store, pointed at the test CA the way an operator
    // points it at a company authority.
    ScopedEnv file("SSL_CERT_FILE", store.file());
    ScopedEnv dir("SSL_CERT_DIR", store.empty_folder());
    request.url = by_ip.url() + "/a?b=c";
    auto response = http_send(request);
    ASSERT_TRUE(response.has_value()) << response.error().debug();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "secure:/a?b=c");

    request.url = "https://localhost:" + std::to_string(by_name.port()) + "/";
    response = http_send(request);
    ASSERT_TRUE(response.has_value()) << response.error().debug();
    EXPECT_EQ(response->body, "secure:/");

    // Reaching the other.example certificate by IP checks the IP against it, which fails with
    // OpenSSL's "IP address mismatch" reason.
    request.url = "https://127.0.0.1:" + std::to_string(wrong_name.port()) + "/";
    response = http_send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, AwsErrorKind::Transport);
    EXPECT_NE(response.error().text_with_causes().find("certificate verify failed: IP address mismatch"),
              std::string::npos)
        << response.error().text_with_causes();
  }
  // The machine's own store does not hold the test CA: refused, with the
  // verification error, and nothing reached the server.
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  request.url = by_ip.url() + "/?X-Amz-Signature=topsecret";
  auto refused = http_send(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AwsErrorKind::Transport);
  EXPECT_NE(refused.error().text_with_causes().find("certificate verify failed: "), std::string::npos)
      << refused.error().text_with_causes();
  EXPECT_EQ(refused.error().full_description().find("topsecret"), std::string::npos);
  // Only the /a?b=c request from the block above reached by_ip; the refused handshake delivered no
  // request.
  EXPECT_EQ(by_ip.requests().size(), 1u);
}

TEST(IamHttp, FramesAnswersAndBoundsTheWait) {
  NoProxyEnvironment no_proxy;
  // Content-Length, chunked and close-delimited bodies all arrive whole; a
  // chunked body past the cap and a cut one are refused.
  struct Case {
    std::string answer;
    std::optional<std::string> body;
  };
  // 70000 bytes takes several reads and is larger than the 64 KiB head limit, which must not apply
  // to the body.
  const std::string big(70000, 'y');
  // The refused cases are a 0x800 = 2048-byte chunk against a 1024 cap, a Content-Length of 10
  // with five bytes before the close, a non-hex chunk size, and a status line that is not
  // HTTP/1.x.
  const std::vector<Case> cases{
      {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big, big},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       "hello world"},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'z') + "\r\n0\r\n\r\n",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", std::nullopt},
      {"SMTP ready\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    LoopbackHttpServer server([&](const RecordedRequest&) {
      Reply reply;
      reply.raw = c.answer;
      return reply;
    });
    HttpRequest request;
    request.url = server.url();
    request.max_body_bytes = 1 << 17;
    // Failing cases run with a 1024-byte cap, so the 2048-byte chunk is over it; passing ones
    // allow 131072 bytes.
    if (!c.body) request.max_body_bytes = 1024;
    auto response = http_send(request);
    ASSERT_EQ(response.has_value(), c.body.has_value());
    if (c.body) EXPECT_EQ(response->body, *c.body);
    // Even the refused answers followed a request that reached the server with target "/".
    EXPECT_EQ(server.requests().at(0).target, "/");
  }

  HttpRequest request;
  kelvane_common::Result<HttpResponse, AwsError> response = HttpResponse{};

  // A peer that accepts and never answers: the total time-out ends the wait.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // getsockname returns the port the kernel chose.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // Only the total time-out is shortened; the connect succeeds at once, so it is the wait for the
  // answer that times out.
  request.total_timeout = std::chrono::milliseconds(200);
  response = http_send(request);
  ::close(listener);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, AwsErrorKind::Transport);
  EXPECT_NE(response.error().text_with_causes().find("timed out after 200 ms"), std::string::npos)
      << response.error().text_with_causes();
}

TEST(IamHttp, ProxiesFromTheEnvironment) {
  NoProxyEnvironment clean;
  LoopbackHttpServer proxy([](const RecordedRequest& request) {
    return request.method == "CONNECT" ? Reply{403, "no"} : Reply{200, "via proxy"};
  });
  const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
  // Credentials in the proxy URL are percent-decoded before use, so pa%3Ass becomes pa:ss.
  ScopedEnv http_proxy("http_proxy", "http://user:pa%3Ass@" + proxy_address);
  // HTTPS_PROXY, without a scheme or credentials, points at the same server.
  ScopedEnv https_proxy("HTTPS_PROXY", proxy_address);

  // Plain HTTP: the whole URL goes to the proxy, with its credentials.
  HttpRequest request;
  request.url = "http://sts.example.test/path?q=1";
  auto response = http_send(request);
  ASSERT_TRUE(response.has_value()) << response.error().debug();
  EXPECT_EQ(response->body, "via proxy");
  // HTTPS: a tunnel is asked for; the proxy's refusal is the error.
  request.url = "https://sts.example.test/?X-Amz-Signature=topsecret";
  response = http_send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().text_with_causes().find("the proxy refused the tunnel with HTTP status 403"),
            std::string::npos)
      << response.error().text_with_causes();
  EXPECT_EQ(response.error().full_description().find("topsecret"), std::string::npos);
  // Loopback targets never go through a proxy.
  LoopbackHttpServer direct([](const RecordedRequest&) { return Reply{200, "direct"}; });
  request.url = direct.url();
  response = http_send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "direct");

  auto seen = proxy.requests();
  // Two requests reached the proxy, the absolute-form GET and the CONNECT; the loopback request
  // did not.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "http://sts.example.test/path?q=1");
  EXPECT_EQ(seen[0].headers["host"], "sts.example.test");
  EXPECT_EQ(seen[0].headers["proxy-authorization"], "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
  EXPECT_EQ(seen[1].method, "CONNECT");
  // The tunnel names port 443 because the https URL gives no port.
  EXPECT_EQ(seen[1].target, "sts.example.test:443");
  // HTTPS_PROXY carries no credentials, so the CONNECT has no Proxy-Authorization even though
  // http_proxy has some.
  EXPECT_EQ(seen[1].headers.count("proxy-authorization"), 0u);
}

TEST(IamHttp, RefusesLineBreaksInRequestsAndUnsupportedProxies) {
  NoProxyEnvironment clean;
  HttpRequest request;
  // The kind is InvalidConfiguration, not Transport: the request is refused for its content.
  request.url = "http://127.0.0.1:9/";
  request.headers.emplace_back("X-Token", "a\r\nInjected: yes");
  EXPECT_EQ(http_send(request).error().kind, AwsErrorKind::InvalidConfiguration);
  request.headers.clear();
  request.url = "http://127.0.0.1:9/path HTTP/1.1\r\nInjected: yes";
  EXPECT_EQ(http_send(request).error().kind, AwsErrorKind::InvalidConfiguration);
  // A socks5 proxy is not an HTTP proxy and is refused as configuration; its userinfo must not
  // appear in the error.
  ScopedEnv socks("ALL_PROXY", "socks5://secret@127.0.0.1:1080");
  request.url = "http://sts.example.test/";
  auto refused = http_send(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AwsErrorKind::InvalidConfiguration);
  EXPECT_EQ(refused.error().full_description().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tamsel_client::auth::iam
