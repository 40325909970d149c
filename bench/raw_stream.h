// The raw loopback baseline of the network benchmarks: a plain TCP peer
// that reads a request of a fixed size and answers with a reply of a fixed
// size, and the rounds a blocking client makes against it, one at a time.
// It is what the same bytes cost with no protocol, codec or client above
// the socket, measured in the same run as the figure it stands beside.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

namespace tamsel_bench {

class RawStreamPeer {
 public:
  // Listens on loopback, port 0; every connection reads `request_size`
  // bytes and writes `reply_size` bytes back, until it closes.
  RawStreamPeer(const asio::any_io_executor& executor, std::size_t request_size, std::size_t reply_size)
      : acceptor_(executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        request_size_(request_size),
        reply_size_(reply_size) {
    asio::co_spawn(executor, accept(acceptor_, request_size, reply_size), [](std::exception_ptr) {});
  }

  ~RawStreamPeer() { stop(); }
  RawStreamPeer(const RawStreamPeer&) = delete;
  RawStreamPeer& operator=(const RawStreamPeer&) = delete;

  void stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
  }

  [[nodiscard]] asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  // Seconds for `rounds` request-and-reply rounds on one blocking socket.
  [[nodiscard]] double seconds_for(std::size_t rounds) const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(endpoint());
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::vector<char> request(request_size_, 'q');
    std::vector<char> reply(reply_size_);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
      asio::write(socket, asio::buffer(request));
      asio::read(socket, asio::buffer(reply));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  static asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::size_t request_size, std::size_t reply_size) {
    std::vector<char> in(request_size);
    std::vector<char> out(reply_size, 'r');
    for (;;) {
      co_await asio::async_read(socket, asio::buffer(in), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
    }
  }

  static asio::awaitable<void> accept(asio::ip::tcp::acceptor& acceptor, std::size_t request_size,
                                      std::size_t reply_size) {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket), request_size, reply_size), [](std::exception_ptr) {});
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::size_t request_size_;
  std::size_t reply_size_;
};

}  // namespace tamsel_bench
