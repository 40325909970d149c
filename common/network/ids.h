// Identifiers of the network transport.
//
// NetworkRequestId names one request batch on one connection; the response
// batch carries it back. NetworkLocationId names a server location: 0 is the
// disk's control endpoint, n >= 1 its read endpoint n - 1 (the delegate
// decides the mapping). Both are plain values, hashable and ordered.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvane_common::network {

struct NetworkRequestId {
  std::uint64_t value = 0;

  // "NetworkRequestId(41)"; display and debug text are the same.
  [[nodiscard]] std::string debug_text() const { return fmt::format("NetworkRequestId({})", value); }
  [[nodiscard]] std::string to_string() const { return debug_text(); }
  friend auto operator<=>(const NetworkRequestId&, const NetworkRequestId&) = default;
};

struct NetworkLocationId {
  std::uint64_t value = 0;

  // "NetworkLocationId(3)"; display and debug text are the same.
  [[nodiscard]] std::string debug_text() const { return fmt::format("NetworkLocationId({})", value); }
  [[nodiscard]] std::string to_string() const { return debug_text(); }
  friend auto operator<=>(const NetworkLocationId&, const NetworkLocationId&) = default;
};

}  // namespace kelvane_common::network

template <>
struct std::hash<kelvane_common::network::NetworkRequestId> {
  std::size_t operator()(const kelvane_common::network::NetworkRequestId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
template <>
struct std::hash<kelvane_common::network::NetworkLocationId> {
  std::size_t operator()(const kelvane_common::network::NetworkLocationId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
template <>
struct fmt::formatter<kelvane_common::network::NetworkRequestId> : fmt::formatter<std::string_view> {
  auto format(const kelvane_common::network::NetworkRequestId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<kelvane_common::network::NetworkLocationId> : fmt::formatter<std::string_view> {
  auto format(const kelvane_common::network::NetworkLocationId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
