#include "client/vfs/nonce.h"

#include <gtest/gtest.h>

namespace tamsel_client::vfs {
namespace {

TEST(Nonce, DebugTextsAndOrder) {
  EXPECT_EQ(RequestNonce{42}.debug_text(), "RequestNonce(42)");
  EXPECT_EQ(fmt::format("{}", JournalNonce{3, 18446744073709551615u}),
            "JournalNonce { epoch: 3, nonce: 18446744073709551615 }");
  EXPECT_LT(RequestNonce{1}, RequestNonce{2});
  EXPECT_LT((JournalNonce{1, 9}), (JournalNonce{2, 0}));
}

}  // namespace
}  // namespace tamsel_client::vfs
