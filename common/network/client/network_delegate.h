// NetworkDelegate: what the multiplexing client and its connections ask of
// the layer above (location addresses, the per-connection handshake, and
// response batches that matched no waiting request).
//
// Thread safety: the client holds one delegate and hands each connection a
// shared handle; implementations must be safe to call from several tasks
// at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/network/error.h"
#include "common/network/ids.h"
#include "common/network/raw/decoded_message.h"
#include "common/result.h"

namespace kelvane_common::network::client {

class OneshotNetworkClient;

class NetworkDelegate {
 public:
  virtual ~NetworkDelegate() = default;

  // The address to dial for `location`; asked at the start of every request
  // attempt, so the answer may change between attempts.
  [[nodiscard]] virtual asio::awaitable<Result<asio::ip::tcp::endpoint, NetworkError>> get_location_address(
      NetworkLocationId location) = 0;

  // The answer get_location_address would give, when it is known without
  // waiting (an address held in memory); none when only the asynchronous
  // call can tell. It lets a request that finds its pool open go to its
  // connection without racing the address look-up against its deadline.
  // Must agree with get_location_address. By default none.
  [[nodiscard]] virtual std::optional<Result<asio::ip::tcp::endpoint, NetworkError>> location_address_now(
      NetworkLocationId /*location*/) {
    return std::nullopt;
  }

  // The per-connection handshake over the freshly opened stream, once per
  // stream, before it carries multiplexed requests. An error fails the
  // opening attempt.
  [[nodiscard]] virtual asio::awaitable<Result<void, NetworkError>> initialize_connection(
      OneshotNetworkClient& client, NetworkLocationId location, std::uint64_t index) = 0;

  // A response batch that matched no waiting request.
  virtual asio::awaitable<void> handle_unknown_operation(std::vector<raw::DecodedResponse> messages,
                                                         NetworkRequestId request_id) = 0;
};

}  // namespace kelvane_common::network::client
