// NetworkClient: sends request batches to numbered server locations.
//
// `send_request` tries as hard as the implementation decides (the
// multiplexing client retries transport failures with its default
// strategy; the one-shot client makes one attempt). `send_request_with_retry`
// retries errors of kinds 0 to 2 (ConnectionFailed, TransferFailed,
// ConnectionClosed) after the strategy's delay for the attempt number and
// the deadline; any other error and any success (also TimedOut) end the
// call at once; when the strategy gives no delay the call ends with
// TimedOut.
//
// Thread safety: implementations are shared between tasks and called
// concurrently.
#pragma once

#include <asio/awaitable.hpp>

#include "common/context/deadline.h"
#include "common/network/client/response.h"
#include "common/network/error.h"
#include "common/network/ids.h"
#include "common/network/raw/message.h"
#include "common/result.h"
#include "common/retry/retry_strategy.h"

namespace kelvane_common::network::client {

class NetworkClient {
 public:
  virtual ~NetworkClient() = default;

  [[nodiscard]] virtual asio::awaitable<Result<Response, NetworkError>> send_request(context::Deadline deadline,
                                                                                   NetworkLocationId location,
                                                                                   raw::RequestBatch batch) = 0;

  [[nodiscard]] virtual asio::awaitable<Result<Response, NetworkError>> send_request_with_retry(
      context::Deadline deadline, NetworkLocationId location, raw::RequestBatch batch,
      const retry::RetryStrategy& strategy) = 0;
};

}  // namespace kelvane_common::network::client
