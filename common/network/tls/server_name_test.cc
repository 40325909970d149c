/*
 * Runs ServerName::parse over a table of texts, checking which are accepted and whether an
 * accepted one is an IP address, then checks that a trailing dot is dropped and that an address
 * converts back to the same text.
 */
#include "common/network/tls/server_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane_common::network::tls {
namespace {

TEST(ServerName, ParsesNamesAndAddresses) {
  struct Case {
    std::string text;
    bool valid;
    bool ip;
  };
  // The longest label allowed, so appending one more 'a' gives a 64-character label that must be
  // refused.
  const std::string label63(63, 'a');
  const Case cases[] = {
      {"server.example.com", true, false},
      {"server.example.com.", true, false},
      {"localhost", true, false},
      {"a-b_c.example", true, false},
      {label63 + ".example", true, false},
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"2001:db8::17", true, true},
      {"", false, false},
      {".", false, false},
      {"example..com", false, false},
      {".example.com", false, false},
      {"-bad.example", false, false},
      {"bad-.example", false, false},
      {"*.example.com", false, false},
      {"host name", false, false},
      {"host:8100", false, false},
      {"[", false, false},
      {"[::1]", false, false},
      {"fe80::1%eth0", false, false},
      {"1.2.3", false, false},
      {"256.1.1.1", false, false},
      {label63 + "a.example", false, false},
      {std::string(254, 'a'), false, false},
  };
  for (const auto& c : cases) {
    auto parsed = ServerName::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    // Refused texts carry no value, so their `ip` flag is never looked at.
    if (parsed) {
      EXPECT_EQ(parsed->is_ip_address(), c.ip) << c.text;
    }
  }
  // Dereferences without a check, relying on the table above accepting this text.
  EXPECT_EQ(ServerName::parse("server.example.com.")->dns_name(), "server.example.com");
  EXPECT_EQ(ServerName::parse("127.0.0.1")->ip_address().to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace kelvane_common::network::tls
