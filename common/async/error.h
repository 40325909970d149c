// Error codes of the asynchronous kit.
//
// Waits that cannot succeed complete with one of these codes (as a
// std::error_code in the kit's category); a cancelled wait completes with
// asio::error::operation_aborted instead. The texts are the codes' messages.
//
// Thread safety: pure values.
#pragma once

#include <system_error>

namespace kelvane_common::async {

enum class Errc {
  semaphore_closed = 1,  // "semaphore closed"
  channel_closed,        // "channel closed"
  sender_dropped,        // "oneshot sender dropped"
  receiver_dropped,      // "oneshot receiver dropped"
  watch_closed,          // "watch has no senders left"
  broadcast_closed,      // "broadcast channel closed"
  no_permits,            // "no permits available"
  empty,                 // "nothing to receive"
  no_receivers,          // "no receivers"
  lagged,                // "receiver lagged behind"
};

[[nodiscard]] const std::error_category& async_category() noexcept;
[[nodiscard]] std::error_code make_error_code(Errc code) noexcept;

}  // namespace kelvane_common::async

template <>
struct std::is_error_code_enum<kelvane_common::async::Errc> : std::true_type {};
