/*
 * Checks the nonces' debug texts, their order and JournalNonce's round trip through its wire
 * message.
 */
#include "client/vfs/nonce.h"

#include <gtest/gtest.h>

#include <limits>

namespace tamsel_client::vfs {
namespace {

TEST(Nonce, DebugTextsAndOrder) {
  EXPECT_EQ(RequestNonce{42}.debug_text(), "RequestNonce(42)");
  // The largest 64-bit value must print in full, with no sign or truncation.
  EXPECT_EQ(fmt::format("{}", JournalNonce{3, 18446744073709551615u}),
            "JournalNonce { epoch: 3, nonce: 18446744073709551615 }");
  EXPECT_LT(RequestNonce{1}, RequestNonce{2});
  // The defaulted comparison orders by epoch first, so (1, 9) sorts before (2, 0) despite its
  // larger nonce.
  EXPECT_LT((JournalNonce{1, 9}), (JournalNonce{2, 0}));
}

TEST(Nonce, JournalNonceWireForm) {
  // The largest epoch checks that the wire message keeps all 64 bits in both directions.
  JournalNonce n{std::numeric_limits<std::uint64_t>::max(), 7};
  auto wire = n.to_wire();
  EXPECT_EQ(wire.epoch(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(wire.nonce(), 7u);
  EXPECT_EQ(JournalNonce::from_wire(wire), n);
}

}  // namespace
}  // namespace tamsel_client::vfs
