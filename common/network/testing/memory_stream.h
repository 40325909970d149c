// MemoryStream: an in-memory duplex AsyncStream pair for tests, fuzzers and
// benchmarks.
//
// `make_memory_stream_pair` gives two connected ends: bytes written to one
// are read from the other. Each direction is an unbounded pipe; a read
// completes with what is buffered (at most `max_read_chunk` bytes of it when
// set, to deliver a batch in small pieces), or waits for the writer. Closing
// the writing direction (`shutdown`) makes the reader see end of stream once
// the pipe is empty; `close` and `reset` make both directions fail.
//
// Fault injection: `fail_writes(code)` makes every later write of this end
// fail with `code`; `reset_peer()` makes the other end's pending and later
// reads fail with connection_reset.
//
// Threading: one reader and one writer per end at a time, as for any
// AsyncStream; the ends may be used from different threads. Operations
// resume on the caller's executor.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/async/notify.h"
#include "common/network/stream.h"

namespace kelvane_common::network::testing {

namespace detail {
struct Pipe {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;  // guarded by mutex; unread from read_pos
  std::size_t read_pos = 0;        // guarded by mutex
  bool write_closed = false;       // guarded by mutex
  std::error_code read_error;      // guarded by mutex; set by a reset or close
  std::uint64_t total_written = 0;  // guarded by mutex
  async::Notify readable;
};
}  // namespace detail

class MemoryStream final : public AsyncStream {
 public:
  MemoryStream(asio::any_io_executor executor, std::shared_ptr<detail::Pipe> incoming,
               std::shared_ptr<detail::Pipe> outgoing);
  ~MemoryStream() override;

  asio::any_io_executor get_executor() override { return executor_; }
  using AsyncStream::read_some;
  asio::awaitable<Result<std::size_t, std::error_code>> read_some(asio::mutable_buffer buffer,
                                                                  asio::cancellation_slot cancel) override;
  asio::awaitable<Result<void, std::error_code>> write_all(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<Result<void, std::error_code>> flush() override;
  asio::awaitable<Result<void, std::error_code>> shutdown() override;
  bool is_write_vectored() const override { return vectored_; }
  void close() override;
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override;

  // Test controls.
  void set_max_read_chunk(std::optional<std::size_t> max) { max_read_chunk_ = max; }
  void set_write_vectored(bool vectored) { vectored_ = vectored; }
  void fail_writes(std::error_code code) { write_error_ = code; }
  void reset_peer();
  // Calls of write_all made so far (a vectored call counts once).
  [[nodiscard]] std::uint64_t write_calls() const { return write_calls_; }
  // Bytes written by this end that its peer has not read yet.
  [[nodiscard]] std::size_t unread_outgoing() const;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<detail::Pipe> incoming_;
  std::shared_ptr<detail::Pipe> outgoing_;
  std::optional<std::size_t> max_read_chunk_;
  bool vectored_ = true;
  std::error_code write_error_;
  std::uint64_t write_calls_ = 0;
};

// Two connected ends on strands of `executor`.
[[nodiscard]] std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_memory_stream_pair(
    const asio::any_io_executor& executor);

}  // namespace kelvane_common::network::testing
