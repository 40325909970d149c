// Fuzz target for the batch decoder: the input is the byte stream a peer
// sends, delivered in reads of pseudo-random sizes (derived from the input,
// so a run is reproducible). Every input must end in decoded batches and
// then an error or the end of the stream: never a crash, an over-read, a
// hang on attachment memory, or a leak.
//
// An input that starts with 0xFF is a compact script of the stream instead,
// so that short inputs reach the 2 MiB item and 3 MiB batch limits: each
// step is either a byte n < 0x80 followed by n + 1 literal bytes, or a byte
// of 0x80 or more followed by a 3-byte little-endian count and one byte
// repeated count times. The stream is cut at 8 MiB.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/network/raw/raw_protocol.h"

namespace {

using kelvane_common::Result;
using kelvane_common::network::AsyncStream;

// A read-only stream over the fuzz input, in chunks of varying size.
class ChunkedInput final : public AsyncStream {
 public:
  ChunkedInput(asio::any_io_executor executor, std::span<const std::uint8_t> data)
      : executor_(std::move(executor)), data_(data) {
    for (std::size_t i = 0; i < std::min<std::size_t>(8, data.size()); ++i) state_ = state_ * 131 + data[i];
    state_ |= 1;
  }

  asio::any_io_executor get_executor() override { return executor_; }

  using AsyncStream::read_some;
  asio::awaitable<Result<std::size_t, std::error_code>> read_some(asio::mutable_buffer buffer,
                                                                  asio::cancellation_slot) override {
    // Let other work run between reads, as a socket would.
    co_await asio::post(executor_, asio::use_awaitable);
    if (position_ == data_.size() || buffer.size() == 0) co_return std::size_t{0};
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    std::size_t chunk = (state_ % 4 == 0) ? 1 + state_ % 7 : 1 + state_ % 65536;
    chunk = std::min({chunk, buffer.size(), data_.size() - position_});
    std::memcpy(buffer.data(), data_.data() + position_, chunk);
    position_ += chunk;
    co_return chunk;
  }
  asio::awaitable<Result<void, std::error_code>> write_all(std::span<const asio::const_buffer>) override {
    co_return Result<void, std::error_code>{};
  }
  asio::awaitable<Result<void, std::error_code>> flush() override { co_return Result<void, std::error_code>{}; }
  asio::awaitable<Result<void, std::error_code>> shutdown() override { co_return Result<void, std::error_code>{}; }
  bool is_write_vectored() const override { return false; }
  void close() override {}
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override { return std::nullopt; }
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override { return std::nullopt; }

 private:
  asio::any_io_executor executor_;
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

using Decoder = kelvane_common::network::raw::RawDecoder<kelvane_common::proto::file_protocol::ResponseOperation>;

asio::awaitable<void> decode_all(Decoder& decoder, AsyncStream& stream, bool& finished) {
  for (;;) {
    auto batch = co_await decoder.decode_from(stream, {});
    if (!batch) break;
    // Touch every attachment byte, so an over-read would show.
    std::uint64_t sum = 0;
    for (const auto& message : batch->messages) {
      if (!message.attachments) continue;
      for (std::size_t i = 0; i < message.attachments->size(); ++i) {
        for (auto b : message.attachments->get_owned(i).get()) sum += b;
      }
    }
    asm volatile("" : : "r"(sum));
  }
  finished = true;
}

constexpr std::size_t MAX_EXPANDED = 8u << 20;

std::vector<std::uint8_t> expand(std::span<const std::uint8_t> script) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < script.size() && out.size() < MAX_EXPANDED) {
    const std::uint8_t step = script[at++];
    if (step < 0x80) {
      const std::size_t n = std::min<std::size_t>(step + 1u, script.size() - at);
      out.insert(out.end(), script.begin() + static_cast<std::ptrdiff_t>(at),
                 script.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      continue;
    }
    if (script.size() - at < 4) break;
    std::size_t count = script[at] | (script[at + 1] << 8) | (static_cast<std::size_t>(script[at + 2]) << 16);
    count = std::min(count, MAX_EXPANDED - out.size());
    out.insert(out.end(), count, script[at + 3]);
    at += 4;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> expanded;
  if (size != 0 && data[0] == 0xFF) {
    expanded = expand(std::span(data + 1, size - 1));
    data = expanded.data();
    size = expanded.size();
  }
  // One protocol for the whole run: its arena is reused, as in a client.
  static auto protocol =
      kelvane_common::network::raw::RawProtocol::create(2, kelvane_common::context::ContextFactory(std::nullopt));
  asio::io_context io;
  ChunkedInput stream(asio::make_strand(io), std::span(data, size));
  auto decoder = protocol->new_decoder_of<kelvane_common::proto::file_protocol::ResponseOperation>();
  bool finished = false;
  asio::co_spawn(stream.get_executor(), decode_all(*decoder, stream, finished), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // Nothing holds attachment memory after the run: the decoder never waits forever.
  if (!finished) std::abort();
  decoder.reset();
  if (protocol->arena()->available() != 2) std::abort();
  return 0;
}
