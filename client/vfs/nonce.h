// The two ordering tokens of the client's changes.
//
// JournalNonce: the position of a committed change in the server's journal,
// as the server reports it (epoch, then position within the epoch).
// RequestNonce: the client's own number of one local change, handed out by
// the file-system facade; totally ordered, higher meaning later.
//
// Thread safety: plain values.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>

namespace tamsel_client::vfs {

struct JournalNonce {
  std::uint64_t epoch = 0;
  std::uint64_t nonce = 0;

  // `JournalNonce { epoch: 3, nonce: 7 }`
  [[nodiscard]] std::string debug_text() const;

  friend constexpr auto operator<=>(const JournalNonce&, const JournalNonce&) = default;
};

struct RequestNonce {
  std::uint64_t value = 0;

  // `RequestNonce(42)`
  [[nodiscard]] std::string debug_text() const;

  friend constexpr auto operator<=>(const RequestNonce&, const RequestNonce&) = default;
};

}  // namespace tamsel_client::vfs

template <>
struct fmt::formatter<tamsel_client::vfs::JournalNonce> : fmt::formatter<std::string_view> {
  auto format(const tamsel_client::vfs::JournalNonce& nonce, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nonce.debug_text(), ctx);
  }
};
template <>
struct fmt::formatter<tamsel_client::vfs::RequestNonce> : fmt::formatter<std::string_view> {
  auto format(tamsel_client::vfs::RequestNonce nonce, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nonce.debug_text(), ctx);
  }
};
