/*
 * Implements the in-memory stream. Each end reads its incoming Pipe and writes its outgoing one,
 * and the two ends of a pair share the pipes crosswise. Pipe state changes under the pipe's mutex,
 * and the Notify is signalled afterwards to wake a reader waiting in read_some, which then loops
 * and checks the pipe again. close and reset_peer put errors into the pipes.
 */
#include "common/network/testing/memory_stream.h"

#include <asio/error.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cstring>

namespace kelvane_common::network::testing {

MemoryStream::MemoryStream(asio::any_io_executor executor, std::shared_ptr<detail::Pipe> incoming,
                           std::shared_ptr<detail::Pipe> outgoing)
    : executor_(std::move(executor)), incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

MemoryStream::~MemoryStream() {
  // The peer sees end of stream, as after a TCP close.
  std::lock_guard lock(outgoing_->mutex);
  outgoing_->write_closed = true;
  outgoing_->readable.notify_one();
}

asio::awaitable<Result<std::size_t, std::error_code>> MemoryStream::read_some(asio::mutable_buffer buffer,
                                                                            asio::cancellation_slot cancel) {
  for (;;) {
    {
      std::lock_guard lock(incoming_->mutex);
      // An error wins over buffered bytes: a reset pipe fails reads even while unread data
      // remains.
      if (incoming_->read_error) co_return fail(incoming_->read_error);
      std::size_t unread = incoming_->bytes.size() - incoming_->read_pos;
      if (unread != 0 && buffer.size() != 0) {
        std::size_t n = std::min(buffer.size(), unread);
        // For example, 10 unread bytes, a 64-byte buffer and a chunk of 3 give reads of 3, 3, 3
        // and then 1.
        if (max_read_chunk_) n = std::min(n, *max_read_chunk_);
        std::memcpy(buffer.data(), incoming_->bytes.data() + incoming_->read_pos, n);
        incoming_->read_pos += n;
        // Once everything is read, the vector is emptied and the position rewound, so the buffer
        // starts over.
        if (incoming_->read_pos == incoming_->bytes.size()) {
          incoming_->bytes.clear();
          incoming_->read_pos = 0;
        }
        co_return n;
      }
      // An empty buffer returns 0 at once, the same value that end of stream returns.
      if (buffer.size() == 0) co_return std::size_t{0};
      if (incoming_->write_closed) co_return std::size_t{0};
    }
    // Waits outside the lock. A wake only signals that the pipe changed, so the loop checks again,
    // and a cancelled wait ends the read with its error.
    auto [woken] =
        co_await with_read_slot(cancel, [&](auto token) { return incoming_->readable.async_notified(token); });
    if (woken) co_return fail(woken);
  }
}

asio::awaitable<Result<void, std::error_code>> MemoryStream::write_all(std::span<const asio::const_buffer> buffers) {
  // Counted before the failure check, so failing writes count too.
  ++write_calls_;
  if (write_error_) co_return fail(write_error_);
  {
    std::lock_guard lock(outgoing_->mutex);
    // A write into a pipe that was reset or shut fails with broken_pipe.
    if (outgoing_->read_error || outgoing_->write_closed) co_return fail(make_error_code(asio::error::broken_pipe));
    for (const auto& piece : buffers) {
      const auto* data = static_cast<const std::uint8_t*>(piece.data());
      outgoing_->bytes.insert(outgoing_->bytes.end(), data, data + piece.size());
      outgoing_->total_written += piece.size();
    }
  }
  outgoing_->readable.notify_one();
  co_return Result<void, std::error_code>{};
}

asio::awaitable<Result<void, std::error_code>> MemoryStream::flush() {
  if (write_error_) co_return fail(write_error_);
  co_return Result<void, std::error_code>{};
}

asio::awaitable<Result<void, std::error_code>> MemoryStream::shutdown() {
  {
    std::lock_guard lock(outgoing_->mutex);
    outgoing_->write_closed = true;
  }
  outgoing_->readable.notify_one();
  co_return Result<void, std::error_code>{};
}

void MemoryStream::close() {
  // Both pipes get the error and the closed flag, so reads and writes on both ends fail, and an
  // error already set is kept.
  for (const auto& pipe : {incoming_, outgoing_}) {
    {
      std::lock_guard lock(pipe->mutex);
      if (!pipe->read_error) pipe->read_error = make_error_code(asio::error::connection_reset);
      pipe->write_closed = true;
    }
    pipe->readable.notify_one();
  }
}

void MemoryStream::reset_peer() {
  {
    std::lock_guard lock(outgoing_->mutex);
    outgoing_->read_error = make_error_code(asio::error::connection_reset);
  }
  outgoing_->readable.notify_one();
}

std::size_t MemoryStream::unread_outgoing() const {
  std::lock_guard lock(outgoing_->mutex);
  return outgoing_->bytes.size() - outgoing_->read_pos;
}

std::optional<asio::ip::tcp::endpoint> MemoryStream::remote_endpoint() const { return std::nullopt; }
std::optional<asio::ip::tcp::endpoint> MemoryStream::local_endpoint() const { return std::nullopt; }

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_memory_stream_pair(
    const asio::any_io_executor& executor) {
  // a_to_b is the first end's outgoing pipe and the second end's incoming pipe; b_to_a is the
  // reverse.
  auto a_to_b = std::make_shared<detail::Pipe>();
  auto b_to_a = std::make_shared<detail::Pipe>();
  return {std::make_unique<MemoryStream>(asio::make_strand(executor), b_to_a, a_to_b),
          std::make_unique<MemoryStream>(asio::make_strand(executor), a_to_b, b_to_a)};
}

}  // namespace kelvane_common::network::testing
