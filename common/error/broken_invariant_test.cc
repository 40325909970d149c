#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane_common::error {
namespace {

// A passing check evaluates its condition once and builds no message; a
// failing one throws the message, with its arguments evaluated once.
TEST(Ensure, FormatsTheMessageOnlyWhenTheCheckFails) {
  int conditions = 0;
  int texts = 0;
  auto check = [&](bool result) {
    ++conditions;
    return result;
  };
  auto text = [&] { return "inode " + std::to_string(++texts); };

  KELVANE_ENSURE(check(true), "never {}", text());
  EXPECT_EQ(conditions, 1);
  EXPECT_EQ(texts, 0);

  try {
    KELVANE_ENSURE(check(false), "broken at {} ({})", text(), 7);
    FAIL() << "a failed check must throw";
  } catch (const BrokenInvariant& broken) {
    EXPECT_STREQ(broken.what(), "broken at inode 1 (7)");
  }
  EXPECT_EQ(conditions, 2);
  EXPECT_EQ(texts, 1);
  EXPECT_EQ(live_broken_invariants_on_this_thread(), 0);
}

}  // namespace
}  // namespace kelvane_common::error
