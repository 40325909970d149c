/*
 * Implements the plain-TCP stream over a non-blocking socket. read_some_from and write_all_to
 * first try the socket synchronously and await an asio operation only when it would block.
 * TcpStream forwards to them and keeps the bulk flag in bulk_ between reads. Shutdown, close and
 * the endpoint queries use the error-code overloads, so none of them throws.
 */
#include "common/network/tcp_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <vector>

namespace kelvane_common::network {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Result<std::size_t, std::error_code>> read_some_from(asio::ip::tcp::socket& socket,
                                                                   asio::mutable_buffer buffer,
                                                                   asio::cancellation_slot cancel, bool& bulk) {
  // The immediate attempt is made only after a bulk read. would_block or try_again means the
  // socket is empty, and control falls through to the awaited read.
  if (bulk) {
    std::error_code now;
    const std::size_t taken = socket.read_some(buffer, now);
    if (!now) {
      bulk = taken >= BULK_READ;
      co_return taken;
    }
    if (now == asio::error::eof) co_return std::size_t{0};
    if (now != asio::error::would_block && now != asio::error::try_again) co_return fail(now);
  }
  auto [ec, n] = co_await with_read_slot(cancel, [&](auto token) { return socket.async_read_some(buffer, token); });
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(std::error_code(ec));
  // For example, a 20000-byte read sets bulk, so the next call tries the socket at once. A
  // 100-byte read clears it, so the next call waits first.
  bulk = n >= BULK_READ;
  co_return n;
}

asio::awaitable<Result<void, std::error_code>> write_all_to(asio::ip::tcp::socket& socket,
                                                            std::span<const asio::const_buffer> buffers) {
  std::error_code now;
  // The synchronous attempt may send all, part or none of the bytes, and would_block counts as
  // none.
  std::size_t written = socket.write_some(buffers, now);
  if (now && now != asio::error::would_block && now != asio::error::try_again) co_return fail(now);
  if (now) written = 0;
  std::vector<asio::const_buffer> rest;
  // Drops the pieces sent in full and trims the first partly sent one. For example, pieces of 6
  // and 5 bytes with 8 written leave one buffer holding the last 3 bytes.
  for (const auto& piece : buffers) {
    if (written >= piece.size()) {
      written -= piece.size();
      continue;
    }
    rest.push_back(piece + written);
    written = 0;
  }
  if (rest.empty()) co_return Result<void, std::error_code>{};
  auto [ec, n] = co_await asio::async_write(socket, rest, use_tuple);
  if (ec) co_return fail(std::error_code(ec));
  co_return Result<void, std::error_code>{};
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Operations try the socket at once; a socket that cannot be switched
  // (closed already) fails them with its own error.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<Result<std::size_t, std::error_code>> TcpStream::read_some(asio::mutable_buffer buffer,
                                                                         asio::cancellation_slot cancel) {
  return read_some_from(socket_, buffer, cancel, bulk_);
}

asio::awaitable<Result<void, std::error_code>> TcpStream::write_all(std::span<const asio::const_buffer> buffers) {
  return write_all_to(socket_, buffers);
}

// The socket holds nothing back on this side, so there is nothing to flush.
asio::awaitable<Result<void, std::error_code>> TcpStream::flush() { co_return Result<void, std::error_code>{}; }

asio::awaitable<Result<void, std::error_code>> TcpStream::shutdown() {
  std::error_code ec;
  // Half-close: the peer reads end of stream, while this side can still read.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(ec);
  co_return Result<void, std::error_code>{};
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

// Errors, such as those on a closed socket, become nullopt.
std::optional<asio::ip::tcp::endpoint> TcpStream::remote_endpoint() const {
  std::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

std::optional<asio::ip::tcp::endpoint> TcpStream::local_endpoint() const {
  std::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

}  // namespace kelvane_common::network
