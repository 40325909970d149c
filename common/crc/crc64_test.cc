/*
 * Tests both CRC-64 routines through one table of function pointers, so that each check runs on
 * the ISA-L routine and on the table routine alike. The checks cover known values, empty data with
 * several seeds, chaining at every split point, and agreement on random data of many lengths at
 * two alignments.
 */
#include "common/crc/crc64.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kelvane_common::crc {
namespace {

using Crc = std::uint64_t (*)(std::uint64_t, std::span<const std::uint8_t>);

struct Routine {
  const char* name;
  Crc crc;
};
// Lambdas without captures convert to the plain pointer `Crc`, which also picks the span overload
// out of the two.
const Routine ROUTINES[] = {
    {"isa-l", [](std::uint64_t init, std::span<const std::uint8_t> d) { return crc64_ecma_refl_with_init(init, d); }},
    {"table", [](std::uint64_t init, std::span<const std::uint8_t> d) { return crc64_ecma_refl_table(init, d); }},
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc64, KnownValuesAndEmptyData) {
  for (const auto& r : ROUTINES) {
    EXPECT_EQ(r.crc(0, bytes("123456789")), 0x995DC9BBDF1939FAull) << r.name;
    EXPECT_EQ(r.crc(0, bytes("a")), 0x330284772E652B05ull) << r.name;
    // Empty data must return any seed unchanged, including all ones and a real checksum.
    for (std::uint64_t init : {0ull, 1ull, 0x995DC9BBDF1939FAull, ~0ull}) {
      EXPECT_EQ(r.crc(init, {}), init) << r.name;
    }
  }
  // The string_view overload must give the same value over the same bytes.
  EXPECT_EQ(crc64_ecma_refl_with_init(0, std::string_view("123456789")), 0x995DC9BBDF1939FAull);
}

TEST(Crc64, ChainingEqualsWholeAtEverySplit) {
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::span<const std::uint8_t> all(data);
  for (const auto& r : ROUTINES) {
    const std::uint64_t whole = r.crc(0, all);
    // The split runs from 0 to the full length, so both an empty first piece and an empty second
    // piece get chained.
    for (std::size_t split = 0; split <= data.size(); ++split) {
      const std::uint64_t first = r.crc(0, all.first(split));
      ASSERT_EQ(r.crc(first, all.subspan(split)), whole) << r.name << " split " << split;
    }
    // Three pieces, mixing the routines.
    const std::uint64_t a = crc64_ecma_refl_table(0, all.first(17));
    // 17 + 200 = 217, so the third piece starts where the second ends, and the three pieces cover
    // all 300 bytes.
    const std::uint64_t b = crc64_ecma_refl_with_init(a, all.subspan(17, 200));
    EXPECT_EQ(crc64_ecma_refl_table(b, all.subspan(217)), whole);
  }
}

TEST(Crc64, IsalEqualsTableOnRandomData) {
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> data(1 << 20);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // After every length up to 300, this adds lengths just below, at and above a few powers of two,
  // and the full 1 << 20 buffer.
  for (std::size_t n : {511, 512, 513, 4095, 4096, 4097, 32767, 32768, 32769, 65536 + 3, 1 << 20}) lengths.push_back(n);
  for (std::size_t len : lengths) {
    // An unaligned start as well as an aligned one.
    for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
      // The full-buffer length at offset 3 would run past the end of the buffer, so that one case
      // is skipped.
      if (offset + len > data.size()) continue;
      std::span<const std::uint8_t> piece(data.data() + offset, len);
      // A fresh random seed for each case, so agreement is checked for seeds other than zero.
      const std::uint64_t init = rng();
      ASSERT_EQ(crc64_ecma_refl_with_init(init, piece), crc64_ecma_refl_table(init, piece))
          << "length " << len << " offset " << offset;
    }
  }
}

}  // namespace
}  // namespace kelvane_common::crc
