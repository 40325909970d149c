/*
 * Tests of the raw encoder: exact bytes, attachment and message-count limits, size and length
 * invariants, write failures, several batches in one write, and agreement with the decoder. Each
 * stream test runs the encoder on one end of an in-memory stream pair and reads or decodes from
 * the other end. Vectored and copying streams are compared to show they put the same bytes on the
 * wire. Helpers build frozen chains, messages that carry only an operation id, and a fixture that
 * sends with request id 7.
 */
#include "common/network/raw/raw_encoder.h"

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/async/testing/run.h"
#include "common/bytes/shared_bytes.h"
#include "common/error/broken_invariant.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/testing/memory_stream.h"

namespace kelvane_common::network::raw {
namespace {

using proto::file_protocol::RequestOperation;
using proto::file_protocol::ResponseOperation;
using Bytes = std::vector<std::uint8_t>;

// Copies the bytes into an owned std::byte vector so the frozen chain holds its own data,
// independent of the caller's vector.
FrozenChain chain_of(const Bytes& data) {
  std::vector<std::byte> copy(data.size());
  std::memcpy(copy.data(), data.data(), data.size());
  return FrozenChain::of(bytes::SharedBytes::from_vector(std::move(copy)));
}

template <typename R>
SharedMessage<R> message(std::uint64_t operation_id, std::vector<Bytes> attachments = {}) {
  auto out = std::make_shared<Message<R>>();
  out->protobuf_message.set_operation_id(operation_id);
  for (const auto& data : attachments) out->attachments.push_back(Attachment::of(chain_of(data)));
  return out;
}

const Bytes EXAMPLE = {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01, 0x02,
                       0x00, 0x00, 0x00, 0x08, 0x07, 0x02, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};

struct StreamFixture {
  asio::io_context io;
  std::unique_ptr<testing::MemoryStream> local;
  std::unique_ptr<testing::MemoryStream> peer;
  asio::ip::tcp::endpoint address{asio::ip::make_address("10.0.0.5"), 2049};

  StreamFixture() {
    auto [a, b] = testing::make_memory_stream_pair(io.get_executor());
    local = std::move(a);
    peer = std::move(b);
  }

  Result<void, NetworkError> send(const RequestBatch& batch, std::vector<std::uint8_t>& buffer) {
    RawEncoder<RequestOperation> encoder;
    // Every send uses request id 7 and runs the coroutine on `io` until it finishes.
    return async::testing::run_to_completion(io, encoder.encode_into(NetworkRequestId{7}, batch, buffer, *local, address));
  }
};

TEST(RawEncoder, EncodesTheExampleBatchByteForByte) {
  std::vector<std::uint8_t> buffer;
  auto batch = make_batch<ResponseOperation>({message<ResponseOperation>(7, {{0xAA, 0xBB}})});
  ASSERT_TRUE(RawEncoder<ResponseOperation>::encode_into_buffer(NetworkRequestId{7}, *batch, buffer).has_value());
  EXPECT_EQ(buffer, EXAMPLE);
}

// A vectored stream gets the attachment bytes straight from their chain
// buffer (the write buffer holds only the rest); any stream gets the same
// bytes on the wire.
TEST(RawEncoder, VectoredAndCopyingWritesPutTheSameBytesOnTheWire) {
  // A large attachment, so the vectored path clearly sends bytes that never pass through the write
  // buffer.
  const Bytes attachment(100000, 0x5A);
  auto batch = make_batch<RequestOperation>(
      {message<RequestOperation>(1, {attachment, {1, 2, 3}}), message<RequestOperation>(2)});
  std::vector<std::uint8_t> expected;
  ASSERT_TRUE(RawEncoder<RequestOperation>::encode_into_buffer(NetworkRequestId{7}, *batch, expected).has_value());

  for (bool vectored : {true, false}) {
    StreamFixture fixture;
    fixture.local->set_write_vectored(vectored);
    std::vector<std::uint8_t> buffer;
    ASSERT_TRUE(fixture.send(batch, buffer).has_value());
    EXPECT_EQ(fixture.local->write_calls(), 1u);
    // In vectored mode the buffer lacks both attachments' contents, the 100,000 bytes and the 3
    // bytes, but keeps all headers and protobuf data.
    EXPECT_EQ(buffer.size(), vectored ? expected.size() - attachment.size() - 3 : expected.size());
    Bytes wire(expected.size());
    // Reads until `wire` is full; an error or end of stream before that counts as failure.
    auto read = async::testing::run_to_completion(fixture.io, [&]() -> asio::awaitable<bool> {
      std::size_t got = 0;
      while (got < wire.size()) {
        auto n = co_await fixture.peer->read_some(asio::buffer(wire.data() + got, wire.size() - got));
        if (!n || *n == 0) co_return false;
        got += *n;
      }
      co_return true;
    }());
    ASSERT_TRUE(read);
    EXPECT_EQ(wire, expected) << (vectored ? "vectored" : "copying");
    // Nothing is left unread beyond the expected frame, so no extra bytes were written.
    EXPECT_EQ(fixture.local->unread_outgoing(), 0u);
  }
}

TEST(RawEncoder, AttachmentAndMessageCountLimits) {
  std::vector<std::uint8_t> buffer;
  // 254 attachments is the limit, so the item count is 255. It sits at offset 10, after the 8-byte
  // request id and the 2-byte message count.
  std::vector<Bytes> many(254, Bytes{1});
  auto full = make_batch<RequestOperation>({message<RequestOperation>(1, many)});
  ASSERT_TRUE(RawEncoder<RequestOperation>::encode_into_buffer(NetworkRequestId{1}, *full, buffer).has_value());
  EXPECT_EQ(buffer[10], 255u);  // the item count

  many.push_back(Bytes{1});
  auto over = make_batch<RequestOperation>({message<RequestOperation>(1, many)});
  // Going over the attachment limit is a KELVANE_ENSURE failure, which throws BrokenInvariant
  // instead of returning an error.
  try {
    (void)RawEncoder<RequestOperation>::encode_into_buffer(NetworkRequestId{1}, *over, buffer);
    ADD_FAILURE() << "255 attachments were encoded";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "too many attachments: 255 (max 254). This is a bug in batch splitting.");
  }

  // The count field holds 65,535 messages; one more must not wrap to 0.
  std::vector<SharedMessage<RequestOperation>> messages(MAX_MESSAGES_PER_BATCH, message<RequestOperation>(0));
  ASSERT_TRUE(
      RawEncoder<RequestOperation>::encode_into_buffer(NetworkRequestId{1}, messages, buffer).has_value());
  // A count of 65,535 in little-endian form fills both count bytes after the 8-byte request id.
  EXPECT_EQ(buffer[8], 0xFF);
  EXPECT_EQ(buffer[9], 0xFF);
  messages.push_back(message<RequestOperation>(0));
  StreamFixture fixture;
  // Going one over is refused before any write, so the stream sees no write call and no bytes.
  auto refused = fixture.send(make_batch(messages), buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug_text(), "InternalError(too many messages in batch: 65536 (max 65535))");
  EXPECT_EQ(fixture.local->write_calls(), 0u);
  EXPECT_EQ(fixture.local->unread_outgoing(), 0u);
}

TEST(RawEncoder, ABatchOverTheSizeLimitIsABrokenInvariantOfTheBuilder) {
  std::vector<std::uint8_t> buffer;
  std::vector<SharedMessage<RequestOperation>> messages;
  // Each attachment is as large as one item may be; the test expects the second one not to fit
  // under the batch size limit.
  for (int i = 0; i < 2; ++i) messages.push_back(message<RequestOperation>(1, {Bytes(MAX_ITEM_SIZE, 1)}));
  try {
    (void)RawEncoder<RequestOperation>::encode_into_buffer(NetworkRequestId{1}, messages, buffer);
    ADD_FAILURE() << "a 4 MiB batch was encoded";
  } catch (const error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "assertion failed: self.write_buffer.remaining_mut() >= attachment.length");
  }
}

// Only frozen bytes go into an attachment: a live copy-on-write buffer (or a
// view of one) does not compile, its snapshot does.
template <typename S>
concept AttachableAsFrozen = requires(FrozenChain chain, S buffer) { chain.apply_over(0, buffer, 0, 1); };
static_assert(AttachableAsFrozen<bytes::cow::SnapshottedCowBuffer>);
static_assert(!AttachableAsFrozen<bytes::cow::CowBuffer>);
static_assert(!AttachableAsFrozen<bytes::sparse::OwnedSparseBuffer>);
static_assert(!std::is_constructible_v<Attachment, bytes::chain::ChainBuffer, std::uint64_t>);
// Same idea for laying a whole piece over a chain at an offset.
template <typename V>
concept AttachableWhole = requires(FrozenChain chain, V piece) { chain.apply_over(0, piece); };
static_assert(AttachableWhole<bytes::SharedBytes>);
static_assert(!AttachableWhole<bytes::view::BufferView>);

// A chain that cannot yield its announced bytes: with a gap it is refused
// before anything is written; one whose length differs from what it yields
// is a broken invariant of the batch builder.
TEST(RawEncoder, AChainWithAGapOrAWrongLengthIsNeverWritten) {
  StreamFixture fixture;
  std::vector<std::uint8_t> buffer;
  auto with_gap = std::make_shared<Message<RequestOperation>>();
  // Two bytes at 0, then three bytes laid at offset 10, leave the range 2 to 10 empty. That makes
  // a 13-byte chain with 8 bytes of gap, as the expected error text states.
  FrozenChain gap = chain_of({1, 2});
  gap.apply_over(10, bytes::SharedBytes::from_vector(std::vector<std::byte>(3, std::byte{3})));
  with_gap->attachments.push_back(Attachment::of(gap));
  auto refused = fixture.send(make_batch<RequestOperation>({with_gap}), buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug_text(),
            "InternalError(failed to write whole buffer: ChainError(chain buffer of 13 bytes has gaps of 8 bytes in "
            "all, at [Range(2, 10)]))");
  EXPECT_EQ(fixture.local->write_calls(), 0u);

  // The chain yields 3 bytes; announcing 2 or 4 is a length mismatch in either direction, and both
  // throw before any write.
  for (std::uint64_t announced : {2u, 4u}) {
    auto wrong = std::make_shared<Message<RequestOperation>>();
    wrong->attachments.push_back(Attachment{chain_of({1, 2, 3}), announced});
    try {
      (void)fixture.send(make_batch<RequestOperation>({wrong}), buffer);
      ADD_FAILURE() << "an attachment of 3 bytes announced as " << announced << " was encoded";
    } catch (const error::BrokenInvariant& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("attachment yielded 3 bytes, but its length is {}", announced));
    }
    EXPECT_EQ(fixture.local->write_calls(), 0u);
  }
}

TEST(RawEncoder, AWriteFailureIsTransferFailedWithTheAddress) {
  StreamFixture fixture;
  // Makes every write on `local` fail with a broken-pipe error, which must come back as
  // TransferFailed naming the peer address.
  fixture.local->fail_writes(make_error_code(std::errc::broken_pipe));
  std::vector<std::uint8_t> buffer;
  auto result = fixture.send(make_batch<RequestOperation>({message<RequestOperation>(1)}), buffer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), NetworkError::Kind::TransferFailed);
  EXPECT_EQ(result.error().text(), "Failed to write message to 10.0.0.5:2049: " +
                                       make_error_code(std::errc::broken_pipe).message());
}

// Several batches go out in one write, frame after frame; a batch that
// cannot be encoded ends the call, after the ones before it were written.
TEST(RawEncoder, SeveralBatchesInOneWrite) {
  RawEncoder<RequestOperation> encoder;
  // 65,536 messages, one over the count limit, so batch 3 always fails to encode.
  std::vector<SharedMessage<RequestOperation>> too_many(MAX_MESSAGES_PER_BATCH + 1, message<RequestOperation>(0));
  const std::vector<OutgoingBatch<RequestOperation>> batches = {
      {NetworkRequestId{1}, make_batch<RequestOperation>({message<RequestOperation>(10, {Bytes(40000, 1)})})},
      {NetworkRequestId{2}, make_batch<RequestOperation>({message<RequestOperation>(20), message<RequestOperation>(21)})},
      {NetworkRequestId{3}, make_batch(too_many)},
      {NetworkRequestId{4}, make_batch<RequestOperation>({message<RequestOperation>(40)})},
  };
  for (bool vectored : {true, false}) {
    StreamFixture fixture;
    fixture.local->set_write_vectored(vectored);
    std::vector<std::uint8_t> buffer;
    // The first call sends batches 1 and 2. The second sends them again, then stops at batch 3, so
    // batch 4 is never encoded. That makes one write per call, two in all.
    auto all_good = async::testing::run_to_completion(
        fixture.io, encoder.encode_all_into(std::span(batches).first(2), buffer, *fixture.local, fixture.address));
    ASSERT_TRUE(all_good.has_value());
    auto stopped = async::testing::run_to_completion(
        fixture.io, encoder.encode_all_into(batches, buffer, *fixture.local, fixture.address));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().debug_text(), "InternalError(too many messages in batch: 65536 (max 65535))");
    EXPECT_EQ(fixture.local->write_calls(), 2u);

    // The wire holds batches 1 and 2 twice, and nothing of 3 or 4.
    auto protocol = RawProtocol::create(4, context::ContextFactory(std::nullopt));
    auto decoder = protocol->new_decoder_of<RequestOperation>();
    for (std::uint64_t expected : {1, 2, 1, 2}) {
      auto batch = async::testing::run_to_completion(fixture.io, decoder->decode_from(*fixture.peer, fixture.address));
      ASSERT_TRUE(batch.has_value()) << batch.error().debug_text();
      EXPECT_EQ(batch->request_id, NetworkRequestId{expected});
      EXPECT_EQ(batch->messages.size(), expected);
    }
    EXPECT_EQ(fixture.local->unread_outgoing(), 0u) << (vectored ? "vectored" : "copying");
  }
}

// The encoder and the decoder agree, zero runs included.
TEST(RawEncoder, RoundTripThroughTheDecoder) {
  StreamFixture fixture;
  auto protocol = RawProtocol::create(2, context::ContextFactory(std::nullopt));
  auto with_zeros = std::make_shared<Message<RequestOperation>>();
  with_zeros->protobuf_message.set_operation_id(5);
  FrozenChain chain = chain_of({9, 9});
  // Adds a run of 1,500,000 zeros right after the two data bytes, for 1,500,002 bytes in all.
  chain.apply_zeros_over(2, 1500000);
  with_zeros->attachments.push_back(Attachment::of(chain));
  std::vector<std::uint8_t> buffer;
  ASSERT_TRUE(fixture.send(make_batch<RequestOperation>({with_zeros, message<RequestOperation>(6)}), buffer));
  auto decoder = protocol->new_decoder_of<RequestOperation>();
  auto batch = async::testing::run_to_completion(fixture.io, decoder->decode_from(*fixture.peer, fixture.address));
  ASSERT_TRUE(batch.has_value()) << batch.error().debug_text();
  EXPECT_EQ(batch->request_id, NetworkRequestId{7});
  ASSERT_EQ(batch->messages.size(), 2u);
  // Index 1 is the last data byte and index 2 the first zero, so the border between data and zero
  // run is checked along with the final byte.
  auto bytes = batch->messages[0].attachments->get_owned(0).get();
  ASSERT_EQ(bytes.size(), 1500002u);
  EXPECT_EQ(bytes[1], 9);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[1500001], 0);
  EXPECT_EQ(batch->messages[1].protobuf_message.operation_id(), 6u);
}

}  // namespace
}  // namespace kelvane_common::network::raw
