// ConnectionState: what the handles of one connection, its connection task
// and its response readers share.
//
// - `write_queue`: the batches waiting to be written (room for 128); the
//   connection task consumes it.
// - `request_window`: the window of the connection's location, shared by
//   the connections of one pool.
// - `pending`: the requests waiting for their response, under a blocking
//   mutex with poisoning held for single table operations only.
// - `earlier_deadline`: wakes the deadline sweeper for a new entry whose
//   deadline comes first.
// - `writer_wake`: wakes the connection task's writer for a queued item or
//   a shutdown of its stream.
// - `next_request_id`: the ids of the connection's requests, 0, 1, 2, ...,
//   taken by an atomic fetch-and-add, never repeated.
// - the shutdown signals of the stream that is open now (`StreamSignals`).
//
// Each opened stream gets its own pair of single-permit signals: the
// reader's end signals `write_shutdown` (the writer closes the stream), a
// write error signals `read_shutdown` (the reader stops). A pair belongs to
// one stream, so a signal that nobody took while its stream was closing can
// never end the reader or writer of a stream opened later.
//
// Thread safety: shared by std::shared_ptr; every member is safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/async/notify.h"
#include "common/network/client/pending_requests.h"
#include "common/network/client/request_window.h"
#include "common/network/client/write_queue.h"
#include "common/sync/blocking.h"

namespace kelvane_common::network::client {

struct StreamSignals {
  async::Notify read_shutdown;   // ends the stream's response reader
  async::Notify write_shutdown;  // ends the stream's writer loop
};

class ConnectionState {
 public:
  explicit ConnectionState(RequestWindow request_window)
      : write_queue(WRITE_QUEUE_CAPACITY), request_window(std::move(request_window)) {}

  // Fails every pending request with TimedOut; counts them under
  // "client.network.request_timeouts_total" {"kind" = "connection"}.
  std::size_t fail_all_pending();

  // Makes `signals` those of the stream that is open now; false once the
  // connection is torn down (the stream must then not be used).
  [[nodiscard]] bool install_stream(std::shared_ptr<StreamSignals> signals);
  // Marks the connection torn down and signals the current stream's writer,
  // then its reader.
  void shut_down_stream();

  WriteQueue write_queue;
  const RequestWindow request_window;
  sync::blocking::Mutex<PendingRequests> pending;
  std::atomic<std::uint64_t> next_request_id{0};
  // Wakes the deadline sweeper (time_out_pending_requests) when an entry's
  // deadline comes before the wake-up it sleeps towards (PendingRequests::add).
  async::Notify earlier_deadline;
  // Wakes the writer loop: an item was queued, or its stream's
  // `write_shutdown` was signalled (see `signal_write_shutdown`). The writer
  // waits on this one signal alone and then looks at both.
  async::Notify writer_wake;

  // Signals `signals.write_shutdown` and wakes the writer.
  void signal_write_shutdown(StreamSignals& signals);

 private:
  struct CurrentStream {
    std::shared_ptr<StreamSignals> signals;
    bool torn_down = false;
  };
  sync::blocking::Mutex<CurrentStream> current_;
};

}  // namespace kelvane_common::network::client
