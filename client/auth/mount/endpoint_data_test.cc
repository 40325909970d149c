/*
 * Tests decode_endpoint_data, deserialize_maybe_datetime and quoted_server_text. Most cases build
 * a full object reply with grant(), splice one key into it, then compare the decoded fields or the
 * exact error text. Expected columns count the bytes of grant's fixed text, so changing its
 * literals shifts the positions asserted in ErrorTextsWithPositions and elsewhere.
 */
#include "client/auth/mount/endpoint_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsel_client::auth::mount {
namespace {

// A grant with every required key; `extra` is spliced in before the last key.
std::string grant(const std::string& extra = "", const std::string& expiry = "2030-01-01T00:00:00Z") {
  // extra must end with a comma, since Signature follows it. With the default expiry 174 bytes
  // stand before extra, so a spliced key starts at column 175; a longer expiry shifts it.
  return R"({"Ok":true,"Username":"u","FileSystemId":"dsk-00000000000000ff","Endpoint":"10.0.0.5",)"
         R"("EndpointPort":"9000","EndpointServerName":"cp.example","Expiry":")" +
         expiry + R"(",)" + extra + R"("Signature":"sig"})";
}

// Covers unknown keys at both levels, a nested value under Extra and a Weight key inside a read
// endpoint, both read endpoint forms in one list, a null Error, an absent ErrorCode reading 0, a
// nanosecond expiry and a trailing line feed.
TEST(EndpointData, DecodesAGrant) {
  auto data = decode_endpoint_data(
      grant(R"("ReadEndpoints":[{"Endpoint":"10.0.0.7","EndpointPort":"9001","EndpointServerName":"r1","Weight":3},)"
            R"(["10.0.0.8","9002","r2"]],"Extra":{"a":[1,{"b":null}]},"Error":null,)",
            "2030-01-01T00:00:00.123456789Z") +
      "\n");
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_TRUE(data->ok);
  EXPECT_FALSE(data->error.has_value());
  EXPECT_EQ(data->error_code, 0u);
  EXPECT_EQ(data->file_system_id, "dsk-00000000000000ff");
  EXPECT_EQ(data->endpoint, "10.0.0.5");
  EXPECT_EQ(data->endpoint_port, "9000");
  EXPECT_EQ(data->endpoint_server_name, "cp.example");
  EXPECT_EQ(data->signature, "sig");
  // 1893456000 is what ExpiryForms asserts for 2030-01-01T00:00:00Z.
  EXPECT_EQ(data->expiry, UtcDateTime(1893456000, 123456789));
  ASSERT_TRUE(data->read_endpoints.has_value());
  EXPECT_EQ(*data->read_endpoints, (std::vector<EndpointInfo>{{"10.0.0.7", "9001", "r1"}, {"10.0.0.8", "9002", "r2"}}));
  // The signature followed by a closing quote would appear only if debug_text quoted it.
  EXPECT_EQ(data->debug_text().find("sig\""), std::string::npos);
}

// Null and an absent key both leave read_endpoints unset; only [] gives a present, empty list.
TEST(EndpointData, ReadEndpointsNullMissingOrEmpty) {
  EXPECT_FALSE(decode_endpoint_data(grant(R"("ReadEndpoints":null,)")).value().read_endpoints.has_value());
  EXPECT_FALSE(decode_endpoint_data(grant()).value().read_endpoints.has_value());
  auto empty = decode_endpoint_data(grant(R"("ReadEndpoints":[],)")).value().read_endpoints;
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Array form: eleven values in key order, with empty required strings accepted, an empty Expiry
// read as the epoch and a null list.
TEST(EndpointData, ArrayFormAndRefusal) {
  auto data = decode_endpoint_data(
      R"( [false,"busy",1000,"u","","","","","","",null] )");
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_FALSE(data->ok);
  EXPECT_EQ(data->error, "busy");
  EXPECT_EQ(data->error_code, 1000u);
  EXPECT_EQ(data->expiry, UtcDateTime());
  // The top of the u32 range is accepted; one more fails in ErrorTextsWithPositions.
  auto max = decode_endpoint_data(grant(R"("ErrorCode":4294967295,)"));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->error_code, 4294967295u);
}

// Each case runs directly and inside a full reply, whose failure must start with the same reason
// followed by its position. 2030 is not a leap year, so February 29 is out of range; "-00:00" has
// offset zero and passes.
TEST(EndpointData, ExpiryForms) {
  struct Case {
    std::string expiry;
    std::optional<UtcDateTime> value;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"2030-01-01T00:00:00Z", UtcDateTime(1893456000, 0), ""},
           {"2030-01-01T00:00:00+00:00", UtcDateTime(1893456000, 0), ""},
           {"2030-01-01T00:00:00-00:00", UtcDateTime(1893456000, 0), ""},
           {"2030-01-01t00:00:00.5z", UtcDateTime(1893456000, 500'000'000), ""},
           {"", UtcDateTime(0, 0), ""},
           {"2030-01-01T01:00:00+01:00", std::nullopt, "Datetime must be in UTC"},
           {"tomorrow", std::nullopt, "Could not parse datetime: input contains invalid characters"},
           {"2030-01-01", std::nullopt, "Could not parse datetime: premature end of input"},
           {"2030-13-01T00:00:00Z", std::nullopt, "Could not parse datetime: input is out of range"},
           {"2030-02-29T00:00:00Z", std::nullopt, "Could not parse datetime: input is out of range"},
           {"2030-01-01T00:00:00Zjunk", std::nullopt, "Could not parse datetime: trailing input"},
       }) {
    auto direct = deserialize_maybe_datetime(c.expiry);
    auto data = decode_endpoint_data(grant("", c.expiry));
    if (c.value) {
      ASSERT_TRUE(direct.has_value()) << c.expiry << ": " << direct.error();
      EXPECT_EQ(*direct, *c.value) << c.expiry;
      ASSERT_TRUE(data.has_value()) << data.error();
      EXPECT_EQ(data->expiry, *c.value);
    } else {
      ASSERT_FALSE(direct.has_value()) << c.expiry;
      EXPECT_EQ(direct.error(), c.error);
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error().rfind(c.error + " at line 1 column ", 0), 0u) << data.error();
    }
  }
}

TEST(EndpointData, ErrorTextsWithPositions) {
  struct Case {
    std::string input;
    std::string error;
  };
  // With 174 bytes before the splice, "ErrorCode" fills columns 175 to 185, the colon 186 and "-1"
  // 187 to 188; the comma at 189 ends the number, so the error reads column 188. Ten digits end at
  // 196, and "1.5" at 189.
  for (const Case& c : std::vector<Case>{
           {R"({"Ok":"yes"})", "invalid type: string of 3 bytes, expected a boolean at line 1 column 11"},
           {R"({"Ok":true,"Ok":true})", "duplicate field `Ok` at line 1 column 15"},
           {"{\n\"Ok\":true}", "missing field `Username` at line 2 column 10"},
           {grant(R"("ErrorCode":-1,)"), "invalid value: integer `-1`, expected u32 at line 1 column 188"},
           {grant(R"("ErrorCode":4294967296,)"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 196"},
           {grant(R"("ErrorCode":1.5,)"), "invalid type: floating point `1.5`, expected u32 at line 1 column 189"},
           {R"({"Ok":true,"EndpointPort":9000})", "invalid type: integer `9000`, expected a string at line 1 column 30"},
           {grant(R"("ReadEndpoints":[{"Endpoint":"a","EndpointPort":1,"EndpointServerName":"n"}],)"),
            "invalid type: integer `1`, expected a string at line 1 column 223"},
           {grant(R"("ReadEndpoints":[["a","1"]],)"),
            "invalid length 2, expected struct EndpointInfo with 3 elements at line 1 column 200"},
           {grant(R"("ReadEndpoints":[["a","1","n","x"]],)"), "trailing characters at line 1 column 207"},
           {grant(R"("ReadEndpoints":[{"Endpoint":"a","EndpointPort":"1"}],)"),
            "missing field `EndpointServerName` at line 1 column 226"},
           {grant(R"("ReadEndpoints":{},)"), "invalid type: map, expected a sequence at line 1 column 191"},
           {grant(R"("ReadEndpoints":["x"],)"),
            "invalid type: string of 1 bytes, expected struct EndpointInfo at line 1 column 194"},
           {R"("hello")", "invalid type: string of 5 bytes, expected struct EndpointData at line 1 column 7"},
           {"[true]", "invalid length 1, expected struct EndpointData with 11 elements at line 1 column 6"},
           {R"([true,null,0,"","","","","","","",null,1])", "trailing characters at line 1 column 40"},
           {R"({"Ok":true,"Error":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
       }) {
    auto data = decode_endpoint_data(c.input);
    ASSERT_FALSE(data.has_value()) << c.input;
    EXPECT_EQ(data.error(), c.error) << c.input;
  }
}

// Empty or whitespace-only input fails in the reader itself, and a token after a complete reply
// fails because parsing is strict. A raw control byte inside a string is a syntax error whose
// message must carry a position but not the string.
TEST(EndpointData, SyntaxErrorsAndEmptyInput) {
  for (const std::string& input : {std::string(""), std::string("   \n"), std::string("\n")}) {
    auto data = decode_endpoint_data(input);
    ASSERT_FALSE(data.has_value());
    EXPECT_NE(data.error().find("unexpected end of input"), std::string::npos) << data.error();
  }
  auto trailing = decode_endpoint_data(grant() + " x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().find("expected end of input"), std::string::npos) << trailing.error();
  // The reader's own description leaves out the text it was reading.
  auto bad_string = decode_endpoint_data("{\"Ok\":true,\"Signature\":\"secret\x01\"}");
  ASSERT_FALSE(bad_string.has_value());
  EXPECT_EQ(bad_string.error().find("secret"), std::string::npos) << bad_string.error();
  EXPECT_NE(bad_string.error().find(" at line 1 column "), std::string::npos) << bad_string.error();
}

// A reader that stops at a NUL would take "10.0.0.5\0..." for 10.0.0.5.
TEST(EndpointData, RefusesTextsWithANulByte) {
  const std::string nul = "\\u0000";
  const std::string refused = "invalid value: string with a NUL byte, expected a string without NUL at line 1 column ";
  // Covers required strings in object form and both read endpoint forms, the signature included.
  for (const std::string& input : {
           R"({"Ok":true,"Endpoint":"10.0.0.5)" + nul + R"(evil"})",
           R"({"Ok":true,"EndpointServerName":"cp.example)" + nul + R"("})",
           R"({"Ok":true,"FileSystemId":"dsk-00000000000000ff)" + nul + R"("})",
           R"({"Ok":true,"Signature":")" + nul + R"("})",
           grant(R"("ReadEndpoints":[["10.0.0.7)" + nul + R"(x","9001","r1"]],)"),
           grant(R"("ReadEndpoints":[{"Endpoint":"10.0.0.7","EndpointPort":"9001)" + nul + R"(","EndpointServerName":"r"}],)"),
       }) {
    auto data = decode_endpoint_data(input);
    ASSERT_FALSE(data.has_value()) << input;
    EXPECT_EQ(data.error().rfind(refused, 0), 0u) << data.error();
  }
  // The explanation of a refusal is shown, never parsed: kept whole.
  auto refusal = decode_endpoint_data(grant(R"("Error":"a)" + nul + R"(b",)"));
  // Error keeps the NUL: its three bytes come back whole.
  ASSERT_TRUE(refusal.has_value()) << refusal.error();
  EXPECT_EQ(*refusal->error, std::string("a\0b", 3));
}

// Quoting escapes NUL and line feed; the cut counts raw bytes and "..." follows the closing quote.
// In the last case "\xc3\xa9" is one two-byte character at bytes 2 and 3, so a cut at 3 falls back
// to 2.
TEST(EndpointData, QuotedServerTextIsBounded) {
  EXPECT_EQ(quoted_server_text("10.0.0.5", 64), "\"10.0.0.5\"");
  EXPECT_EQ(quoted_server_text(std::string("a\0b\n", 4), 64), "\"a\\0b\\n\"");
  EXPECT_EQ(quoted_server_text(std::string(100, 'x'), 8), "\"xxxxxxxx\"...");
  // Never cut inside a character.
  EXPECT_EQ(quoted_server_text("ab\xc3\xa9" "cd", 3), "\"ab\"...");
}

// The 200 nested arrays sit under the unknown key X and are skipped, yet still exceed the depth
// limit of 128. The 10000-byte string in Ok shows only as its length, keeping the error under 200
// bytes.
TEST(EndpointData, DepthAndLongTextsStayBounded) {
  std::string deep = R"({"Ok":true,"X":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto data = decode_endpoint_data(deep);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << data.error();
  auto long_text = decode_endpoint_data(R"({"Ok":")" + std::string(10000, 'a') + R"("})");
  ASSERT_FALSE(long_text.has_value());
  EXPECT_LT(long_text.error().size(), 200u);
}

}  // namespace
}  // namespace tamsel_client::auth::mount
