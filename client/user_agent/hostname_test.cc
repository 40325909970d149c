/*
 * Checks get_hostname against gethostname(2), and checks the byte handling of
 * hostname_from_node_name.
 */
#include "client/user_agent/hostname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

namespace tamsel_client::user_agent {
namespace {

TEST(Hostname, MatchesTheSystemsNodeName) {
  std::array<char, 256> buffer{};
  // Passing size minus one keeps the zeroed last byte, so the buffer stays NUL-terminated even
  // when the name is cut.
  ASSERT_EQ(::gethostname(buffer.data(), buffer.size() - 1), 0);
  EXPECT_EQ(get_hostname(), std::string(buffer.data()));
}

TEST(Hostname, InvalidBytesBecomeReplacementCharactersWithoutTrimming) {
  EXPECT_EQ(detail::hostname_from_node_name(std::string_view("ho\xffst\0junk", 10)), "ho\xef\xbf\xbdst");
  EXPECT_EQ(detail::hostname_from_node_name(" Host "), " Host ");
}

}  // namespace
}  // namespace tamsel_client::user_agent
