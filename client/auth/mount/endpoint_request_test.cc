/*
 * Checks that the exact wire bytes of EndpointRequest::encode come out as expected: key order,
 * compact form, escaping, left-out optionals and the nested operation report. It also checks that
 * invalid UTF-8 becomes an error and that the debug text never shows the token.
 */
#include "client/auth/mount/endpoint_request.h"

#include <gtest/gtest.h>

namespace tamsel_client::auth::mount {
namespace {

// Every optional member is set, so all keys except Operation appear in order.
TEST(EndpointRequest, CompactJsonWithKeysInOrder) {
  EndpointRequest request;
  request.file_system_id = "acct/disk";
  request.authentication_strategy = STRATEGY_AWS_STS;
  // The token ends in a double quote, which must come out escaped as \" inside the JSON string.
  request.authentication_token = "https://sts.us-east-1.amazonaws.com/?Action=GetCallerIdentity&X-Amz-Signature=ab\"c";
  request.region = "us-east-1";
  request.enable_leaderless_reads = true;
  // An engaged optional holding false is still written, unlike an absent one.
  request.is_first_mount = false;
  request.branch = "main";
  request.traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  EXPECT_EQ(request.encode().value(),
            R"({"FileSystemId":"acct/disk","AuthenticationStrategy":"awssts",)"
            R"("AuthenticationToken":"https://sts.us-east-1.amazonaws.com/?Action=GetCallerIdentity&X-Amz-Signature=ab\"c",)"
            R"("Region":"us-east-1","EnableLeaderlessReads":true,"IsFirstMount":false,"Branch":"main",)"
            R"("Traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"})");
}

// With only the required strings set, the output is those three keys plus EnableLeaderlessReads at
// its default of false.
TEST(EndpointRequest, AbsentOptionalsAreLeftOut) {
  EndpointRequest request;
  request.file_system_id = "dsk-00000000000000ff";
  request.authentication_strategy = STRATEGY_TOKEN;
  request.authentication_token = "secret-token";
  EXPECT_EQ(request.encode().value(),
            R"({"FileSystemId":"dsk-00000000000000ff","AuthenticationStrategy":"token",)"
            R"("AuthenticationToken":"secret-token","EnableLeaderlessReads":false})");
}

TEST(EndpointRequest, OperationWithAndWithoutReport) {
  EndpointRequest request;
  request.file_system_id = "a/b";
  request.authentication_strategy = STRATEGY_TOKEN;
  request.authentication_token = "t";
  // An Operation with no report is written as {}.
  request.operation = Operation{};
  EXPECT_EQ(request.encode().value(),
            R"({"FileSystemId":"a/b","AuthenticationStrategy":"token","AuthenticationToken":"t","Operation":{},)"
            R"("EnableLeaderlessReads":false})");
  request.operation->server_unreachable_report =
      ServerUnreachableReport{"timed out", "2030-01-01T00:00:00Z", 18446744073709551615u, "10.0.0.5"};
  EXPECT_EQ(request.encode().value(),
            R"({"FileSystemId":"a/b","AuthenticationStrategy":"token","AuthenticationToken":"t","Operation":)"
            R"({"ServerUnreachableReport":{"ErrorDetails":"timed out","Timestamp":"2030-01-01T00:00:00Z",)"
            R"("FailureDurationSeconds":18446744073709551615,"AffectedServerIp":"10.0.0.5"}},)"
            R"("EnableLeaderlessReads":false})");
}

TEST(EndpointRequest, InvalidUtf8IsAnEncodingErrorAndTheTokenNeverShows) {
  EndpointRequest request;
  // \xff cannot start a UTF-8 sequence, so encoding must fail.
  request.file_system_id = "a/\xff";
  request.authentication_strategy = STRATEGY_TOKEN;
  request.authentication_token = "very-secret-token";
  auto encoded = request.encode();
  ASSERT_FALSE(encoded.has_value());
  EXPECT_NE(encoded.error().find("UTF-8"), std::string::npos) << encoded.error();
  EXPECT_EQ(request.debug_text().find("very-secret-token"), std::string::npos);
  // "very-secret-token" is 17 bytes, so the debug text must show its length and not its content.
  EXPECT_NE(request.debug_text().find("<redacted 17 bytes>"), std::string::npos);
}

}  // namespace
}  // namespace tamsel_client::auth::mount
