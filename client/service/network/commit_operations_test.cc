/*
 * Tests for the commit path of the protocol client: the attachment helpers `freeze_attachment` and
 * `attachment_crc64` on their own, then `commit_unconditional` and the `conditional_*` calls
 * against the fake file server of `FileServerFixture`. `CommitTest` installs a commit responder
 * that hands out increasing journal nonces and remembers the offset of each message's first write,
 * so a test can map every returned nonce back to the batch that produced it. Tests hold part of
 * the slot pool to force commits into waves, and they add fault rules to drop, delay, duplicate or
 * refuse messages. `finish_moving_clock` drives the fake clock so that retries and deadlines
 * happen without real waiting. `ConditionalTest` answers every conditional change with one fixed
 * commit reply and keeps the last request, which each case then inspects field by field.
 */
#include "client/service/network/commit_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/cache/cache.h"
#include "client/cache/file/file_data_cache.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/service/network/protocol_client.h"
#include "client/service/testing/file_server_fixture.h"
#include "common/bytes/cow.h"
#include "common/bytes/shared_bytes.h"
#include "common/crc/crc64.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::service::network {
namespace {

using namespace std::chrono_literals;
using kelvane_common::bytes::SharedBytes;
using kelvane_common::bytes::chain::ChainBuffer;
using kelvane_common::bytes::chain::ChainBufferItem;
using kelvane_common::bytes::cow::CowBuffer;
using kelvane_common::bytes::view::BufferView;
using kelvane_common::error::BrokenInvariant;
using kelvane_common::types::FileOffset;
using testing::Fault;
using testing::FaultRule;
using testing::Reply;
namespace fp = kelvane_common::proto::file_protocol;

// Unconditional commits carry no `request_data` variant; their work travels in the `commands`
// list, which is what the responder below reads from. The fixture routes them by this empty case.
constexpr auto COMMIT = fp::RequestOperation::REQUEST_DATA_NOT_SET;
using RequestCaseList = std::array<fp::RequestOperation::RequestDataCase, 8>;
constexpr std::uint64_t CRC64_XZ_CHECK = 0x995DC9BBDF1939FAull;  // of "123456789"

// Reinterprets the characters of `text` as bytes without copying, so the span is only valid while
// `text` is. With string literals that is the whole program.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// Builds a one-piece chain holding a copy of `text` at offset 0, so its length is the text length;
// for example "data" gives the 4-byte attachment the wave test expects. A shared byte string is
// not a snapshot view, so `freeze_attachment` copies it.
ChainBuffer chain_of(std::string_view text) {
  ChainBuffer chain;
  chain.apply_over_internal(0, ChainBufferItem::bytes(SharedBytes::copy_from(bytes_of(text))));
  return chain;
}

// A chain made of a single static zero run, which allocates no bytes. This lets tests build
// attachments of 1 MiB, 2 MiB and more cheaply.
ChainBuffer zeros_of(std::uint64_t length) {
  ChainBuffer chain;
  chain.apply_over_internal(0, ChainBufferItem::static_zero_data(length));
  return chain;
}

// An independent, table-driven CRC-64 (ECMA polynomial, reflected, seeded with 0) over one flat
// byte vector. Tests compare `attachment_crc64` over pieces against this value.
std::uint64_t reference_crc(const std::vector<std::byte>& bytes) {
  return kelvane_common::crc::crc64_ecma_refl_table(
      0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The attribute cache and the file-data cache whose references the
// transactions of a batch carry.
struct Caches {
  using AttributeEngine = cache::engine::CacheEngine<InodeIdV1, cache::InodeMetadata>;
  // A hash-map engine for 64 entries. The dereference relies on the builder returning a value.
  AttributeEngine attributes =
      *cache::engine::CacheEngineBuilder::build_hash_map<InodeIdV1, cache::InodeMetadata>(64);
  cache::file::FileDataCache data{256, 30s};

  // Inserts inode metadata with the given size, marks it dirty under nonce 9, and returns a
  // reference to it. The size set here is the cached "live" size. For example, the metadata test
  // caches 8192 but passes attributes with 4096; without an authoritative size, 8192 is what goes
  // on the wire.
  operations::InodeMetadataRef cached_attributes(std::uint64_t inode, std::uint64_t size) const {
    cache::InodeMetadata metadata;
    metadata.attributes.inode_id = InodeIdV1(inode);
    metadata.attributes.size = size;
    metadata.validity = cache::CacheValidity::dirty(vfs::RequestNonce{9});
    // `take_ref` turns the insert result into the reference that
    // `FileSystemTransaction::add_attributes` takes. The dereference assumes the insert produced
    // one, which holds for the fresh keys the tests use.
    return *std::move(attributes.try_insert(InodeIdV1(inode), metadata)).take_ref();
  }

  // Builds one unconditional data transaction for `inode`. Its command fields are, in order:
  // inode, offset, new file size, prepend_zeroes and data_len. The new size is offset +
  // prepend_zeroes + length. For example, offset 65536 with 8192 prepended zeroes and no
  // attachment gives 73728, as `DataTransactionsOnTheWire` checks.
  UnconditionalTransaction write(std::uint64_t inode, std::uint64_t offset, std::optional<ChainBuffer> attachment,
                                 std::uint64_t prepend_zeroes = 0) const {
    // Without an attachment, `data_len` is 0. A test that wants a mismatch overwrites `data_len`
    // afterwards.
    const std::uint64_t length = attachment ? attachment->len() : 0;
    // The data reference comes from the file-data cache, so the transaction refers to a cache
    // entry of the same inode.
    UnconditionalData data{*this->data.get_or_create_ref(InodeIdV1(inode)),
                           vfs::RequestNonce{5},
                           std::nullopt,
                           {InodeIdV1(inode), FileOffset(offset), offset + prepend_zeroes + length, prepend_zeroes,
                            length},
                           std::move(attachment)};
    return UnconditionalTransaction(std::move(data));
  }
};

// One batch of one write whose offset names the batch: i * 4096.
std::vector<UnconditionalTransactionBatch> numbered_batches(const Caches& caches, std::size_t count) {
  std::vector<UnconditionalTransactionBatch> batches(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Every write goes to inode 2 with the 4 bytes "data". Only the offset differs, which is what
    // lets `offset_committed_at` identify the batch.
    batches[i].transactions.push_back(caches.write(2, i * 4096, chain_of("data")));
  }
  return batches;
}

// A server that commits: each applied message gets the next journal nonce,
// and the offset of its first write is remembered beside it.
class CommitTest : public testing::FileServerFixture {
 protected:
  // Replaces the commit responder for the fixture's lifetime. Tests that need other answers call
  // `set_responder` again.
  CommitTest() {
    server().set_responder(COMMIT, [this](const fp::RequestOperation& request) {
      // The responder can run while the test thread reads `received()` and `offsets_`, so both
      // sides take this mutex.
      std::lock_guard lock(mutex_);
      // Pre-increment makes the first nonce 1. Nonces then rise strictly in the order messages are
      // applied, which is what the "in batch order" checks compare.
      ++journal_;
      received_.push_back(request);
      // Only messages whose first command is a write record an offset. Looking up any other nonce
      // through `offset_committed_at` therefore throws.
      if (request.commands_size() > 0 && request.commands(0).has_write_data()) {
        offsets_[journal_] = request.commands(0).write_data().offset();
      }
      Reply reply;
      // The epoch is always 3, so tests can assert it for every returned nonce.
      auto* nonce = reply.response.mutable_commit_response()->mutable_journal_nonce();
      nonce->set_epoch(3);
      nonce->set_nonce(journal_);
      return reply;
    });
  }

  // Returns a copy taken under the lock, so callers can iterate without holding it while the
  // server keeps appending.
  std::vector<fp::RequestOperation> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::uint64_t offset_committed_at(std::uint64_t nonce) const {
    std::lock_guard lock(mutex_);
    // `at()` throws `std::out_of_range` for a nonce this responder never issued. A nonce the
    // client invented therefore fails the test instead of reading as offset 0.
    return offsets_.at(nonce);
  }

  // Runs a commit to its end while moving the fake clock over what it waits
  // for: short waits (back-offs, a delayed answer) at once, a long one (the
  // deadline of a dropped answer) only once nothing has moved for a while
  // since the last request arrived, so that a reply still on its way is not
  // timed out by the test.
  template <typename T>
  T finish_moving_clock(std::future<T>& future) {
    // Any timer due within 500 ms of fake time fires at once. This covers back-offs and the 300 ms
    // delayed-reply fault without waiting for quiet.
    constexpr auto SHORT_WAIT = 500ms;
    // Real time that must pass without change after a new request before a far timer is fired. It
    // lets a reply still in flight arrive before its deadline.
    constexpr auto QUIET_AFTER_REQUEST = std::chrono::milliseconds(250);
    // The shorter quiet period, used when no request has arrived since the last advance, so
    // nothing is in flight to protect.
    constexpr auto QUIET = std::chrono::milliseconds(10);
    // A guard against a hang, not a timing check: a sanitizer build on a
    // loaded machine needs far more than a release build.
    const auto limit = std::chrono::steady_clock::now() + 6 * testing::REAL_TIME_LIMIT;
    auto last_change = std::chrono::steady_clock::now();
    // The request count and the next timer together describe progress. A change in either resets
    // the quiet period.
    auto seen = std::pair(server().request_messages(), clock().next_timer());
    // The request count at the last clock advance. Comparing with it tells whether a new request
    // has arrived since then.
    std::size_t requests_at_last_advance = 0;
    // Polls every 2 ms of real time until the commit's future is ready.
    while (future.wait_for(2ms) != std::future_status::ready) {
      const auto now = std::chrono::steady_clock::now();
      if (now > limit) {
        ADD_FAILURE() << "commit did not finish";
        // Aborting rather than returning: a commit that is still running holds references into the
        // fixture, so the test cannot unwind safely while it runs.
        std::abort();
      }
      const auto state = std::pair(server().request_messages(), clock().next_timer());
      if (state != seen) {
        seen = state;
        last_change = now;
      }
      const auto next = state.second;
      // With no timer armed there is nothing to advance. The loop waits for real work, such as the
      // server's reply, to move things on.
      if (next == kelvane_common::time::Instant::max()) continue;
      // Picks the quiet period described above.
      const auto quiet = state.first == requests_at_last_advance ? QUIET : QUIET_AFTER_REQUEST;
      // Advances either for a near timer or after a quiet spell. For example, the 11 s duplicate
      // fault leaves a far deadline armed; the loop waits 250 ms of quiet after the request and
      // then jumps straight to it.
      if (next <= clock().now() + SHORT_WAIT || now - last_change > quiet) {
        // Moves fake time exactly to the next timer, so only what is due at that instant fires,
        // not later deadlines.
        clock().advance(next - clock().now());
        requests_at_last_advance = state.first;
        // Counts the advance as a change, so the next far timer again needs a full quiet period.
        last_change = now;
      }
    }
    // Only reached once the future is ready. `get()` rethrows any exception the commit raised.
    return future.get();
  }

  // Shared by every case of a test, so cache entries from earlier cases stay in it.
  Caches caches_;

 private:
  mutable std::mutex mutex_;
  // The last journal nonce handed out. It keeps counting across clients and cases within one test.
  std::uint64_t journal_ = 0;
  std::vector<fp::RequestOperation> received_;
  // Maps a journal nonce to the offset of the first write in the message it acknowledged.
  std::map<std::uint64_t, std::uint64_t> offsets_;
};

TEST_F(CommitTest, BatchesGoOutInWavesAsWideAsTheFreeSlotsAndNoncesKeepBatchOrder) {
  auto client = make_client();
  auto pool = client.parts().slot_pool;
  // Holding this range leaves only slots DEFAULT_SLOT_POOL_SIZE - 2 and DEFAULT_SLOT_POOL_SIZE - 1
  // for the commit, as the slot checks below expect.
  auto held = run(pool->acquire_range(DEFAULT_SLOT_POOL_SIZE - 2, DEFAULT_SLOT_POOL_SIZE - 2));
  ASSERT_TRUE(held.has_value());

  auto batches = numbered_batches(caches_, 5);
  auto nonces = run(client.commit_unconditional(batches, 7));
  ASSERT_TRUE(nonces.has_value()) << nonces.error().debug_text();
  ASSERT_EQ(nonces->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*nonces)[i].epoch, 3u);
    // Each nonce must point back to its own batch: the nonce at index 3, for example, must be the
    // one under which the message with offset 12288 was applied.
    EXPECT_EQ(offset_committed_at((*nonces)[i].nonce), i * 4096) << "nonce " << i << " belongs to another batch";
  }

  // Waves of 2, 2 and 1 messages, each on the two free slots, with
  // consecutive operation ids in batch order.
  std::vector<std::uint64_t> request_ids;
  std::map<std::uint64_t, std::size_t> wave_sizes;
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    // Messages of one wave share a request id. Collecting consecutive distinct ids counts the
    // waves.
    if (request_ids.empty() || request_ids.back() != request.request_id) request_ids.push_back(request.request_id);
    ++wave_sizes[request.request_id];
    // Operation ids run on from FIRST_OPERATION_ID in batch order, across wave boundaries.
    EXPECT_EQ(request.operation_id, FIRST_OPERATION_ID + i);
    // The slots alternate: messages 0, 2 and 4 use the lower free slot, messages 1 and 3 the
    // upper.
    EXPECT_EQ(request.slot, std::optional<std::uint32_t>(DEFAULT_SLOT_POOL_SIZE - 2 + i % 2));
    EXPECT_EQ(request.user, std::nullopt);
    EXPECT_EQ(request.variant, COMMIT);
    EXPECT_EQ(request.commands, 1u);
    // Each message carries a single attachment, the 4 bytes of "data".
    EXPECT_EQ(request.attachment_lengths, std::vector<std::uint64_t>{4});
  }
  // Five messages on two slots make ceil(5 / 2) = 3 waves, sized 2, 2 and 1.
  ASSERT_EQ(request_ids.size(), 3u);
  EXPECT_EQ(wave_sizes[request_ids[0]], 2u);
  EXPECT_EQ(wave_sizes[request_ids[1]], 2u);
  EXPECT_EQ(wave_sizes[request_ids[2]], 1u);
  EXPECT_TRUE(server().slot_violations().empty());
  // Once the held range is released the pool must be empty, which shows the commit returned every
  // slot it took.
  held->clear();
  EXPECT_EQ(pool->usage_snapshot().in_use, 0u);
}

TEST_F(CommitTest, AFailureInALaterWaveFailsTheCommitWithoutNonces) {
  auto client = make_client();
  auto held = run(client.parts().slot_pool->acquire_range(DEFAULT_SLOT_POOL_SIZE - 2, DEFAULT_SLOT_POOL_SIZE - 2));
  ASSERT_TRUE(held.has_value());
  // The rule at message 3 lands in the second wave. Its NoEntry status surfaces as the NoSuchFile
  // kind of the commit's error.
  server().add_fault(FaultRule::at(3, Fault::with_status(fp::NoEntry)));
  auto batches = numbered_batches(caches_, 5);
  auto nonces = run(client.commit_unconditional(batches, 1));
  ASSERT_FALSE(nonces.has_value());
  EXPECT_EQ(nonces.error(), err::FileError(err::FileError::Kind::NoSuchFile));
  // The first two waves (four messages) were sent. The failure stops the commit before a third
  // wave goes out, and no nonces are returned for the messages that were applied.
  EXPECT_EQ(server().request_messages(), 4u) << "the third wave is never sent";
}

TEST_F(CommitTest, NoBatchesSendNothing) {
  auto client = make_client();
  std::vector<UnconditionalTransactionBatch> batches;
  // An empty batch list completes with an empty nonce list and no traffic.
  auto nonces = run(client.commit_unconditional(batches, 1));
  ASSERT_TRUE(nonces.has_value());
  EXPECT_TRUE(nonces->empty());
  EXPECT_EQ(server().request_messages(), 0u);
}

TEST_F(CommitTest, DataTransactionsOnTheWire) {
  // 1572864 bytes is 1.5 MiB, above the 1 MiB step. The CRC therefore feeds this one zero run in
  // two steps of 1 MiB and 512 KiB.
  const ChainBuffer zeros = zeros_of(1572864);
  // The same zeros as a flat vector, for the reference CRC.
  const std::vector<std::byte> zero_bytes(1572864);

  struct Case {
    const char* label;
    std::optional<ChainBuffer> attachment;
    std::uint64_t prepend_zeroes;
    bool crc_disabled;
    std::optional<std::uint64_t> crc;
  };
  std::vector<Case> cases;
  cases.push_back({"check bytes", chain_of("123456789"), 0, false, CRC64_XZ_CHECK});
  cases.push_back({"one zero piece fed in two steps", zeros, 0, false, reference_crc(zero_bytes)});
  // A hole-only write: 8192 prepended zeroes and no attachment. The expected new size is 65536 +
  // 8192 = 73728, and neither a checksum nor an attachment is sent.
  cases.push_back({"whiteout without attachment", std::nullopt, 8192, false, std::nullopt});
  // The same bytes as the first case, but with checksums switched off in the client options, so
  // the `crc64` field must be absent.
  cases.push_back({"checksums switched off", chain_of("123456789"), 0, true, std::nullopt});

  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto options = direct_options();
    options.crc_disabled = c.crc_disabled;
    auto client = make_client(std::move(options));
    // The responder's records accumulate across cases because the server lives for the whole test.
    // Only the one message added by this case is examined.
    const std::size_t before = received().size();
    const std::uint64_t length = c.attachment ? c.attachment->len() : 0;
    std::vector<UnconditionalTransactionBatch> batches(1);
    // Moves the case's attachment into the transaction, leaving `c.attachment` empty. The expected
    // length was taken before the move.
    batches[0].transactions.push_back(caches_.write(6, 65536, std::move(c.attachment), c.prepend_zeroes));
    auto nonces = run(client.commit_unconditional(batches, 1));
    ASSERT_TRUE(nonces.has_value()) << nonces.error().debug_text();

    auto all = received();
    ASSERT_EQ(all.size(), before + 1);
    const auto& command = all.back().commands(0);
    EXPECT_EQ(command.set_attributes_size(), 0);
    ASSERT_TRUE(command.has_write_data());
    const auto& write = command.write_data();
    EXPECT_EQ(write.inode_location().inode_id(), 6u);
    EXPECT_EQ(write.offset(), 65536u);
    EXPECT_EQ(write.length(), length);
    ASSERT_TRUE(write.has_new_file_size());
    // For example, "check bytes" expects 65536 + 0 + 9 = 65545.
    EXPECT_EQ(write.new_file_size(), 65536 + c.prepend_zeroes + length);
    ASSERT_TRUE(write.has_prepend_zeroes());
    EXPECT_EQ(write.prepend_zeroes(), c.prepend_zeroes);
    // The checksum field is present exactly when a CRC is expected: never without an attachment,
    // and never when checksums are disabled.
    EXPECT_EQ(write.has_crc64(), c.crc.has_value());
    if (c.crc) EXPECT_EQ(write.crc64(), *c.crc);
    const auto record = server().requests().back();
    // A write without an attachment sends no attachment at all, not one of zero length. Contrast
    // the conditional write at the end of the file, which does send a zero-length attachment.
    EXPECT_EQ(record.attachment_lengths,
              length ? std::vector<std::uint64_t>{length} : std::vector<std::uint64_t>{});
    EXPECT_FALSE(std::get<UnconditionalData>(batches[0].transactions[0].value()).attachment.has_value())
        << "the attachment moves into the request";
  }
}

TEST_F(CommitTest, MetadataTransactionsOnTheWire) {
  auto client = make_client();
  // An empty file-system transaction under nonce 4, to which the two attribute updates below are
  // added.
  operations::FileSystemTransaction stale = operations::FileSystemTransaction::empty(vfs::RequestNonce{4});
  vfs::InodeAttributes attributes;
  attributes.inode_id = InodeIdV1(2);
  attributes.size = 4096;
  // Inode 2 is cached at 8192 but given attributes of 4096. Added without authority, it keeps the
  // cached live size 8192, as `expected` says.
  stale.add_attributes(caches_.cached_attributes(2, 8192), attributes);
  attributes.inode_id = InodeIdV1(3);
  // Inode 3 is also cached at 8192, but its 4096 is authoritative, so 4096 is what is sent.
  stale.add_attributes_with_authoritative_size(caches_.cached_attributes(3, 8192), attributes);

  std::vector<UnconditionalTransactionBatch> batches(1);
  batches[0].transactions.push_back(UnconditionalTransaction(UnconditionalMetadata{std::move(stale)}));
  // A data write in the same batch, so one message carries two commands: metadata first, then the
  // write.
  batches[0].transactions.push_back(caches_.write(2, 0, chain_of("private")));
  // The capture is in place before the commit so it collects every line the commit logs.
  kelvane_common::log::Capture logs;
  auto nonces = run(client.commit_unconditional(batches, 12));
  ASSERT_TRUE(nonces.has_value()) << nonces.error().debug_text();

  auto all = received();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].commands_size(), 2);
  const auto& metadata = all[0].commands(0);
  // The metadata command sets no command variant; it carries only `set_attributes` entries.
  EXPECT_EQ(metadata.command_case(), fp::UnconditionalCommand::COMMAND_NOT_SET);
  ASSERT_EQ(metadata.set_attributes_size(), 2);
  struct Expected {
    std::uint64_t inode;
    std::uint64_t size;
  };
  const Expected expected[] = {{2, 8192}, {3, 4096}};  // live size unless authoritative
  for (int i = 0; i < 2; ++i) {
    const auto& set = metadata.set_attributes(i);
    EXPECT_EQ(set.inode_location().inode_id(), expected[i].inode);
    EXPECT_EQ(set.inode_location().inode_location(), 0u);
    EXPECT_EQ(set.attributes().size(), expected[i].size) << "inode " << expected[i].inode;
    // Only the attributes block is filled in; none of the setattr-style fields are used for these
    // updates.
    EXPECT_FALSE(set.has_mode() || set.has_uid() || set.has_gid() || set.has_size() || set.has_set_to_now());
  }
  // Exactly one of the two updates logs the stale-size override.
  EXPECT_EQ(logs.count_containing("overriding stale size"), 1u);
  EXPECT_TRUE(all[0].commands(1).has_write_data());
  EXPECT_TRUE(logs.contains(
      "Converting WriteFileData command for inode_id=InodeId(0x2), offset=0, data_len=7, prepend_zeroes=0"));
  EXPECT_TRUE(logs.contains("commit_unconditional(): batch_num=12 sending 1 requests: [UnconditionalTransactionBatch "
                            "{ transactions: [Metadata(Transaction(Empty, set_attr=[InodeId(0x2), InodeId(0x3)]))"));
  EXPECT_FALSE(logs.contains("private")) << "file bytes never reach the log";
}

TEST_F(CommitTest, RepliesThatDoNotMatchTheMessagesFailTheCommit) {
  // Reply-count and reply-order faults. Each must turn into a ServerError result rather than an
  // exception.
  const Fault::Kind kinds[] = {Fault::Kind::ExtraReply, Fault::Kind::MissingReply, Fault::Kind::SwappedReplies};
  for (auto kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto client = make_client();
    // The server's message count spans cases, so adding the current count aims the fault at the
    // first message of this case's commit.
    server().add_fault(FaultRule::at(server().request_messages(), Fault::of(kind)));
    auto batches = numbered_batches(caches_, 2);
    auto nonces = run(client.commit_unconditional(batches, 1));
    ASSERT_FALSE(nonces.has_value());
    EXPECT_EQ(nonces.error().kind(), err::FileError::Kind::ServerError);
  }
}

// A faulty server's commit reply breaks what the commit relies on: the one
// submission fails at its task boundary; the process, the client and its
// slots carry on.
TEST_F(CommitTest, ACommitReplyWithoutItsNonceFailsThatCommitOnly) {
  struct Case {
    const char* label;
    std::function<Reply(const fp::RequestOperation&)> responder;
    const char* message;
  };
  // Replies of the right count but the wrong shape. Each must escape as an exception whose text
  // names what was missing, instead of becoming an error result.
  const std::vector<Case> cases = {
      {"wrong variant",
       [](const fp::RequestOperation&) {
         Reply reply;
         reply.response.mutable_ping_response();
         return reply;
       },
       "expected CommitResponse for unconditional transaction"},
      {"no variant", [](const fp::RequestOperation&) { return Reply::ok(); },
       "expected CommitResponse for unconditional transaction"},
      {"no journal nonce",
       [](const fp::RequestOperation&) {
         Reply reply;
         reply.response.mutable_commit_response();
         return reply;
       },
       "missing journal nonce for unconditional transaction"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server().set_responder(COMMIT, c.responder);
    auto batches = numbered_batches(caches_, 1);
    // `run` rethrows what the commit coroutine threw, so a broken reply lands in the catch block
    // below.
    try {
      (void)run(client.commit_unconditional(batches, 1));
      ADD_FAILURE() << "the commit succeeded";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // The slot is returned even when the commit throws.
    EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);
  }
  // A well-formed reply with no epoch set afterwards shows that the same client still commits
  // after the broken ones.
  server().set_responder(COMMIT, [](const fp::RequestOperation&) {
    Reply reply;
    reply.response.mutable_commit_response()->mutable_journal_nonce()->set_nonce(1);
    return reply;
  });
  auto batches = numbered_batches(caches_, 1);
  EXPECT_TRUE(run(client.commit_unconditional(batches, 1)).has_value());
}

// Batches whose messages the framing could not carry, or whose writes do
// not match their attachments (the server would read the following writes
// from the wrong bytes), fail the commit before anything is sent.
TEST_F(CommitTest, BatchesThatCannotBeSentAsTheyAreAreRefusedBeforeSending) {
  struct Case {
    const char* label;
    std::function<UnconditionalTransactionBatch(const Caches&)> batch;
    const char* message;
  };
  // Builds a batch of `count` zero-run writes of `length` bytes each to inode 2, at offsets spaced
  // by `length`.
  auto writes = [](std::size_t count, std::uint64_t length) {
    return [count, length](const Caches& caches) {
      UnconditionalTransactionBatch batch;
      for (std::size_t i = 0; i < count; ++i) batch.transactions.push_back(caches.write(2, i * length, zeros_of(length)));
      return batch;
    };
  };
  // Builds one write whose `data_len` is forced to 5 after construction, so it disagrees with a
  // 4-byte attachment or with no attachment at all.
  auto misnamed_length = [](std::optional<ChainBuffer> attachment) {
    return [attachment](const Caches& caches) {
      UnconditionalTransactionBatch batch;
      batch.transactions.push_back(caches.write(2, 0, attachment));
      // Reaches into the transaction's variant to overwrite the field that `Caches::write` derived
      // from the attachment.
      std::get<UnconditionalData>(batch.transactions[0].value()).command.data_len = 5;
      return batch;
    };
  };
  // The 2097153-byte case is one byte over the 2097152-byte per-item limit quoted in its message.
  // Three 1 MiB writes each stay within that limit, yet together they do not fit one request.
  const std::vector<Case> cases = {
      {"data_len above the attachment", misnamed_length(chain_of("four")), "does not match its attachment of 4 bytes"},
      {"data_len without attachment", misnamed_length(std::nullopt), "does not match its attachment of 0 bytes"},
      {"255 attachments", writes(255, 1), "commit batch has 255 attachments"},
      {"an attachment above 2 MiB", writes(1, 2097153), "larger than the 2097152 bytes one item may carry"},
      {"a batch above one frame", writes(3, 1048576), "does not fit into one request"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<UnconditionalTransactionBatch> batches;
    batches.push_back(c.batch(caches_));
    try {
      (void)run(client.commit_unconditional(batches, 1));
      ADD_FAILURE() << "sent";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // Checked after all cases: none of them put a message on the wire or leaked a slot.
  EXPECT_EQ(server().request_messages(), 0u);
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);
}

// A wave takes no more batches than one frame carries: four batches of
// 1 MiB on plenty of slots go as two waves of two.
TEST_F(CommitTest, AWaveStopsAtTheFrameLimit) {
  auto client = make_client();
  std::vector<UnconditionalTransactionBatch> batches(4);
  // Each batch is a single 1 MiB zero write. The refusal test shows three of them overflow one
  // frame, so a wave here holds two.
  for (std::size_t i = 0; i < 4; ++i) batches[i].transactions.push_back(caches_.write(2, i * 4096, zeros_of(1048576)));
  auto nonces = run(client.commit_unconditional(batches, 1));
  ASSERT_TRUE(nonces.has_value()) << nonces.error().debug_text();
  ASSERT_EQ(nonces->size(), 4u);
  // Splitting into waves keeps each nonce paired with its own batch's offset.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(offset_committed_at((*nonces)[i].nonce), i * 4096);
  std::map<std::uint64_t, std::size_t> waves;
  auto requests = server().requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ++waves[requests[i].request_id];
    EXPECT_EQ(requests[i].operation_id, FIRST_OPERATION_ID + i);
  }
  // Four 1 MiB batches at two per frame make two waves, even though more slots are free.
  ASSERT_EQ(waves.size(), 2u);
  for (const auto& [id, size] : waves) EXPECT_EQ(size, 2u);
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);
}

// Every message of a scripted session in turn is dropped, delayed, answered
// twice (late past the client's deadline, after the client sent it again),
// lost with a closed or reset connection, or refused for its checksum or as
// overloaded: each batch is still applied exactly once and each nonce is its
// own batch's.
// A checksum or overload refusal resends the whole wave, whose other
// messages the server applied already: only there may the journal order
// differ from the batch order.
TEST_F(CommitTest, FaultSweepAppliesEveryBatchExactlyOnceInOrder) {
  struct Case {
    const char* name;
    Fault fault;
    bool journal_in_batch_order;
  };
  // The third field is false only for the refusals that resend a whole wave, where other messages
  // of that wave were already applied and so journal order may differ from batch order.
  const Case faults[] = {
      {"drop", Fault::of(Fault::Kind::Drop), true},
      {"delay", Fault::delayed(300ms), true},
      {"duplicate", Fault::delayed(11s), true},
      {"reset", Fault::of(Fault::Kind::Reset), true},
      {"close", Fault::of(Fault::Kind::Close), true},
      {"crc mismatch", Fault::with_status(fp::CrcMismatch), false},
      {"overloaded", Fault::with_status(fp::Overloaded), false},
  };
  constexpr std::size_t BATCHES = 5;
  for (const auto& [name, fault, in_order] : faults) {
    // `nth` walks the fault over each of the five messages of this commit, one client per run.
    for (std::size_t nth = 0; nth < BATCHES; ++nth) {
      SCOPED_TRACE(fmt::format("{} at message {}", name, nth));
      auto client = make_client();
      // Holding all but two slots forces waves of two, so a fault can hit either the first or the
      // second message of a wave.
      auto held = run(client.parts().slot_pool->acquire_range(DEFAULT_SLOT_POOL_SIZE - 2, DEFAULT_SLOT_POOL_SIZE - 2));
      ASSERT_TRUE(held.has_value());
      // Records from earlier runs stay on the server. This index marks where this run's records
      // begin.
      const std::size_t first_record = server().requests().size();
      server().add_fault(FaultRule::at(server().request_messages() + nth, fault));

      auto batches = numbered_batches(caches_, BATCHES);
      // `start` returns a future instead of blocking, so `finish_moving_clock` can drive the fake
      // clock while the commit waits on deadlines and back-offs.
      auto future = start(client.commit_unconditional(batches, 1));
      auto nonces = finish_moving_clock(future);
      ASSERT_TRUE(nonces.has_value()) << nonces.error().debug_text();
      ASSERT_EQ(nonces->size(), BATCHES);
      for (std::size_t i = 0; i < BATCHES; ++i) {
        EXPECT_EQ(offset_committed_at((*nonces)[i].nonce), i * 4096);
        // Strictly rising nonces are demanded only where resends do not reorder the journal.
        if (in_order && i > 0) EXPECT_GT((*nonces)[i].nonce, (*nonces)[i - 1].nonce);
      }
      const auto records = server().requests();
      // Proves the fault actually fired within this run, so the run did not pass merely because
      // the rule never matched.
      EXPECT_TRUE(std::any_of(records.begin() + static_cast<std::ptrdiff_t>(first_record), records.end(),
                              [](const auto& record) { return record.faulted; }));
      // The server counts applications per client and operation id. Each must be exactly 1 despite
      // resends and duplicated answers.
      const auto client_id = records.at(first_record).client_id;
      for (std::uint64_t id = 0; id < BATCHES; ++id) {
        EXPECT_EQ(server().applied(client_id, FIRST_OPERATION_ID + id), 1u) << "operation " << id;
      }
      // Releases the held range and drops leftover rules before the next run, because the server
      // and its fault list outlive each client.
      held->clear();
      server().clear_faults();
    }
  }
}

// The whole client: a sync whose commit the server refuses once as
// overloaded still lands the bytes written before it, and a fresh client
// reads them from the server.
class CommitThroughTheFileSystemTest : public operations::testing::FileSystemFixture {};

TEST_F(CommitThroughTheFileSystemTest, ACommitRefusedAsOverloadedOnceStillSyncs) {
  delegate_root();
  const InodeIdV1 file(model().make_file(1, "f"));
  const std::string data = "written before a busy moment";
  ASSERT_TRUE(run(file_system().write(file, FileOffset(0), bytes_of(data), std::nullopt)));
  // The rule is keyed on the commit variant rather than on a message index.
  server().add_fault(FaultRule::on(COMMIT, Fault::with_status(fp::Overloaded)));
  auto syncing = start(file_system().transaction_scheduler()->sync(std::nullopt, false));
  auto synced = finish_over_short_waits(syncing);
  ASSERT_TRUE(synced) << synced.error().debug_text();
  const auto records = server().requests();
  // Confirms the refusal took place, so the successful sync really went through a retry.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& record) { return record.faulted; }));

  // A second client has none of the first one's cached data, so the read must fetch the bytes from
  // the server.
  auto fresh = make_client();
  auto read = run(fresh.read_inode(file, 0, data.size(), false, std::nullopt));
  ASSERT_TRUE(read.has_value()) << read.error().debug_text();
  auto bytes = read->get();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
}

// Submissions of the executor run at once and compete for the slots: each
// still gets its own batches' nonces in order, and no slot is ever used
// twice at a time.
class CommitConcurrencyTest : public CommitTest {};

TEST_F(CommitConcurrencyTest, CommitsSharingFewSlotsEachGetTheirOwnNonces) {
  auto client = make_client();
  // Leaves only the top three slots for six concurrent commits, which forces them to compete.
  auto held = run(client.parts().slot_pool->acquire_range(DEFAULT_SLOT_POOL_SIZE - 3, DEFAULT_SLOT_POOL_SIZE - 3));
  ASSERT_TRUE(held.has_value());
  constexpr std::size_t COMMITS = 6;
  constexpr std::size_t BATCHES = 4;
  std::vector<std::vector<UnconditionalTransactionBatch>> submissions(COMMITS);
  std::vector<std::future<kelvane_common::Result<std::vector<vfs::JournalNonce>, err::FileError>>> futures;
  for (std::size_t c = 0; c < COMMITS; ++c) {
    for (std::size_t b = 0; b < BATCHES; ++b) {
      // Offsets (c * 4 + b) * 4096 are unique across all commits; for example, commit 2, batch 1
      // writes at 9 * 4096 = 36864.
      submissions[c].emplace_back().transactions.push_back(caches_.write(2, (c * BATCHES + b) * 4096, chain_of("x")));
    }
    // Each commit is started before any is awaited, so all six run at the same time on the
    // executor.
    futures.push_back(start(client.commit_unconditional(submissions[c], c)));
  }
  for (std::size_t c = 0; c < COMMITS; ++c) {
    // A real-time bound, because this test does not drive the fake clock.
    ASSERT_EQ(futures[c].wait_for(testing::REAL_TIME_LIMIT), std::future_status::ready);
    auto nonces = futures[c].get();
    ASSERT_TRUE(nonces.has_value()) << nonces.error().debug_text();
    ASSERT_EQ(nonces->size(), BATCHES);
    for (std::size_t b = 0; b < BATCHES; ++b) {
      EXPECT_EQ(offset_committed_at((*nonces)[b].nonce), (c * BATCHES + b) * 4096);
      // Nonces stay increasing within each commit even though other commits' messages interleave
      // with them in the journal.
      if (b > 0) EXPECT_GT((*nonces)[b].nonce, (*nonces)[b - 1].nonce);
    }
  }
  EXPECT_TRUE(server().slot_violations().empty());
  for (const auto& request : server().requests()) {
    // No message used a slot from the held range.
    EXPECT_GE(request.slot, std::optional<std::uint32_t>(DEFAULT_SLOT_POOL_SIZE - 3));
  }
  held->clear();
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);
}

// --- Conditional changes -----------------------------------------------------

// Answers every conditional change with a commit at (4, 9) carrying the
// attributes of inode 5 and one issued delegation, and keeps the request.
class ConditionalTest : public testing::FileServerFixture {
 protected:
  // Each variant gets the same recording responder.
  static constexpr RequestCaseList VARIANTS = {
      fp::RequestOperation::kCreateInode,  fp::RequestOperation::kWriteData,
      fp::RequestOperation::kUnlinkInode,  fp::RequestOperation::kRenameInode,
      fp::RequestOperation::kSetAttributes, fp::RequestOperation::kLinkInode,
      fp::RequestOperation::kSetExtendedAttribute, fp::RequestOperation::kRemoveExtendedAttribute,
  };

  ConditionalTest() {
    for (auto variant : VARIANTS) {
      // Keeps the whole request so the case's `check` can inspect it after the call returns.
      server().set_responder(variant, [this](const fp::RequestOperation& request) {
        std::lock_guard lock(mutex_);
        last_ = request;
        return committed();
      });
    }
  }

  // A fixed commit at epoch 4, nonce 9, carrying attributes of inode 5 with size 77 and one issued
  // delegation for inode 12. `with_attributes` and the create case check these values.
  static Reply committed() {
    Reply reply;
    auto* commit = reply.response.mutable_commit_response();
    commit->mutable_journal_nonce()->set_epoch(4);
    commit->mutable_journal_nonce()->set_nonce(9);
    commit->mutable_attributes()->set_inode_id(5);
    commit->mutable_attributes()->set_size(77);
    reply.response.add_delegations_issued()->set_inode_id(12);
    return reply;
  }

  fp::RequestOperation last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

  // Expected on the server as the pair (1000, 100) for every conditional change.
  static inline const OptionalUser USER = UnixUserV1{1000, 100};

 private:
  mutable std::mutex mutex_;
  fp::RequestOperation last_;
};

DirectoryEntryName entry(const char* text) { return DirectoryEntryName::from_text(text); }

TEST_F(ConditionalTest, EachChangeSendsItsRequestAndReadsItsCommit) {
  using Call = std::function<asio::awaitable<kelvane_common::Result<vfs::JournalNonce, err::FileError>>(
      const ProtocolClientNetwork&)>;
  // The attributes a reply carries, where the operation returns them.
  auto with_attributes = [](asio::awaitable<kelvane_common::Result<NonceWithAttributes, err::FileError>> call)
      -> asio::awaitable<kelvane_common::Result<vfs::JournalNonce, err::FileError>> {
    auto result = co_await std::move(call);
    if (!result) co_return kelvane_common::fail(std::move(result.error()));
    EXPECT_TRUE(result->attributes.has_value());
    if (result->attributes) EXPECT_EQ(result->attributes->size, 77u);
    co_return result->journal_nonce;
  };
  struct Case {
    const char* label;
    fp::RequestOperation::RequestDataCase variant;
    Call call;
    std::function<void(const fp::RequestOperation&)> check;
  };
  const std::vector<Case> cases = {
      {"create", fp::RequestOperation::kCreateInode,
       [](const ProtocolClientNetwork& client) -> asio::awaitable<kelvane_common::Result<vfs::JournalNonce, err::FileError>> {
         vfs::InodeAttributes attributes;
         attributes.inode_id = InodeIdV1(40);
         attributes.inode_type = vfs::InodeType::Directory;
         // Octal mode with the directory type bits, passed through unchanged to the request's
         // attributes.
         attributes.mode = 040755;
         auto created = co_await client.conditional_create(InodeIdV1(1), entry("dir"), InodeIdV1(40), attributes, USER);
         if (!created) co_return kelvane_common::fail(std::move(created.error()));
         // The delegation listed in the reply reaches the caller of create.
         EXPECT_EQ(created->delegations_issued, std::vector<std::uint64_t>{12});
         co_return created->journal_nonce;
       },
       [](const fp::RequestOperation& r) {
         const auto& create = r.create_inode();
         EXPECT_EQ(create.inode_id(), 40u);
         EXPECT_EQ(create.parent_id(), 1u);
         EXPECT_EQ(create.name(), "dir");
         EXPECT_EQ(create.inode_type(), fp::Directory);
         EXPECT_EQ(create.attributes().mode(), 040755u);
       }},
      {"unlink", fp::RequestOperation::kUnlinkInode,
       [&](const ProtocolClientNetwork& client) {
         // Unlink sends only locations and a name; the type and last-link fields stay unset.
         return with_attributes(client.conditional_unlink(InodeIdV1(1), entry("a"), InodeIdV1(5), USER));
       },
       [](const fp::RequestOperation& r) {
         const auto& unlink = r.unlink_inode();
         EXPECT_EQ(unlink.inode_location().inode_id(), 5u);
         EXPECT_EQ(unlink.parent_location().inode_id(), 1u);
         EXPECT_EQ(unlink.name(), "a");
         EXPECT_FALSE(unlink.has_inode_type() || unlink.has_is_last_link());
       }},
      {"rename", fp::RequestOperation::kRenameInode,
       [](const ProtocolClientNetwork& client) {
         return client.conditional_rename(InodeIdV1(1), entry("a"), InodeIdV1(2), entry("b"), USER);
       },
       [](const fp::RequestOperation& r) {
         const auto& rename = r.rename_inode();
         EXPECT_EQ(rename.old_parent_location().inode_id(), 1u);
         EXPECT_EQ(rename.old_name(), "a");
         EXPECT_EQ(rename.new_parent_location().inode_id(), 2u);
         EXPECT_EQ(rename.new_name(), "b");
         EXPECT_FALSE(rename.has_inode_location() || rename.has_clobbered_location() || rename.has_rename_flags());
       }},
      {"setattr", fp::RequestOperation::kSetAttributes,
       [&](const ProtocolClientNetwork& client) {
         ConditionalSetattrFields fields;
         fields.mode = 0600;
         fields.gid = 7;
         fields.size = 4096;
         // Seconds of -1 travel as the unsigned 64-bit wrap of -1, with the nanoseconds in their
         // own field.
         fields.atime = vfs::Timestamp::from_parts(-1, 500000000);
         // The mtime-now request shows up only in `set_to_now`; no mtime values are sent.
         fields.mtime_now = true;
         return with_attributes(client.conditional_setattr(InodeIdV1(5), fields, USER));
       },
       [](const fp::RequestOperation& r) {
         const auto& set = r.set_attributes();
         EXPECT_EQ(set.inode_location().inode_id(), 5u);
         EXPECT_FALSE(set.has_attributes());
         EXPECT_EQ(set.mode(), 0600u);
         EXPECT_FALSE(set.has_uid());
         EXPECT_EQ(set.gid(), 7u);
         EXPECT_EQ(set.size(), 4096u);
         EXPECT_EQ(set.atime(), static_cast<std::uint64_t>(-1));
         EXPECT_EQ(set.atime_nanos(), 500000000u);
         EXPECT_FALSE(set.has_mtime() || set.has_mtime_nanos());
         EXPECT_EQ(set.set_to_now(), 2u);
       }},
      {"link", fp::RequestOperation::kLinkInode,
       [&](const ProtocolClientNetwork& client) {
         return with_attributes(client.conditional_link(InodeIdV1(3), entry("hard"), InodeIdV1(5), USER));
       },
       [](const fp::RequestOperation& r) {
         const auto& link = r.link_inode();
         EXPECT_EQ(link.inode_id(), 5u);
         EXPECT_EQ(link.parent_location().inode_id(), 3u);
         EXPECT_EQ(link.name(), "hard");
         EXPECT_FALSE(link.is_create());
         EXPECT_FALSE(link.has_inode_type());
       }},
      {"setxattr", fp::RequestOperation::kSetExtendedAttribute,
       [](const ProtocolClientNetwork& client) {
         // An explicit length keeps the embedded NUL, so the value must arrive as all 3 bytes. The
         // flags value 2 is passed through as given.
         return client.conditional_setxattr(InodeIdV1(5), "user.k", std::string("v\0w", 3), 2, USER);
       },
       [](const fp::RequestOperation& r) {
         const auto& setxattr = r.set_extended_attribute();
         EXPECT_EQ(setxattr.inode_location().inode_id(), 5u);
         EXPECT_EQ(setxattr.attribute().name(), "user.k");
         EXPECT_EQ(setxattr.attribute().value(), std::string("v\0w", 3));
         EXPECT_EQ(setxattr.attribute_flags(), 2u);
         EXPECT_FALSE(setxattr.has_attribute_mode());
       }},
      {"removexattr", fp::RequestOperation::kRemoveExtendedAttribute,
       [](const ProtocolClientNetwork& client) { return client.conditional_removexattr(InodeIdV1(5), "user.k", USER); },
       [](const fp::RequestOperation& r) {
         const auto& removexattr = r.remove_extended_attribute();
         EXPECT_EQ(removexattr.inode_location().inode_id(), 5u);
         EXPECT_EQ(removexattr.name(), "user.k");
         EXPECT_FALSE(removexattr.has_attribute_mode());
       }},
      {"write", fp::RequestOperation::kWriteData,
       [](const ProtocolClientNetwork& client) {
         std::vector<std::byte> data(9);
         std::memcpy(data.data(), "123456789", 9);
         // The same nine bytes as the CRC check string, so the request's `crc64` must equal the
         // check value.
         return client.conditional_write(InodeIdV1(5), 100, std::move(data), USER);
       },
       [](const fp::RequestOperation& r) {
         const auto& write = r.write_data();
         EXPECT_EQ(write.inode_location().inode_id(), 5u);
         EXPECT_EQ(write.offset(), 100u);
         EXPECT_EQ(write.length(), 9u);
         EXPECT_EQ(write.crc64(), CRC64_XZ_CHECK);
         EXPECT_FALSE(write.has_new_file_size() || write.has_prepend_zeroes());
       }},
  };

  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto nonce = run(c.call(client));
    ASSERT_TRUE(nonce.has_value()) << nonce.error().debug_text();
    // Every responder answers with the same commit, so every case returns (4, 9).
    EXPECT_EQ(*nonce, (vfs::JournalNonce{4, 9}));
    const auto request = last();
    EXPECT_EQ(request.request_data_case(), c.variant);
    // Conditional changes carry their data in the request variant, with no commands.
    EXPECT_EQ(request.commands_size(), 0);
    c.check(request);
    const auto record = server().requests().back();
    EXPECT_EQ(record.location, 0u);
    EXPECT_EQ(record.user, (std::optional<std::pair<std::uint64_t, std::uint64_t>>({1000, 100})));
    EXPECT_TRUE(record.slot.has_value());
    EXPECT_EQ(record.attachment_lengths,
              c.variant == fp::RequestOperation::kWriteData ? std::vector<std::uint64_t>{9}
                                                            : std::vector<std::uint64_t>{});
  }
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);
}

TEST_F(ConditionalTest, FailuresOfTheServerAndOfItsReplies) {
  auto client = make_client();
  vfs::InodeAttributes attributes;
  attributes.inode_id = InodeIdV1(40);
  auto create = [&] { return run(client.conditional_create(InodeIdV1(1), entry("x"), InodeIdV1(40), attributes, USER)); };

  // A status is the operation's FileError.
  server().add_fault(FaultRule::on(fp::RequestOperation::kCreateInode, Fault::with_status(fp::FileExists)));
  auto exists = create();
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error(), err::FileError(err::FileError::Kind::FileExists));

  // A create reply without its commit breaks the operation, not the client.
  const std::pair<Reply, const char*> broken[] = {
      {Reply::ok(), "expected CommitResponse for conditional create"},
      {[] {
         Reply reply;
         reply.response.mutable_commit_response();
         return reply;
       }(),
       "missing journal nonce for conditional create"},
  };
  for (const auto& [reply, message] : broken) {
    // Each responder captures its own copy of the reply, since the loop's binding does not outlive
    // the iteration.
    server().set_responder(fp::RequestOperation::kCreateInode, [reply = reply](const fp::RequestOperation&) { return reply; });
    try {
      (void)create();
      ADD_FAILURE() << "created";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }

  // The other changes read their reply through the frame: another variant
  // is the server's error.
  server().add_fault(FaultRule::on(fp::RequestOperation::kRenameInode, Fault::of(Fault::Kind::WrongVariant)));
  auto renamed = run(client.conditional_rename(InodeIdV1(1), entry("a"), InodeIdV1(1), entry("b"), USER));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().kind(), err::FileError::Kind::ServerError);
  EXPECT_NE(renamed.error().debug_text().find("expected CommitResponse for conditional_rename"), std::string::npos);

  // The write's one reply is required.
  server().add_fault(FaultRule::on(fp::RequestOperation::kWriteData, Fault::of(Fault::Kind::ExtraReply)));
  auto written = run(client.conditional_write(InodeIdV1(5), 0, {}, USER));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            err::FileError::server_error("Received unexpected number of responses to conditional_write request: 2"));
  const auto record = server().requests().back();
  EXPECT_EQ(record.attachment_lengths, std::vector<std::uint64_t>{0}) << "an empty write still carries its attachment";
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);
}

TEST(CommitAttachment, ChecksumOverPiecesEqualsTheChecksumOfTheBytes) {
  // A 64-byte copy-on-write page whose first 32 bytes are filled. The snapshot below freezes them.
  CowBuffer page(64);
  page.write_over(0, bytes_of("0123456789abcdefghijklmnopqrstuv"));
  ChainBuffer chain;
  // A view of page bytes 4 up to 20, that is 16 bytes, placed at chain offset 0. The next piece
  // starts at 16, so the chain has no gap.
  chain.apply_over_internal(0, ChainBufferItem::user_data(BufferView::of(page.snapshot(), 4, 20)));
  // A zero run of 2 MiB + 3, which the CRC feeds in steps of 1 MiB, 1 MiB and 3 bytes.
  chain.apply_over_internal(16, ChainBufferItem::static_zero_data(2 * 1048576 + 3));
  // Ends the chain with a shared byte string, the kind of piece `freeze_attachment` copies.
  chain.apply_over_internal(16 + 2 * 1048576 + 3, ChainBufferItem::bytes(SharedBytes::copy_from(bytes_of("xyz"))));

  const auto frozen = freeze_attachment(chain);
  // Freezing keeps the length: 16 + 2097155 + 3 = 2097174 bytes.
  ASSERT_EQ(frozen.len(), chain.len());
  EXPECT_EQ(attachment_crc64(frozen), reference_crc(chain.to_vector()));
  // The snapshot's bytes are shared, not copied: later writes to the page
  // change nothing that was attached.
  page.write_over(4, bytes_of("ZZZZ"));
  // `chain.to_vector()` reads the same snapshot, so the reference CRC is unchanged as well and the
  // two must still agree.
  EXPECT_EQ(attachment_crc64(frozen), reference_crc(chain.to_vector()));
  EXPECT_EQ(attachment_crc64(freeze_attachment(chain_of("123456789"))), CRC64_XZ_CHECK);
  // An empty chain freezes without throwing and still yields a checksum.
  EXPECT_EQ(attachment_crc64(freeze_attachment(ChainBuffer())), 0u);
}

TEST(CommitAttachment, ChainsThatCannotBeSentAsTheyAreAreBrokenInvariants) {
  ChainBuffer with_gap;
  // The only piece starts at offset 4, leaving bytes 0 to 3 uncovered. Freezing must refuse such a
  // chain with a BrokenInvariant.
  with_gap.apply_over_internal(4, ChainBufferItem::bytes(SharedBytes::copy_from(bytes_of("late"))));
  EXPECT_THROW((void)freeze_attachment(with_gap), BrokenInvariant);
}

}  // namespace
}  // namespace tamsel_client::service::network
