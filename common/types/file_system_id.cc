#include "common/types/file_system_id.h"

#include <charconv>

#include "common/log/log.h"
#include "common/result.h"

namespace kelvane_common::types {
namespace {

constexpr std::string_view LOG_TARGET = "kelvane_common::types";

// Reads an unsigned 64-bit hexadecimal number: an optional single "+", then
// one or more digits of either case. The error texts are those of the
// integer parser the log lines have always shown.
Result<std::uint64_t, std::string_view> parse_hex_u64(std::string_view digits) {
  if (digits.empty()) return fail(std::string_view("cannot parse integer from empty string"));
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(std::string_view("invalid digit found in string"));
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
  // The digits read before from_chars stopped already overflow, whatever follows.
  if (ec == std::errc::result_out_of_range) return fail(std::string_view("number too large to fit in target type"));
  if (ec != std::errc() || ptr != end) return fail(std::string_view("invalid digit found in string"));
  return value;
}

}  // namespace

std::optional<FileSystemId> FileSystemId::parse(std::string_view text) {
  for (std::string_view prefix : {std::string_view("dsk-"), std::string_view("fs-")}) {
    if (!text.starts_with(prefix)) continue;
    const std::string_view rest = text.substr(prefix.size());
    auto value = parse_hex_u64(rest);
    if (!value) {
      KELVANE_LOG_TRACE(LOG_TARGET, "failed to parse FileSystemId ({}{}): {}", prefix, rest, value.error());
      return std::nullopt;
    }
    return FileSystemId(*value);
  }
  KELVANE_LOG_TRACE(LOG_TARGET, "failed to parse FileSystemId ({}): missing dsk- or fs- prefix", text);
  return std::nullopt;
}

std::string FileSystemId::to_string() const { return fmt::format("dsk-{:016x}", value_); }

}  // namespace kelvane_common::types
