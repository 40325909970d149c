/*
 * Checks the default provider against OpenSSL's own default TLS 1.3 list, and checks
 * move_suite_to_front on a duplicate id, a list without the id and an empty list.
 */
#include "common/network/tls/provider.h"

#include <gtest/gtest.h>

namespace kelvane_common::network::tls {
namespace {

TEST(CryptoProvider, DefaultProviderOffersAes128GcmFirstAndKeepsTheRestInOrder) {
  auto defaults = default_tls13_cipher_suites();
  ASSERT_FALSE(defaults.empty());
  auto provider = generate_default_provider();
  // Equal sizes show the reordering added and dropped nothing.
  ASSERT_EQ(provider->tls13_cipher_suites.size(), defaults.size());
  EXPECT_EQ(provider->tls13_cipher_suites.front(), (CipherSuite{0x1301, "TLS_AES_128_GCM_SHA256"}));

  // The expected tail is the defaults minus 0x1301 in their original order, so any reordering of
  // the other suites fails.
  std::vector<CipherSuite> rest;
  for (const auto& suite : defaults) {
    if (suite.id != TLS_AES_128_GCM_SHA256) rest.push_back(suite);
  }
  EXPECT_EQ(std::vector<CipherSuite>(provider->tls13_cipher_suites.begin() + 1, provider->tls13_cipher_suites.end()),
            rest);
  // rfind from position 0 is a prefix test on the joined string.
  EXPECT_EQ(provider->tls13_cipher_suite_list().rfind("TLS_AES_128_GCM_SHA256:", 0), 0u);
}

TEST(CryptoProvider, MoveToFrontTakesTheFirstMatchAndLeavesAListWithoutIt) {
  const CipherSuite a{0x1302, "A"}, b{0x1301, "B"}, c{0x1303, "C"}, b2{0x1301, "B2"};
  std::vector<CipherSuite> suites{a, b, c, b2};
  move_suite_to_front(suites, 0x1301);
  // Only b, the first 0x1301, moves; b2 keeps its place after c.
  EXPECT_EQ(suites, (std::vector<CipherSuite>{b, a, c, b2}));

  std::vector<CipherSuite> without{a, c};
  move_suite_to_front(without, 0x1301);
  EXPECT_EQ(without, (std::vector<CipherSuite>{a, c}));

  std::vector<CipherSuite> empty;
  move_suite_to_front(empty, 0x1301);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace kelvane_common::network::tls
