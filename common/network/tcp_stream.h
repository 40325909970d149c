// TcpStream: the plain-TCP AsyncStream.
//
// Writes first try the socket at once (it is in non-blocking mode): room
// that is already free needs no wait, and the writer goes on without a trip
// through the runtime's queue. Reads do the same while a bulk transfer is
// under way (the previous read brought at least BULK_READ bytes), when more
// bytes are likely there already; after a short read they wait for the
// socket at once, which spares a read that would find nothing.
#pragma once

#include <asio/ip/tcp.hpp>

#include <span>
#include <system_error>

#include "common/network/stream.h"

namespace kelvane_common::network {

// The socket operations of TcpStream, shared with the TLS stream. The
// socket must be in non-blocking mode.
//
// A read of at least this many bytes marks a bulk transfer.
inline constexpr std::size_t BULK_READ = 16384;

// Reads at least one byte into `buffer` (0 bytes at the end of the stream);
// `cancel` as for AsyncStream::read_some. `bulk` says whether the previous
// read was one of a bulk transfer: the socket is then tried at once before
// waiting; it is updated for the next read.
[[nodiscard]] asio::awaitable<Result<std::size_t, std::error_code>> read_some_from(asio::ip::tcp::socket& socket,
                                                                                 asio::mutable_buffer buffer,
                                                                                 asio::cancellation_slot cancel,
                                                                                 bool& bulk);
// Writes every byte of `buffers`: what the socket takes at once, then the
// rest as room frees up.
[[nodiscard]] asio::awaitable<Result<void, std::error_code>> write_all_to(asio::ip::tcp::socket& socket,
                                                                        std::span<const asio::const_buffer> buffers);

class TcpStream final : public AsyncStream {
 public:
  // The socket's executor must be a strand (see AsyncStream).
  explicit TcpStream(asio::ip::tcp::socket socket);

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
  bool bulk_ = false;  // the last read was one of a bulk transfer (read_some_from)
};

}  // namespace kelvane_common::network
