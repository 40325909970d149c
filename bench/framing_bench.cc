// Throughput of the batch framing codec: encode + write + read + decode of
// (a) a batch of 64 small requests and (b) one request with a 1 MiB
// attachment, over an in-memory stream pair and over a loopback TCP socket
// pair, beside raw loopback TCP carrying the same bytes (written and read
// with no codec), all in the same run. The summary prints the medians and
// the codec's cost relative to raw TCP, and the cost of strict decoding of
// the small batch's messages beside a plain parse of the same bytes.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "common/bytes/shared_bytes.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/tcp_stream.h"
#include "common/network/testing/memory_stream.h"
#include "common/proto/codec.h"

namespace {

using namespace kelvane_common;
using network::AsyncStream;
using network::raw::RequestBatch;
using proto::file_protocol::RequestOperation;

// Builds two request batches once in `main`, then times them in three ways over memory or loopback
// TCP stream pairs: full codec round trips, the same encoded bytes written and read with no codec,
// and both taking turns inside one iteration. A further case times strict decoding of the small
// batch's messages against a plain parse. Each side's `once()` spawns one writer and one reader
// coroutine on its pair's single `io_context` and runs that context until both finish. Failures
// are folded into a sticky `ok` flag that is checked only after the timing loop. Benchmarks are
// registered at run time; the summary reads the medians back by name from the aggregating
// reporter.
constexpr std::size_t SMALL_MESSAGES = 64;
constexpr std::size_t ATTACHMENT_SIZE = 1 << 20;

// Every message gets distinct field values from its index, e.g. message 3 has operation id 1003,
// aux value 21 and slot 3, so no two items serialize alike.
RequestBatch small_batch() {
  std::vector<network::raw::SharedMessage<RequestOperation>> messages;
  for (std::size_t i = 0; i < SMALL_MESSAGES; ++i) {
    auto message = std::make_shared<network::raw::RequestMessage>();
    message->protobuf_message.set_operation_id(1000 + i);
    message->protobuf_message.set_aux_value(i * 7);
    message->protobuf_message.set_slot(static_cast<std::uint32_t>(i));
    message->protobuf_message.mutable_user()->set_uid(1000);
    message->protobuf_message.mutable_user()->set_gid(1000);
    messages.push_back(std::move(message));
  }
  return network::raw::make_batch(std::move(messages));
}

// The byte pattern wraps modulo 256 (i = 9 gives 279, stored as 23); the payload travels as one
// attachment rather than in the protobuf fields.
RequestBatch attachment_batch() {
  std::vector<std::byte> data(ATTACHMENT_SIZE);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 31);
  auto message = std::make_shared<network::raw::RequestMessage>();
  message->protobuf_message.set_operation_id(1);
  message->attachments.push_back(network::raw::Attachment::of(
      network::raw::FrozenChain::of(bytes::SharedBytes::from_vector(std::move(data)))));
  return network::raw::make_batch<RequestOperation>({message});
}

// Encodes once into a fresh buffer only to learn the wire size; this count feeds the printed
// header and the bytes-processed figure of the codec runs.
std::size_t encoded_size(const RequestBatch& batch) {
  std::vector<std::uint8_t> buffer;
  (void)network::raw::RawEncoder<RequestOperation>::encode_into_buffer({1}, *batch, buffer);
  return buffer.size();
}

// A connected pair of streams: in memory, or loopback TCP.
struct StreamPair {
  asio::io_context io;
  std::unique_ptr<AsyncStream> writer;
  std::unique_ptr<AsyncStream> reader;

  // `io` is declared before `writer` and `reader`, so the streams are destroyed before the context
  // their executors belong to.
  explicit StreamPair(bool tcp) {
    if (!tcp) {
      auto [a, b] = network::testing::make_memory_stream_pair(io.get_executor());
      writer = std::move(a);
      reader = std::move(b);
      return;
    }
    // Port 0 lets the system pick a free port; the blocking connect completes against the
    // listening acceptor before `accept` is called, so no thread is needed to set up the pair.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(asio::make_strand(io));
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server(asio::make_strand(io));
    acceptor.accept(server);
    // Disabling Nagle's algorithm keeps small writes from waiting on acknowledgements, which would
    // otherwise dominate the 64-message case.
    client.set_option(asio::ip::tcp::no_delay(true));
    server.set_option(asio::ip::tcp::no_delay(true));
    writer = std::make_unique<network::TcpStream>(std::move(client));
    reader = std::make_unique<network::TcpStream>(std::move(server));
  }
};

// One batch encoded, written, read and decoded, per `once()`.
struct CodecSide {
  StreamPair pair;
  // `protocol` is declared before `decoder` because the decoder's initializer calls into it;
  // reordering these members would use it before construction.
  std::shared_ptr<network::raw::RawProtocol> protocol =
      network::raw::RawProtocol::create(4, context::ContextFactory(std::nullopt));
  std::unique_ptr<network::raw::RawDecoder<RequestOperation>> decoder = protocol->new_decoder_of<RequestOperation>();
  network::raw::RawEncoder<RequestOperation> encoder;
  std::vector<std::uint8_t> write_buffer;
  RequestBatch batch;
  bool ok = true;

  CodecSide(RequestBatch b, bool tcp) : pair(tcp), batch(std::move(b)) {
    // Reserving the largest batch size up front keeps buffer growth, if the encoder appends to it,
    // out of the timed iterations.
    write_buffer.reserve(network::raw::MAX_BATCH_MESSAGE_SIZE);
  }

  // The coroutine lambdas take everything as parameters, not captures: parameters are stored in
  // the coroutine frame, while a capture would live in the temporary lambda that is gone once
  // `co_spawn` returns. The references point into this object, which outlives `run()`.
  void once() {
    asio::co_spawn(pair.writer->get_executor(),
                   [](const network::raw::RawEncoder<RequestOperation>& encoder, RequestBatch batch, std::vector<std::uint8_t>& buffer, AsyncStream& stream,
                      bool& ok) -> asio::awaitable<void> {
                     ok &= (co_await encoder.encode_into({1}, batch, buffer, stream, {})).has_value();
                   }(encoder, batch, write_buffer, *pair.writer, ok),
                   asio::detached);
    asio::co_spawn(pair.reader->get_executor(),
                   [](network::raw::RawDecoder<RequestOperation>& decoder, AsyncStream& stream, bool& ok) -> asio::awaitable<void> {
                     auto decoded = co_await decoder.decode_from(stream, {});
                     ok &= decoded.has_value();
                     if (decoded) benchmark::DoNotOptimize(decoded->messages.data());
                   }(*decoder, *pair.reader, ok),
                   asio::detached);
    // `run()` leaves the context stopped once it runs out of work; without `restart()` every later
    // `run()` would return at once and time nothing.
    pair.io.restart();
    pair.io.run();
  }
};

// The same bytes over the same kind of stream, with no codec at all, per
// `once()`.
struct RawSide {
  StreamPair pair;
  std::vector<std::uint8_t> payload;
  // Sized to the largest batch so `read_some` always gets a non-empty buffer while bytes remain,
  // for any payload up to that size.
  std::vector<std::uint8_t> sink = std::vector<std::uint8_t>(network::raw::MAX_BATCH_MESSAGE_SIZE);
  bool ok = true;

  // The payload is the codec's own encoding of the batch, so the raw side carries exactly the
  // bytes the codec side does.
  RawSide(const RequestBatch& batch, bool tcp) : pair(tcp) {
    (void)network::raw::RawEncoder<RequestOperation>::encode_into_buffer({1}, *batch, payload);
  }

  void once() {
    asio::co_spawn(pair.writer->get_executor(),
                   [](const std::vector<std::uint8_t>& payload, AsyncStream& stream, bool& ok) -> asio::awaitable<void> {
                     asio::const_buffer piece(payload.data(), payload.size());
                     ok &= (co_await stream.write_all(std::span(&piece, 1))).has_value();
                   }(payload, *pair.writer, ok),
                   asio::detached);
    asio::co_spawn(pair.reader->get_executor(),
                   [](std::vector<std::uint8_t>& sink, std::size_t want, AsyncStream& stream,
                      bool& ok) -> asio::awaitable<void> {
                     std::size_t got = 0;
                     // `read_some` may return part of the payload, e.g. the 1 MiB case over TCP
                     // arrives in several pieces; a zero-byte read or an error ends the loop with
                     // `ok` false.
                     while (got < want) {
                       auto n = co_await stream.read_some(asio::buffer(sink.data() + got, sink.size() - got));
                       if (!n || *n == 0) {
                         ok = false;
                         co_return;
                       }
                       got += *n;
                     }
                   }(sink, payload.size(), *pair.reader, ok),
                   asio::detached);
    pair.io.restart();
    pair.io.run();
  }
};

// The size is taken before `batch` is moved into the codec side.
void codec_round_trip(benchmark::State& state, RequestBatch batch, bool tcp) {
  const std::size_t bytes = encoded_size(batch);
  CodecSide codec(std::move(batch), tcp);
  for (auto _ : state) codec.once();
  if (!codec.ok) state.SkipWithError("codec failure");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void raw_round_trip(benchmark::State& state, RequestBatch batch, bool tcp) {
  RawSide raw(batch, tcp);
  for (auto _ : state) raw.once();
  if (!raw.ok) state.SkipWithError("stream failure");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.payload.size()));
}

// The codec and raw bytes take turns within each iteration, each timed on
// its own, so that a change of load on the machine weighs on both alike;
// the counter is the codec's throughput over raw's.
void codec_beside_raw(benchmark::State& state, RequestBatch batch, bool tcp) {
  using Clock = std::chrono::steady_clock;
  // `raw` is built from `batch` before `codec` takes it by move; reversing the two lines would
  // hand `RawSide` a moved-from batch. Each side has its own stream pair and context.
  RawSide raw(batch, tcp);
  CodecSide codec(std::move(batch), tcp);
  Clock::duration codec_time{0};
  Clock::duration raw_time{0};
  for (auto _ : state) {
    auto start = Clock::now();
    codec.once();
    auto middle = Clock::now();
    raw.once();
    auto end = Clock::now();
    codec_time += middle - start;
    raw_time += end - middle;
  }
  if (!codec.ok || !raw.ok) state.SkipWithError("codec or stream failure");
  // Both sides move the same bytes, so raw time over codec time is the codec's throughput relative
  // to raw, e.g. 2 ms raw against 4 ms codec gives 0.5.
  state.counters["codec_over_raw"] =
      std::chrono::duration<double>(raw_time).count() / std::chrono::duration<double>(codec_time).count();
}

// The protocol-buffer items of the small batch, decoded one after another:
// strictly (the codec's check, then the parse) or by the plain parser alone.
std::vector<std::vector<std::uint8_t>> small_items(const RequestBatch& batch) {
  std::vector<std::vector<std::uint8_t>> items;
  // One serialized buffer per message, so both decode loops parse the same 64 inputs.
  for (const auto& message : *batch) items.push_back(proto::encode_to_vector(message->protobuf_message));
  return items;
}

// Strict decoding and the plain parse take turns within each iteration,
// each timed on its own, so that a change of load on the machine weighs on
// both alike; the ratio of their times is the figure.
void decode_items(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& items) {
  using Clock = std::chrono::steady_clock;
  std::size_t bytes = 0;
  for (const auto& item : items) bytes += item.size();
  bool ok = true;
  Clock::duration strict_time{0};
  Clock::duration plain_time{0};
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& item : items) {
      RequestOperation message;
      // A fresh message per item makes both loops pay the same construction cost, leaving the
      // decode step as the only difference.
      ok &= proto::decode_into(message, item).has_value();
      benchmark::DoNotOptimize(message);
    }
    auto middle = Clock::now();
    for (const auto& item : items) {
      RequestOperation message;
      ok &= message.ParseFromArray(item.data(), static_cast<int>(item.size()));
      benchmark::DoNotOptimize(message);
    }
    auto end = Clock::now();
    strict_time += middle - start;
    plain_time += end - middle;
  }
  if (!ok) state.SkipWithError("decode failure");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // Above 1 means strict decoding is slower, e.g. 1.3 ms strict against 1.0 ms plain gives 1.3,
  // the stated aim's limit.
  state.counters["strict_over_plain"] =
      std::chrono::duration<double>(strict_time).count() / std::chrono::duration<double>(plain_time).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto small = small_batch();
  const auto large = attachment_batch();
  std::printf("framing_bench: %u hardware threads; one single-threaded io_context per scenario\n",
              std::thread::hardware_concurrency());
  std::printf("  (a) %zu small requests per batch: %zu bytes encoded\n", SMALL_MESSAGES, encoded_size(small));
  std::printf("  (b) one request with a %zu-byte attachment: %zu bytes encoded\n", ATTACHMENT_SIZE,
              encoded_size(large));
  std::printf("  each scenario: 9 repetitions; medians and coefficient of variation below\n\n");

  struct Scenario {
    const char* name;
    RequestBatch batch;
  };
  // Two batches by two transports by three kinds gives 12 registrations; each lambda holds its own
  // copy of the batch.
  for (const auto& [name, batch] : {Scenario{"a_64_small", small}, Scenario{"b_1mib_attachment", large}}) {
    for (bool tcp : {false, true}) {
      const char* transport = tcp ? "tcp" : "memory";
      benchmark::RegisterBenchmark(fmt::format("codec/{}/{}", name, transport).c_str(),
                                   [batch = batch, tcp](benchmark::State& s) { codec_round_trip(s, batch, tcp); })
          ->Repetitions(9)
          ->ReportAggregatesOnly(true)
          ->UseRealTime();
      benchmark::RegisterBenchmark(fmt::format("raw/{}/{}", name, transport).c_str(),
                                   [batch = batch, tcp](benchmark::State& s) { raw_round_trip(s, batch, tcp); })
          ->Repetitions(9)
          ->ReportAggregatesOnly(true)
          ->UseRealTime();
      benchmark::RegisterBenchmark(fmt::format("turns/{}/{}", name, transport).c_str(),
                                   [batch = batch, tcp](benchmark::State& s) { codec_beside_raw(s, batch, tcp); })
          ->Repetitions(9)
          ->ReportAggregatesOnly(true)
          ->UseRealTime();
    }
  }
  const auto items = small_items(small);
  // `items` is captured by reference; it lives in `main` until the benchmarks have run.
  benchmark::RegisterBenchmark("decode/a_64_small/strict_beside_plain",
                               [&items](benchmark::State& s) { decode_items(s, items); })
      ->Repetitions(9)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
  // Registration must come first: only benchmarks registered by now are filtered and run.
  benchmark::Initialize(&argc, argv);
  tamsel_bench::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nSummary (median throughput, codec beside raw bytes on the same stream; \"taking turns\" is codec/raw\n"
              "with both timed in the same iterations, the figure that holds on a loaded machine; aim for\n"
              "a_64_small over TCP: >= 0.6):\n");
  for (const char* name : {"a_64_small", "b_1mib_attachment"}) {
    for (const char* transport : {"memory", "tcp"}) {
      const auto* codec_runs = reporter.find(fmt::format("codec/{}/{}", name, transport));
      const auto* raw_runs = reporter.find(fmt::format("raw/{}/{}", name, transport));
      if (codec_runs == nullptr || raw_runs == nullptr) continue;
      // `bytes_per_second` comes from `SetBytesProcessed`, which every codec and raw run sets.
      const double codec = codec_runs->median.at("bytes_per_second");
      const double raw = raw_runs->median.at("bytes_per_second");
      const auto* turns = reporter.find(fmt::format("turns/{}/{}", name, transport));
      // A missing turns entry shows as 0.00 rather than skipping the row.
      const double turn_ratio = turns != nullptr ? turns->median.at("codec_over_raw") : 0.0;
      // Cost is raw over codec minus one, e.g. codec 600 MiB/s against raw 1000 MiB/s prints 0.60
      // and a cost of +66.7%.
      std::printf("  %-18s %-6s codec %9.1f MiB/s   raw %9.1f MiB/s   codec/raw %.2f (cost %+.1f%%); taking turns %.2f\n",
                  name, transport, codec / (1 << 20), raw / (1 << 20), codec / raw, (raw / codec - 1.0) * 100.0,
                  turn_ratio);
    }
  }
  if (const auto* decode_runs = reporter.find("decode/a_64_small/strict_beside_plain")) {
    std::printf("  %-18s strict decoding takes %.2fx the time of a plain parse of the same messages (aim <= 1.3)\n",
                "a_64_small", decode_runs->median.at("strict_over_plain"));
  }
  // Shutdown comes after the summary, which needs only the reporter's stored results.
  benchmark::Shutdown();
  return 0;
}
