// PendingRequests: the request batches a connection was given that still
// wait for their response.
//
// The submitter adds an entry before it queues a batch (and raises the
// gauge "client.network.pending_requests" right after, under the same
// lock); the response reader removes the entry whose id a response batch
// carries and delivers the response through the entry's responder (or, when
// the batch could not be decoded, the decoding error: asking again would
// get the same bytes); entries
// whose deadline has passed, and all entries of a connection that re-opens
// or is torn down, are answered `TimedOut` with their id. Answers given
// here never wait: a waiter that has gone away loses its answer silently,
// and the entry (with its request-window permit) is released all the same.
//
// Entries keep their insertion order under a stable index that is never
// reused; a hash map finds an entry by request id. Invariant: each entry has
// exactly one key in the map and each key leads to a live entry; a key
// without its entry is the broken invariant "request not found".
//
// Thread safety: none of its own; the connection's `pending` mutex guards
// it and every operation is short and never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/async/oneshot.h"
#include "common/context/deadline.h"
#include "common/network/client/request_window.h"
#include "common/network/client/response.h"
#include "common/network/error.h"
#include "common/network/ids.h"
#include "common/result.h"
#include "common/time/clock.h"

namespace kelvane_common::network::client {

// What a pending request is answered with: its response, or an error that
// ends the request without a retry.
using PendingAnswer = Result<Response, NetworkError>;

struct PendingRequest {
  NetworkRequestId request_id;
  // Returns to the request window when the entry is dropped.
  RequestWindowPermit permit;
  async::OneshotSender<PendingAnswer> responder;
  context::Deadline deadline;
  time::Instant sent_at;
};

class PendingRequests {
 public:
  PendingRequests() = default;

  // Appends `request`. Leaves the gauge to the caller (see the header).
  // True when its deadline comes before the wake-up the connection's
  // deadline sweeper sleeps towards (see plan_wake_up): the caller then wakes
  // the sweeper, so that the entry is timed out at its own deadline.
  [[nodiscard]] bool add(PendingRequest request);
  // Removes and gives the entry of `request_id`; -1 on the gauge when found.
  [[nodiscard]] std::optional<PendingRequest> remove(NetworkRequestId request_id);
  // The earliest deadline of all entries; none when empty.
  [[nodiscard]] std::optional<time::Instant> get_sleep_until() const;
  // The earliest deadline, or `idle` when empty; remembered as the wake-up
  // the deadline sweeper sleeps towards, for `add`.
  [[nodiscard]] time::Instant plan_wake_up(time::Instant idle);
  // Removes the entry and answers it TimedOut; nothing when absent.
  void timeout_request(NetworkRequestId request_id);
  // Answers TimedOut every entry whose deadline is at or before now (one
  // clock reading); gives their number.
  std::size_t timeout_requests();
  // Answers TimedOut every entry; gives their number.
  std::size_t timeout_all();

  [[nodiscard]] std::size_t size() const { return requests_.size(); }
  [[nodiscard]] bool empty() const { return requests_.empty(); }
  [[nodiscard]] bool contains(NetworkRequestId request_id) const { return by_id_.contains(request_id); }

  // The gauge "client.network.pending_requests"; the submitter raises it.
  static void raise_gauge();

 private:
  // Removes the entry at `index` (present) and its key.
  PendingRequest take(std::uint64_t index);

  // Insertion order under stable, never reused indices.
  std::map<std::uint64_t, PendingRequest> requests_;
  std::unordered_map<NetworkRequestId, std::uint64_t> by_id_;
  std::uint64_t next_index_ = 0;
  // The wake-up the deadline sweeper sleeps towards; none before it plans.
  std::optional<time::Instant> planned_wake_up_;
};

}  // namespace kelvane_common::network::client
