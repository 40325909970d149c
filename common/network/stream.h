// AsyncStream: the byte stream every connection of the transport reads and
// writes, either plain TCP or TLS over TCP.
//
// Threading rule: a stream belongs to one executor, a strand. At most one read
// and one write may be outstanding at a time, and both must be started from
// coroutines running on `get_executor()`; that is what lets a TLS stream be
// read by one task and written by another without touching the socket from
// two threads at once.
//
// Cancellation: the operations honour the awaiting coroutine's cancellation
// slot. A read can be given a slot of its own instead, which cancels just that
// read and leaves the coroutine's cancellation state alone; that is how a
// reader task interrupts its read without a race per read. A read that
// completed delivered its bytes to the caller's buffer even when it is being
// cancelled; a cancelled read that took no byte fails with
// asio::error::operation_aborted.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <system_error>

#include "common/result.h"

namespace kelvane_common::network {

class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  // The strand all operations of this stream run on.
  [[nodiscard]] virtual asio::any_io_executor get_executor() = 0;

  // Reads at least one byte into `buffer`. A count of 0 means the peer ended
  // the stream. An error code means a read failure or reset. `cancel`, when
  // connected, is the read's own cancellation slot (see above).
  [[nodiscard]] virtual asio::awaitable<Result<std::size_t, std::error_code>> read_some(
      asio::mutable_buffer buffer, asio::cancellation_slot cancel) = 0;
  [[nodiscard]] asio::awaitable<Result<std::size_t, std::error_code>> read_some(asio::mutable_buffer buffer) {
    return read_some(buffer, asio::cancellation_slot{});
  }

  // Writes every byte of `buffers`, in order (a vectored write where the
  // stream supports one).
  [[nodiscard]] virtual asio::awaitable<Result<void, std::error_code>> write_all(
      std::span<const asio::const_buffer> buffers) = 0;

  // Pushes out anything the stream holds back.
  [[nodiscard]] virtual asio::awaitable<Result<void, std::error_code>> flush() = 0;

  // Closes the writing direction (TLS sends its close notification first).
  [[nodiscard]] virtual asio::awaitable<Result<void, std::error_code>> shutdown() = 0;

  // Whether `write_all` of several buffers is cheaper than one copy.
  [[nodiscard]] virtual bool is_write_vectored() const = 0;

  // Closes the stream at once; outstanding operations complete with an error.
  // Call from the stream's executor.
  virtual void close() = 0;

  [[nodiscard]] virtual std::optional<asio::ip::tcp::endpoint> remote_endpoint() const = 0;
  [[nodiscard]] virtual std::optional<asio::ip::tcp::endpoint> local_endpoint() const = 0;
};

// For implementations of `read_some`: calls `initiate(token)` with an
// as_tuple(use_awaitable) token that carries `cancel` as the operation's own
// cancellation slot when it is connected, and the awaiting coroutine's
// otherwise. Gives the awaitable the initiating function returns.
template <typename Initiate>
auto with_read_slot(asio::cancellation_slot cancel, Initiate initiate) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  return cancel.is_connected() ? initiate(asio::bind_cancellation_slot(cancel, token)) : initiate(token);
}

}  // namespace kelvane_common::network
