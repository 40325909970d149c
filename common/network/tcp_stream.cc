#include "common/network/tcp_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kelvane_common::network {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Result<std::size_t, std::error_code>> TcpStream::read_some(asio::mutable_buffer buffer,
                                                                         asio::cancellation_slot cancel) {
  auto [ec, n] = co_await with_read_slot(cancel, [&](auto token) { return socket_.async_read_some(buffer, token); });
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(std::error_code(ec));
  co_return n;
}

asio::awaitable<Result<void, std::error_code>> TcpStream::write_all(std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
  if (ec) co_return fail(std::error_code(ec));
  co_return Result<void, std::error_code>{};
}

asio::awaitable<Result<void, std::error_code>> TcpStream::flush() { co_return Result<void, std::error_code>{}; }

asio::awaitable<Result<void, std::error_code>> TcpStream::shutdown() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(ec);
  co_return Result<void, std::error_code>{};
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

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
