#include "common/network/raw/raw_decoder.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async/testing/run.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/testing/memory_stream.h"
#include "common/proto/codec.h"

namespace kelvane_common::network::raw {
namespace {

using proto::file_protocol::ResponseOperation;
using Bytes = std::vector<std::uint8_t>;
using DecodeOutcome = Result<DecodedResponseBatch, NetworkError>;

struct Item {
  std::uint8_t type;
  Bytes data;
  std::optional<std::uint32_t> length_override = std::nullopt;
};

void put_le(Bytes& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A batch built byte by byte, independently of the encoder.
Bytes frame(std::uint64_t request_id, const std::vector<std::vector<Item>>& messages) {
  Bytes out;
  put_le(out, request_id, 8);
  put_le(out, messages.size(), 2);
  for (const auto& items : messages) {
    out.push_back(static_cast<std::uint8_t>(items.size()));
    for (const auto& item : items) {
      out.push_back(item.type);
      put_le(out, item.length_override.value_or(static_cast<std::uint32_t>(item.data.size())), 4);
      out.insert(out.end(), item.data.begin(), item.data.end());
    }
  }
  return out;
}

Bytes response(std::uint64_t operation_id) {
  ResponseOperation op;
  op.set_operation_id(operation_id);
  return proto::encode_to_vector(op);
}

Item pb(std::uint64_t operation_id) { return {1, response(operation_id)}; }
Item att(Bytes data) { return {2, std::move(data)}; }
Item att_of(std::size_t size, std::uint8_t fill) { return {2, Bytes(size, fill)}; }

Bytes bytes_of(std::span<const std::uint8_t> span) { return Bytes(span.begin(), span.end()); }

// The 25-byte example: request id 7, one message whose protobuf is 08 07
// (operation id 7) and one attachment AA BB.
const Bytes EXAMPLE = {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01, 0x02,
                       0x00, 0x00, 0x00, 0x08, 0x07, 0x02, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};

class RawDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { make(4); }

  void make(std::uint64_t arena_size) {
    protocol = RawProtocol::create(arena_size, context::ContextFactory(std::nullopt));
    auto [a, b] = testing::make_memory_stream_pair(io.get_executor());
    client = std::move(a);
    server = std::move(b);
    decoder = protocol->new_decoder_of<ResponseOperation>();
  }

  void send(const Bytes& bytes) {
    asio::const_buffer piece(bytes.data(), bytes.size());
    ASSERT_TRUE(async::testing::run_to_completion(io, server->write_all(std::span(&piece, 1))).has_value());
  }

  DecodeOutcome decode() { return async::testing::run_to_completion(io, decoder->decode_from(*client, address)); }

  // Starts a decode without waiting for it.
  void start_decode() {
    pending.reset();
    asio::co_spawn(io, decoder->decode_from(*client, address),
                   [this](std::exception_ptr e, DecodeOutcome outcome) {
                     if (!e) pending.emplace(std::move(outcome));
                   });
    async::testing::drain(io);
  }

  std::string error_text(const Bytes& bytes) {
    send(bytes);
    auto outcome = decode();
    return outcome ? std::string("decoded") : outcome.error().debug_text();
  }

  asio::io_context io;
  std::shared_ptr<RawProtocol> protocol;
  std::unique_ptr<testing::MemoryStream> client;
  std::unique_ptr<testing::MemoryStream> server;
  std::unique_ptr<RawDecoder<ResponseOperation>> decoder;
  std::optional<DecodeOutcome> pending;
  asio::ip::tcp::endpoint address{asio::ip::make_address("10.0.0.5"), 2049};
};

TEST_F(RawDecoderTest, DecodesTheExampleBatch) {
  ASSERT_EQ(EXAMPLE, frame(7, {{pb(7), att({0xAA, 0xBB})}}));
  send(EXAMPLE);
  auto batch = decode();
  ASSERT_TRUE(batch.has_value()) << batch.error().debug_text();
  EXPECT_EQ(batch->request_id, NetworkRequestId{7});
  ASSERT_EQ(batch->messages.size(), 1u);
  EXPECT_EQ(batch->messages[0].protobuf_message.operation_id(), 7u);
  ASSERT_TRUE(batch->messages[0].attachments.has_value());
  EXPECT_EQ(bytes_of(batch->messages[0].attachments->get_owned(0).get()), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(decoder->state().debug_text(), "None");
  EXPECT_EQ(decoder->buffered(), 0u);
}

// Every split point of a batch of two messages (one with two attachments,
// one without), and one byte per read, decode to the same result.
TEST_F(RawDecoderTest, SplitAtEveryByteDecodesTheSame) {
  const Bytes whole = frame(99, {{pb(1), att({1, 2, 3}), att({4})}, {pb(2)}});
  auto check = [&](const DecodeOutcome& batch, const std::string& where) {
    ASSERT_TRUE(batch.has_value()) << where << ": " << batch.error().debug_text();
    EXPECT_EQ(batch->request_id, NetworkRequestId{99}) << where;
    ASSERT_EQ(batch->messages.size(), 2u) << where;
    EXPECT_EQ(batch->messages[0].protobuf_message.operation_id(), 1u) << where;
    ASSERT_EQ(batch->messages[0].attachments->size(), 2u) << where;
    EXPECT_EQ(bytes_of(batch->messages[0].attachments->get_owned(0).get()), (Bytes{1, 2, 3})) << where;
    EXPECT_EQ(bytes_of(batch->messages[0].attachments->get_owned(1).get()), (Bytes{4})) << where;
    EXPECT_EQ(batch->messages[1].protobuf_message.operation_id(), 2u) << where;
    EXPECT_FALSE(batch->messages[1].attachments.has_value()) << where;
  };
  for (std::size_t split = 1; split < whole.size(); ++split) {
    start_decode();
    send(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(split)));
    async::testing::drain(io);
    ASSERT_FALSE(pending.has_value()) << "complete after " << split << " bytes";
    send(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(split), whole.end()));
    async::testing::drain(io);
    ASSERT_TRUE(pending.has_value()) << split;
    check(*pending, "split at " + std::to_string(split));
  }
  client->set_max_read_chunk(1);
  send(whole);
  check(decode(), "one byte per read");
}

TEST_F(RawDecoderTest, TheNextBatchStaysBufferedAndDecodesWithoutReading) {
  Bytes two = frame(1, {{pb(10)}});
  Bytes second = frame(2, {{pb(20), att({9})}});
  two.insert(two.end(), second.begin(), second.end());
  send(two);
  auto first = decode();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->request_id, NetworkRequestId{1});
  EXPECT_EQ(decoder->buffered(), second.size());
  // The peer is gone: only the buffer can give the second batch.
  server.reset();
  auto next = decode();
  ASSERT_TRUE(next.has_value()) << next.error().debug_text();
  EXPECT_EQ(next->request_id, NetworkRequestId{2});
  EXPECT_EQ(next->messages[0].protobuf_message.operation_id(), 20u);
  EXPECT_EQ(decode().error(), NetworkError::connection_closed());
}

TEST_F(RawDecoderTest, MalformedFramesAreInputErrorsWithTheirText) {
  const std::string prefix = "InputError(Failed to decode message from 10.0.0.5:2049: InputError(";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  Bytes garbage_pb = {0x08};  // a varint key without its value
  std::vector<Case> cases = {
      {"count 0", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Invalid message count: 0"},
      {"item count 0", frame(1, {{}}), "Invalid item count: 0"},
      {"item type 3", frame(1, {{{3, {}}}}), "Invalid item type: 3"},
      {"item type ff", frame(1, {{{0xff, {}}}}), "Invalid item type: ff"},
      {"two protobufs", frame(1, {{pb(1), pb(2)}}), "Invalid item index: 1"},
      {"attachment first", frame(1, {{att({1})}}), "Attachment must follow protocol buffer message: 0"},
      {"item too large", frame(1, {{{1, {}, 2097153}}}), "Item is too large: 2097153"},
      {"declared length over the batch", frame(1, {{{1, {}, 0xFFFFFFFF}}}),
       "Message is too large: 11 + 4294967295 > 3145728"},
      {"two attachments over 2 MiB", frame(1, {{pb(1), att_of(1500000, 1), att_of(1500000, 2)}}),
       "Attachment is too large for memory: 2097152 < 1500000"},
      {"protobuf garbage", frame(1, {{{1, garbage_pb}}}), "failed to decode Protobuf message: "},
  };
  for (const auto& c : cases) {
    make(4);
    std::string text = error_text(c.bytes);
    EXPECT_EQ(text.rfind(prefix + c.text, 0), 0u) << c.name << ": " << text;
  }
}

// Exact limits, one under (accepted) and one over (refused at the header of
// the item that would cross the limit).
TEST_F(RawDecoderTest, ItemAndBatchLimits) {
  {
    make(1);
    send(frame(1, {{pb(1), att_of(2097152, 7)}}));
    auto batch = decode();
    ASSERT_TRUE(batch.has_value()) << batch.error().debug_text();
    EXPECT_EQ(batch->messages[0].attachments->get_owned(0).len(), 2097152u);
  }
  {
    make(1);
    EXPECT_EQ(error_text(frame(1, {{pb(1), att_of(2097153, 7)}})),
              "InputError(Failed to decode message from 10.0.0.5:2049: InputError(Item is too large: 2097153))");
  }
  // First message: 1 + (5 + 2) + (5 + 2097152) = 2097165 bytes; second:
  // 1 + (5 + 2) + (5 + n); with the 10-byte header n = 1048540 fills the
  // batch to exactly 3145728 bytes.
  const Bytes exact = frame(1, {{pb(1), att_of(2097152, 1)}, {pb(2), att_of(1048540, 2)}});
  ASSERT_EQ(exact.size(), MAX_BATCH_MESSAGE_SIZE);
  {
    make(2);
    send(exact);
    auto batch = decode();
    ASSERT_TRUE(batch.has_value()) << batch.error().debug_text();
    EXPECT_EQ(batch->messages[1].attachments->get_owned(0).len(), 1048540u);
  }
  {
    make(2);
    EXPECT_EQ(error_text(frame(1, {{pb(1), att_of(2097152, 1)}, {pb(2), att_of(1048541, 2)}})),
              "InputError(Failed to decode message from 10.0.0.5:2049: InputError(Message is too large: "
              "2097183 + 1048541 > 3145728))");
  }
}

TEST_F(RawDecoderTest, HeldAttachmentsKeepTheirBytesAcrossLaterBatches) {
  make(2);
  send(frame(1, {{pb(1), att_of(1000, 0x11)}}));
  auto first = decode();
  ASSERT_TRUE(first.has_value());
  ArcAttachment kept = first->messages[0].attachments->get_owned(0);
  first = DecodeOutcome();  // only the ArcAttachment holds the lease now
  for (std::uint8_t fill = 0x20; fill < 0x30; ++fill) {
    send(frame(fill, {{pb(fill), att_of(1000, fill)}}));
    auto later = decode();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->messages[0].attachments->get_owned(0).get()[999], fill);
  }
  EXPECT_EQ(bytes_of(kept.get()), Bytes(1000, 0x11));
}

TEST_F(RawDecoderTest, AnExhaustedArenaMakesTheDecoderWaitUntilALeaseReturns) {
  make(1);
  send(frame(1, {{pb(1), att({1})}}));
  auto first = decode();
  ASSERT_TRUE(first.has_value());
  auto attachments = first->messages[0].attachments;
  first = DecodeOutcome();

  send(frame(2, {{pb(2), att({2})}}));
  start_decode();
  EXPECT_FALSE(pending.has_value());
  EXPECT_EQ(decoder->state().phase, DecodePhase::WaitingForItemData);

  attachments.reset();  // the last handle: the lease returns to the arena
  async::testing::drain(io);
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->has_value()) << pending->error().debug_text();
  EXPECT_EQ(bytes_of((*pending)->messages[0].attachments->get_owned(0).get()), (Bytes{2}));
}

// The reader's shutdown signal reaches a decoder waiting for attachment
// memory; the call gives up with nothing lost, and a later call continues.
TEST_F(RawDecoderTest, AnInterruptEndsTheWaitForAttachmentMemory) {
  make(1);
  send(frame(1, {{pb(1), att({1})}}));
  auto first = decode();
  ASSERT_TRUE(first.has_value());
  auto attachments = first->messages[0].attachments;
  first = DecodeOutcome();

  send(frame(2, {{pb(2), att({2})}}));
  WaitInterrupt interrupt;
  bool aborted = false;
  asio::co_spawn(io, decoder->decode_from(*client, address, &interrupt),
                 [&](std::exception_ptr e, DecodeOutcome) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const asio::system_error& error) {
                     aborted = error.code() == asio::error::operation_aborted;
                   }
                 });
  async::testing::drain(io);
  ASSERT_TRUE(interrupt.waiting);
  interrupt.interrupt();
  async::testing::drain(io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(protocol->arena()->available(), 0u);

  // A later call after the interrupt fails at once, before waiting.
  aborted = false;
  asio::co_spawn(io, decoder->decode_from(*client, address, &interrupt),
                 [&](std::exception_ptr e, DecodeOutcome) { aborted = e != nullptr; });
  async::testing::drain(io);
  EXPECT_TRUE(aborted);

  attachments.reset();
  auto second = decode();
  ASSERT_TRUE(second.has_value()) << second.error().debug_text();
  EXPECT_EQ(bytes_of(second->messages[0].attachments->get_owned(0).get()), (Bytes{2}));
}

// Messages of one batch share a lease while their attachments fit, so a
// batch never waits for a lease that its own earlier messages hold.
TEST_F(RawDecoderTest, MessagesOfABatchShareLeasesAndNeverWaitOnThemselves) {
  make(2);
  std::vector<std::vector<Item>> messages;
  for (std::uint64_t i = 0; i < 300; ++i) messages.push_back({pb(i), att({static_cast<std::uint8_t>(i)})});
  send(frame(1, messages));
  auto batch = decode();
  ASSERT_TRUE(batch.has_value()) << batch.error().debug_text();
  ASSERT_EQ(batch->messages.size(), 300u);
  EXPECT_EQ(protocol->arena()->available(), 1u);
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(bytes_of(batch->messages[i].attachments->get_owned(0).get()), (Bytes{static_cast<std::uint8_t>(i)}));
  }
  batch = DecodeOutcome();
  EXPECT_EQ(protocol->arena()->available(), 2u);

  // A message that no longer fits beside the earlier ones moves, with the
  // attachments it already has, to a fresh lease.
  send(frame(2, {{pb(1), att_of(1'000'000, 0x11)}, {pb(2), att_of(500'000, 0x22), att_of(900'000, 0x33)}}));
  batch = decode();
  ASSERT_TRUE(batch.has_value()) << batch.error().debug_text();
  EXPECT_EQ(bytes_of(batch->messages[0].attachments->get_owned(0).get()), Bytes(1'000'000, 0x11));
  EXPECT_EQ(bytes_of(batch->messages[1].attachments->get_owned(0).get()), Bytes(500'000, 0x22));
  EXPECT_EQ(bytes_of(batch->messages[1].attachments->get_owned(1).get()), Bytes(900'000, 0x33));
  EXPECT_EQ(protocol->arena()->available(), 0u);
  batch = DecodeOutcome();

  // Three leases' worth in one batch with an arena of two: an input error,
  // not a wait for itself.
  send(frame(3, {{pb(1), att_of(1'000'000, 1)}, {pb(2), att_of(1'100'000, 2)}, {pb(3), att_of(1'000'000, 3)}}));
  auto refused = decode();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NetworkError::Kind::InputError);
  EXPECT_NE(refused.error().debug_text().find("need more memory than the arena holds: 2 leases"), std::string::npos)
      << refused.error().debug_text();
  decoder.reset();
  EXPECT_EQ(protocol->arena()->available(), 2u);
}

// A call abandoned in the middle of an attachment keeps what it read: the
// next call completes the same batch with every byte in place.
TEST_F(RawDecoderTest, ADecodeCancelledInTheMiddleOfAnAttachmentLosesNothing) {
  Bytes data(100'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes whole = frame(9, {{pb(9), att(data)}});
  send(Bytes(whole.begin(), whole.begin() + 60'000));
  WaitInterrupt interrupt;
  bool aborted = false;
  asio::co_spawn(io, decoder->decode_from(*client, address, &interrupt),
                 [&](std::exception_ptr e, DecodeOutcome) { aborted = e != nullptr; });
  async::testing::drain(io);
  ASSERT_EQ(decoder->state().phase, DecodePhase::WaitingForItemData);
  ASSERT_GT(decoder->state().item_filled, 0u);
  interrupt.interrupt();
  async::testing::drain(io);
  EXPECT_TRUE(aborted);

  send(Bytes(whole.begin() + 60'000, whole.end()));
  auto batch = decode();
  ASSERT_TRUE(batch.has_value()) << batch.error().debug_text();
  EXPECT_EQ(bytes_of(batch->messages[0].attachments->get_owned(0).get()), data);
}

// The small allowance of a message's heap budget comes once per batch: many
// messages that each stay within their own allowance are refused together.
TEST_F(RawDecoderTest, TheHeapAllowanceIsOnePerBatch) {
  Bytes empty_elements;
  for (int i = 0; i < 20; ++i) empty_elements.insert(empty_elements.end(), {0x2A, 0x00});  // delegations_issued {}
  ResponseOperation alone;
  ASSERT_TRUE(proto::decode_into(alone, empty_elements).has_value());

  std::vector<std::vector<Item>> messages(2000, std::vector<Item>{{1, empty_elements}});
  auto refused = [&] {
    send(frame(1, messages));
    return decode();
  }();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NetworkError::Kind::InputError);
  EXPECT_NE(refused.error().debug_text().find("bytes of memory for 40 bytes on the wire"), std::string::npos)
      << refused.error().debug_text();
}

// The heap a decoded batch keeps: its list of messages (each message's place
// in it, the top-level object included), what each protocol-buffer message
// holds beyond that object, and the attachment ranges.
std::size_t kept_bytes(const DecodedResponseBatch& batch) {
  std::size_t kept = batch.messages.capacity() * sizeof(DecodedMessage<ResponseOperation>);
  for (const auto& message : batch.messages) {
    kept += message.protobuf_message.SpaceUsedLong() - sizeof(ResponseOperation);
    if (message.attachments) kept += message.attachments->ranges().capacity() * sizeof(AttachmentRange);
  }
  return kept;
}

// Each decoded message keeps its place in the batch's list, however short
// it is on the wire: a batch keeps at most MAX_DECODED_EXPANSION times its
// bytes plus one allowance, and one of 65,535 empty messages (six bytes each)
// is refused. The replies to a large wave of commits, the shortest replies
// a server sends, still decode.
TEST_F(RawDecoderTest, ABatchKeepsAtMostItsBudgetCountingEachMessage) {
  struct Case {
    const char* name;
    std::size_t count;
    Item item;
    bool accepted;
  };
  ResponseOperation commit;
  commit.set_operation_id(1);
  commit.mutable_commit_response()->mutable_journal_nonce()->set_epoch(1);
  commit.mutable_commit_response()->mutable_journal_nonce()->set_nonce(1);
  const Case cases[] = {
      {"one empty message", 1, {1, {}}, true},
      {"5,000 empty messages", 5000, {1, {}}, true},
      {"65,535 empty messages", 65535, {1, {}}, false},
      {"65,535 empty messages with an attachment each", 65535, {2, {}}, false},
      {"5,000 commit replies", 5000, {1, proto::encode_to_vector(commit)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(4);
    std::vector<Item> items = {c.item};
    if (c.item.type == 2) items = {{1, {}}, c.item};
    const Bytes bytes = frame(1, std::vector<std::vector<Item>>(c.count, items));
    send(bytes);
    auto batch = decode();
    ASSERT_EQ(batch.has_value(), c.accepted) << (batch ? "" : batch.error().debug_text());
    if (batch) {
      ASSERT_EQ(batch->messages.size(), c.count);
      EXPECT_LE(kept_bytes(*batch), proto::MAX_DECODED_EXPANSION * bytes.size() + BATCH_HEAP_ALLOWANCE);
    } else {
      EXPECT_NE(batch.error().debug_text().find("Decoded messages would take more memory than"), std::string::npos)
          << batch.error().debug_text();
    }
  }
}

TEST_F(RawDecoderTest, PeerCloseOrResetIsConnectionClosed) {
  server.reset();
  EXPECT_EQ(decode().error(), NetworkError::connection_closed());

  make(4);
  send(Bytes(EXAMPLE.begin(), EXAMPLE.begin() + 15));
  server.reset();
  EXPECT_EQ(decode().error(), NetworkError::connection_closed());

  make(4);
  start_decode();
  server->reset_peer();
  async::testing::drain(io);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->error(), NetworkError::connection_closed());
}

TEST_F(RawDecoderTest, AMessageWithoutAttachmentsLeasesNothing) {
  make(1);
  send(frame(3, {{pb(5)}}));
  auto batch = decode();
  ASSERT_TRUE(batch.has_value());
  EXPECT_FALSE(batch->messages[0].attachments.has_value());
  EXPECT_EQ(protocol->arena()->available(), 1u);
  const std::string text = batch->messages[0].debug_text();
  EXPECT_EQ(text.rfind("DecodedMessage { protobuf_message: ResponseOperation {", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(", attachments: [] }")) << text;
}

}  // namespace
}  // namespace kelvane_common::network::raw
