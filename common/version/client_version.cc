/*
 * Turns a version text into one number: the text before the first "-" is split on dots, up to
 * three fields are read by read_field, and the result is major*10000 + minor*100 + patch, with
 * minor and patch passed through clamp_field.
 */
#include "common/version/client_version.h"

#include <charconv>

#include "common/log/log.h"

namespace kelvane_common::version {
namespace {

constexpr std::string_view LOG_TARGET = "kelvane_common::version";
constexpr std::uint32_t FIELD_MAX = 98;
constexpr std::uint32_t FIELD_CLAMP = 99;

// One dotted field: an optional "v", an optional "+", then decimal digits
// that fit in 32 bits; anything else reads as 0.
std::uint32_t read_field(std::string_view field) {
  // The "v" is stripped before the "+", so "v+1" reads as 1 while "+v1" and "vv1" read as 0.
  if (field.starts_with('v')) field.remove_prefix(1);
  if (field.starts_with('+')) field.remove_prefix(1);
  std::uint32_t value = 0;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value, 10);
  // A value past 32 bits makes from_chars report out of range, so "4294967296" reads as 0.
  if (field.empty() || ec != std::errc() || ptr != end) return 0;
  return value;
}

std::uint32_t clamp_field(std::string_view name, std::uint32_t value) {
  if (value <= FIELD_MAX) return value;
  KELVANE_LOG_WARN(LOG_TARGET, "Version {} field {} exceeds maximum of {}, clamping to {}", name, value, FIELD_MAX,
                   FIELD_CLAMP);
  return FIELD_CLAMP;
}

}  // namespace

std::uint32_t encode_client_version(std::string_view version) {
  version = version.substr(0, version.find('-'));

  std::uint32_t fields[3] = {0, 0, 0};
  std::size_t count = 0;
  for (std::size_t start = 0;; ++count) {
    const std::size_t dot = version.find('.', start);
    if (count < 3) fields[count] = read_field(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  ++count;

  const std::uint32_t major = fields[0];
  if (count == 1) return major * 10000u;
  const std::uint32_t minor = clamp_field("minor", fields[1]);
  const std::uint32_t patch = clamp_field("patch", fields[2]);
  // Wraps in 32 bits: major is not limited.
  return major * 10000u + minor * 100u + patch;
}

}  // namespace kelvane_common::version
