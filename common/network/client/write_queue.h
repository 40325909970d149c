// WriteQueue: the bounded queue of request batches waiting to be written on
// one connection.
//
// Room for `capacity` items (128 for a connection). A producer first takes
// room (`try_reserve`, or `async_reserve`, which waits in arrival order until
// an item leaves the queue), then `send`s its item with that room. The room
// travels inside the queued item and is given back when the consumer takes
// the item out, so at most `capacity` items are queued at any time.
//
// `close` refuses every later reservation and send, and fails reservations
// that are waiting; the consumer still drains what was queued. The
// connection closes its queue at teardown.
//
// Thread safety: every member is safe from any thread; one consumer.
#pragma once

#include <asio/async_result.hpp>

#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

#include "common/async/channel.h"
#include "common/async/semaphore.h"
#include "common/context/deadline.h"
#include "common/network/ids.h"
#include "common/network/raw/message.h"
#include "common/result.h"
#include "common/time/clock.h"

namespace kelvane_common::network::client {

inline constexpr std::size_t WRITE_QUEUE_CAPACITY = 128;

// One request batch to be written.
struct WriteableRequest {
  NetworkRequestId request_id;
  raw::RequestBatch batch;
  context::Deadline deadline;
  time::Instant enqueued_at;
};

// A queued item with the room it occupies.
struct QueuedWrite {
  WriteableRequest request;
  async::SemaphorePermit room;
};

class WriteQueue {
 public:
  explicit WriteQueue(std::size_t capacity) : room_(capacity) {
    auto [sender, receiver] = async::make_channel<QueuedWrite>();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  // Room for one item now: Errc::no_permits when full, Errc::semaphore_closed
  // once closed.
  [[nodiscard]] Result<async::SemaphorePermit, std::error_code> try_reserve() { return room_.try_acquire(1); }

  // Waits for room: completes with (error_code, SemaphorePermit).
  template <typename CompletionToken>
  auto async_reserve(CompletionToken&& token) {
    return room_.async_acquire(1, std::forward<CompletionToken>(token));
  }

  // Queues `request` in the `room` reserved for it; gives it back when the
  // queue is closed.
  [[nodiscard]] Result<void, WriteableRequest> send(async::SemaphorePermit room, WriteableRequest request) {
    auto sent = sender_->send(QueuedWrite{std::move(request), std::move(room)});
    if (!sent) return fail(std::move(sent.error().request));
    return {};
  }

  void close() {
    room_.close();
    sender_->close();
  }

  // The consuming side; taken once, by the connection task.
  [[nodiscard]] async::Receiver<QueuedWrite> receiver() const { return *receiver_; }
  [[nodiscard]] std::size_t queued() const { return receiver_->queued(); }

 private:
  async::Semaphore room_;
  std::optional<async::Sender<QueuedWrite>> sender_;
  std::optional<async::Receiver<QueuedWrite>> receiver_;
};

}  // namespace kelvane_common::network::client
