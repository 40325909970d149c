// TcpStream: the plain-TCP AsyncStream.
#pragma once

#include <asio/ip/tcp.hpp>

#include "common/network/stream.h"

namespace kelvane_common::network {

class TcpStream final : public AsyncStream {
 public:
  // The socket's executor must be a strand (see AsyncStream).
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  using AsyncStream::read_some;
  asio::awaitable<Result<std::size_t, std::error_code>> read_some(asio::mutable_buffer buffer,
                                                                  asio::cancellation_slot cancel) override;
  asio::awaitable<Result<void, std::error_code>> write_all(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<Result<void, std::error_code>> flush() override;
  asio::awaitable<Result<void, std::error_code>> shutdown() override;
  bool is_write_vectored() const override { return true; }
  void close() override;
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace kelvane_common::network
