/*
 * Checks that slices of a SharedBytes point into the same storage and enforce their range rules,
 * and that the static zero block is 1 MiB of zero bytes.
 */
#include "common/bytes/shared_bytes.h"

#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvane_common::bytes {
namespace {

TEST(SharedBytes, SlicesShareTheBytes) {
  std::vector<std::byte> source(10);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::byte(i);
  const SharedBytes whole = SharedBytes::from_vector(source);
  const SharedBytes slice = whole.clone_range(2, 6);
  EXPECT_EQ(slice.len(), 4u);
  // The whole string's pointer plus 2 shows that the slice shares the vector's bytes and does not
  // copy them.
  EXPECT_EQ(slice.as_span().data(), whole.as_span().data() + 2);
  EXPECT_EQ(slice.as_span()[0], std::byte{2});
  EXPECT_EQ(slice.get_range(), sparse::Range(0, 4));
  EXPECT_TRUE(whole.clone_range(4, 4).empty());
  // Start 5 greater than end 4, and end 11 past length 10, both throw BrokenInvariant.
  EXPECT_THROW((void)whole.clone_range(5, 4), error::BrokenInvariant);
  EXPECT_THROW((void)whole.clone_range(0, 11), error::BrokenInvariant);
  EXPECT_EQ(slice.debug_text(), "SharedBytes(len=4)");
}

TEST(SharedBytes, ZeroBlockIsOneMebibyteOfZeros) {
  EXPECT_EQ(ZERO_SLICE.size(), 1048576u);
  EXPECT_EQ(ZERO_BYTES.len(), 1048576u);
  EXPECT_EQ(ZERO_BYTES.as_span().data(), ZERO_SLICE.data());
  // The block reads as zeros because it is static storage that is never written.
  EXPECT_TRUE(std::all_of(ZERO_SLICE.begin(), ZERO_SLICE.end(), [](std::byte b) { return b == std::byte{0}; }));
}

}  // namespace
}  // namespace kelvane_common::bytes
