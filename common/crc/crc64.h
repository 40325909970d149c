// CRC-64 over the ECMA-182 polynomial in reflected form (CRC-64/XZ with
// `init` 0), the checksum of file data sent with write commands.
//
// Seed convention: `init` is the result of the previous call, so passing one
// call's result as the next call's `init` continues the checksum over the
// concatenated data, and empty data returns `init` unchanged.
//
// `crc64_ecma_refl_with_init` uses ISA-L, which picks its carry-less-multiply
// folding routine when the processor has it; `crc64_ecma_refl_table` is the
// plain 256-entry table routine, kept as the reference the fast one is
// tested against. Both give identical results.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvane_common::crc {

[[nodiscard]] std::uint64_t crc64_ecma_refl_with_init(std::uint64_t init, std::span<const std::uint8_t> data);
[[nodiscard]] std::uint64_t crc64_ecma_refl_with_init(std::uint64_t init, std::string_view data);

[[nodiscard]] std::uint64_t crc64_ecma_refl_table(std::uint64_t init, std::span<const std::uint8_t> data);
[[nodiscard]] std::uint64_t crc64_ecma_refl_table(std::uint64_t init, std::string_view data);

}  // namespace kelvane_common::crc
