/*
 * Computes the reflected ECMA-182 CRC-64 two ways: through the ISA-L routine, and through a
 * byte-at-a-time table built at compile time. The string_view overloads only view the characters
 * as bytes and forward to the span overloads.
 */
#include "common/crc/crc64.h"

#include <isa-l/crc64.h>

#include <array>

namespace kelvane_common::crc {
namespace {

// ECMA-182, bit-reversed.
constexpr std::uint64_t POLY_REFLECTED = 0xC96C5795D7870F42ull;

// Each entry is the register after its index byte is shifted through eight rounds of the reflected
// polynomial, low bit first; entry 0 stays 0.
constexpr std::array<std::uint64_t, 256> make_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ POLY_REFLECTED : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> TABLE = make_table();

std::span<const std::uint8_t> as_bytes(std::string_view data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

}  // namespace

std::uint64_t crc64_ecma_refl_with_init(std::uint64_t init, std::span<const std::uint8_t> data) {
  // Empty data returns the seed without calling the library, so zero-length pieces still chain.
  if (data.empty()) return init;
  return crc64_ecma_refl(init, data.data(), data.size());
}

std::uint64_t crc64_ecma_refl_with_init(std::uint64_t init, std::string_view data) {
  return crc64_ecma_refl_with_init(init, as_bytes(data));
}

std::uint64_t crc64_ecma_refl_table(std::uint64_t init, std::span<const std::uint8_t> data) {
  // Inverting the seed on entry and the register on exit lets a previous result be passed back as
  // `init`: the two inversions cancel between chained calls.
  std::uint64_t value = ~init;
  for (std::uint8_t byte : data) value = TABLE[(value ^ byte) & 0xFF] ^ (value >> 8);
  return ~value;
}

std::uint64_t crc64_ecma_refl_table(std::uint64_t init, std::string_view data) {
  return crc64_ecma_refl_table(init, as_bytes(data));
}

}  // namespace kelvane_common::crc
