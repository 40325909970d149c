#include "client/auth/iam/http.h"

#include <gtest/gtest.h>

#include "client/auth/iam/testing/loopback_http_server.h"

namespace tamsel_client::auth::iam {
namespace {

using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::Reply;

TEST(IamHttp, ParseUrl) {
  struct Case {
    std::string text;
    bool ok;
    std::string origin;
    std::string path;
    std::string query;
  };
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
  EXPECT_TRUE(is_loopback_host("127.3.4.5"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_FALSE(is_loopback_host("128.0.0.1"));
  EXPECT_FALSE(is_loopback_host("localhost.evil.example"));
}

TEST(IamHttp, SendsRequestAndReturnsAnyStatus) {
  LoopbackHttpServer server([](const RecordedRequest& request) {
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
  EXPECT_EQ(seen[0].headers["x-test"], "yes");

  request.method = "GET";
  request.body.clear();
  response = http_send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
}

TEST(IamHttp, RefusesOversizedAnswerAndKeepsQueryOutOfErrors) {
  LoopbackHttpServer server([](const RecordedRequest&) { return Reply{200, std::string(10000, 'x')}; });
  HttpRequest request;
  request.url = server.url() + "/?X-Amz-Signature=topsecret";
  request.max_body_bytes = 1000;
  auto response = http_send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, AwsErrorKind::Transport);
  EXPECT_EQ(response.error().full_description().find("topsecret"), std::string::npos);

  // Nothing listens on the port of a closed server.
  std::string closed_url;
  {
    LoopbackHttpServer gone([](const RecordedRequest&) { return Reply{}; });
    closed_url = gone.url() + "/?X-Amz-Security-Token=topsecret";
  }
  request.url = closed_url;
  response = http_send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, AwsErrorKind::Transport);
  EXPECT_EQ(response.error().full_description().find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace tamsel_client::auth::iam
