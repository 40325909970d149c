// The two ordering tokens of the client's changes.
//
// JournalNonce: the position of a committed change in the server's journal,
// as the server reports it (epoch, then position within the epoch).
// RequestNonce: the client's own number of one local change, handed out by
// the file-system facade; totally ordered, higher meaning later.
//
// Thread safety: plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/proto/file_protocol.pb.h"
#include "common/types/value_text.h"

namespace tamsel_client::vfs {

struct JournalNonce {
  std::uint64_t epoch = 0;
  std::uint64_t nonce = 0;

  [[nodiscard]] static JournalNonce from_wire(const kelvane_common::proto::file_protocol::JournalNonce& wire) {
    return {wire.epoch(), wire.nonce()};
  }
  [[nodiscard]] kelvane_common::proto::file_protocol::JournalNonce to_wire() const {
    kelvane_common::proto::file_protocol::JournalNonce wire;
    wire.set_epoch(epoch);
    wire.set_nonce(nonce);
    return wire;
  }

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
