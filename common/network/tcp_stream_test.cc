/*
 * Tests TcpStream over a real loopback connection that LoopbackPair builds synchronously. Each
 * test runs one coroutine to completion on the io_context and checks its result. The tests cover a
 * vectored write, end of stream after shutdown, endpoints after close, and a read cancelled
 * through its own slot.
 */
#include "common/network/tcp_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <string>

namespace kelvane_common::network {
namespace {

// A connected pair of TcpStreams over loopback.
struct LoopbackPair {
  asio::io_context io;
  std::unique_ptr<TcpStream> client;
  std::unique_ptr<TcpStream> server;

  LoopbackPair() {
    // Port 0 lets the system pick a free port. The blocking connect completes against the listen
    // backlog before accept runs on the same thread.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client_socket(asio::make_strand(io));
    client_socket.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server_socket(asio::make_strand(io));
    acceptor.accept(server_socket);
    client = std::make_unique<TcpStream>(std::move(client_socket));
    server = std::make_unique<TcpStream>(std::move(server_socket));
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // restart lets run work again after an earlier run ended for lack of work. run returns once
    // the task finishes, so get does not block.
    io.restart();
    io.run();
    return future.get();
  }
};

TEST(TcpStream, VectoredWriteThenReadAndEndOfStream) {
  LoopbackPair pair;
  std::string received = pair.run([&]() -> asio::awaitable<std::string> {
    std::string a = "hello ", b = "world";
    asio::const_buffer pieces[] = {asio::buffer(a), asio::buffer(b)};
    EXPECT_TRUE((co_await pair.client->write_all(pieces)).has_value());
    EXPECT_TRUE((co_await pair.client->shutdown()).has_value());
    std::string out;
    // A 4-byte buffer forces several reads: the 11 bytes take at least three reads, and a 0
    // follows after the client's shutdown.
    char buffer[4];
    for (;;) {
      auto n = co_await pair.server->read_some(asio::buffer(buffer));
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      out.append(buffer, *n);
    }
    co_return out;
  }());
  EXPECT_EQ(received, "hello world");
  EXPECT_TRUE(pair.client->remote_endpoint().has_value());
  pair.client->close();
  EXPECT_FALSE(pair.client->remote_endpoint().has_value());
}

// A read given its own cancellation slot is cancelled through it alone and
// takes no byte; the bytes that arrive later go to the next read.
TEST(TcpStream, AReadCancelledThroughItsSlotLosesNothing) {
  LoopbackPair pair;
  std::string received = pair.run([&]() -> asio::awaitable<std::string> {
    asio::cancellation_signal cancel;
    char buffer[16];
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // With nothing sent, the read is still waiting when the timer fires after 20 ms.
    timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    auto interrupted = co_await pair.server->read_some(asio::buffer(buffer), cancel.slot());
    EXPECT_FALSE(interrupted.has_value());
    if (!interrupted) EXPECT_EQ(interrupted.error(), asio::error::operation_aborted);
    std::string data = "after";
    asio::const_buffer piece = asio::buffer(data);
    EXPECT_TRUE((co_await pair.client->write_all(std::span(&piece, 1))).has_value());
    // The slot is reused but is not emitted again, so this read gets the 5 bytes.
    auto n = co_await pair.server->read_some(asio::buffer(buffer), cancel.slot());
    co_return n ? std::string(buffer, *n) : std::string("read failed");
  }());
  EXPECT_EQ(received, "after");
}

}  // namespace
}  // namespace kelvane_common::network
