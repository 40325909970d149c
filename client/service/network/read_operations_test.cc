/*
 * Exercises the protocol client's read operations against the fixture's scripted server. Each test
 * installs a responder per request variant, sometimes wrapped by SeenRequests so the decoded
 * requests can be inspected afterwards. It then runs a client call to completion with run and
 * checks two things: the typed result, and what the server recorded for each request (variant,
 * user, request and operation ids, slot and endpoint location). Faults added to the server swap,
 * drop or re-shape replies, and the slot pool's in-use count shows that both successes and
 * failures hand their slots back.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/service/network/frame.h"
#include "client/service/network/protocol_client.h"
#include "client/service/testing/operations_fixture.h"
#include "common/log/log.h"

namespace tamsel_client::service::network {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using testing::Fault;
using testing::FaultRule;
using testing::Reply;
using testing::SeenRequests;
using Kind = err::FileError::Kind;

// Short names for the request variants; responders are keyed by them and each server record
// carries one.
constexpr auto LOOKUP = fp::RequestOperation::kLookupInode;
constexpr auto READDIR = fp::RequestOperation::kReadDirectory;
constexpr auto GETATTR = fp::RequestOperation::kGetAttributes;
constexpr auto GETXATTR = fp::RequestOperation::kGetExtendedAttribute;
constexpr auto LISTXATTR = fp::RequestOperation::kListExtendedAttributes;
constexpr auto READ = fp::RequestOperation::kReadInode;
constexpr auto READ_REPLICA = fp::RequestOperation::kReadInodeFromReplica;
// Every call in these tests runs as this user, and the server records it as the pair (1000, 100).
const OptionalUser USER = UnixUserV1{1000, 100};

// A found lookup in which the location and the attributes both name `inode`, with offset 5 and
// journal nonce epoch 1, nonce 2; the lookup test checks these values field by field.
Reply lookup_found(std::uint64_t inode) {
  Reply reply;
  auto* lookup = reply.response.mutable_lookup_response();
  lookup->mutable_inode_location()->set_inode_id(inode);
  lookup->set_offset(5);
  lookup->mutable_attributes()->set_inode_id(inode);
  lookup->mutable_journal_nonce()->set_epoch(1);
  lookup->mutable_journal_nonce()->set_nonce(2);
  return reply;
}

// A single directory page with one entry "a", continuing at offset 3 and marked truncated, so a
// caller can tell that more entries follow.
Reply one_page() {
  Reply reply;
  auto* page = reply.response.mutable_read_directory_response();
  page->add_entries()->set_name("a");
  page->set_next_offset(3);
  page->set_is_truncated(true);
  return reply;
}

// A reply with an empty response body and one attachment of `length` bytes, each 0x42; read tests
// check the size and the first byte.
Reply data_of(std::size_t length) {
  Reply reply;
  reply.attachments.emplace_back(length, std::uint8_t{0x42});
  return reply;
}

// A control endpoint and three read endpoints.
class ReadOperationsTest : public testing::OperationsFixture {
 protected:
  // The fixture gets four endpoints in all; the leaderless read test maps inodes onto locations 0
  // through 3.
  ReadOperationsTest() : OperationsFixture(4) {}
};

TEST_F(ReadOperationsTest, GetAttributesNeedsAttributesAndNonce) {
  SeenRequests seen;
  auto client = make_client();
  server().set_responder(GETATTR, seen.keep([](const fp::RequestOperation& request) {
    Reply reply;
    auto* found = reply.response.mutable_get_attributes_response();
    found->mutable_attributes()->set_inode_id(request.get_attributes().inode_location().inode_id());
    found->mutable_attributes()->set_size(123);
    // Inode 8 is answered without a journal nonce; every other inode gets nonce 9 with epoch left
    // at 0, hence the expected JournalNonce{0, 9}.
    if (request.get_attributes().inode_location().inode_id() != 8) found->mutable_journal_nonce()->set_nonce(9);
    return reply;
  }));

  auto got = run(client.get_attributes(InodeIdV1(7), USER));
  ASSERT_TRUE(got.has_value()) << got.error().debug_text();
  EXPECT_EQ(got->attributes.inode_id, InodeIdV1(7));
  EXPECT_EQ(got->attributes.size, 123u);
  EXPECT_EQ(got->journal_nonce, (vfs::JournalNonce{0, 9}));
  ASSERT_EQ(server().requests().size(), 1u);
  EXPECT_EQ(server().requests()[0].variant, GETATTR);
  EXPECT_EQ(server().requests()[0].user, (std::pair<std::uint64_t, std::uint64_t>(1000, 100)));
  EXPECT_EQ(seen.all()[0].get_attributes().inode_location().inode_location(), 0u);

  // Collects log lines from here on, so the warning for the nonce-less reply can be counted
  // exactly once.
  kelvane_common::log::Capture logs;
  auto without_nonce = run(client.get_attributes(InodeIdV1(8), USER));
  ASSERT_FALSE(without_nonce.has_value());
  // A reply missing its nonce surfaces as BadFileHandle, not as a server error.
  EXPECT_EQ(without_nonce.error().kind(), Kind::BadFileHandle);
  EXPECT_EQ(logs.count_containing("get_attributes: missing attributes or nonce in response for inode_id=InodeId(0x8)"),
            1u);
}

TEST_F(ReadOperationsTest, LookupAnswersMissingNamesAndSendsTheName) {
  SeenRequests seen;
  auto client = make_client();
  server().set_responder(LOOKUP, seen.keep([](const fp::RequestOperation& request) {
    // NoEntry must become a successful, empty lookup, while NotDirectory must stay an error of the
    // matching kind.
    if (request.lookup_inode().name() == "missing") return Reply::status(fp::NoEntry);
    if (request.lookup_inode().name() == "private") return Reply::status(fp::NotDirectory);
    return lookup_found(44);
  }));

  auto found = run(client.lookup_inode(InodeIdV1(1), DirectoryEntryName::from_text("here"), USER));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->inode_id, InodeIdV1(44));
  EXPECT_EQ(found->offset, 5u);
  EXPECT_TRUE(found->attributes.has_value());
  EXPECT_EQ(found->journal_nonce, (vfs::JournalNonce{1, 2}));
  EXPECT_EQ(seen.all()[0].lookup_inode().parent_location().inode_id(), 1u);

  auto missing = run(client.lookup_inode(InodeIdV1(1), DirectoryEntryName::from_text("missing"), USER));
  ASSERT_TRUE(missing.has_value());
  // A missing name yields the default LookupResponse; comparing debug texts checks every field at
  // once.
  EXPECT_EQ(missing->debug_text(), LookupResponse{}.debug_text());

  auto refused = run(client.lookup_inode(InodeIdV1(1), DirectoryEntryName::from_text("private"), USER));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::NotDirectory);
}

// The combined lookup goes as one batch on two slots over the wire; its
// reconciliation of every mix of results is the frame's table test.
TEST_F(ReadOperationsTest, LookupWithReaddirIsOneBatchOnTwoSlots) {
  SeenRequests seen;
  auto client = make_client();
  // The lookup half answers NoEntry, yet the batch still succeeds, with an empty lookup and the
  // directory page.
  server().set_responder(LOOKUP, [](const fp::RequestOperation&) { return Reply::status(fp::NoEntry); });
  server().set_responder(READDIR, seen.keep([](const fp::RequestOperation&) { return one_page(); }));

  auto answer = run(client.lookup_inode_with_readdir(InodeIdV1(1), DirectoryEntryName::from_text("x"), USER));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug_text();
  EXPECT_EQ(answer->lookup.debug_text(), LookupResponse{}.debug_text());
  ASSERT_TRUE(answer->page.has_value());
  EXPECT_EQ(answer->page->entries_size(), 1);
  EXPECT_TRUE(answer->page->is_truncated());

  const auto records = server().requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].variant, LOOKUP);
  EXPECT_EQ(records[1].variant, READDIR);
  // Lookup and readdir share one request id and take consecutive operation ids, with the lookup
  // first.
  EXPECT_EQ(records[0].request_id, records[1].request_id) << "one batch";
  EXPECT_EQ(records[1].operation_id, records[0].operation_id + 1);
  ASSERT_TRUE(records[0].slot && records[1].slot);
  // Each half of the batch holds its own slot.
  EXPECT_NE(*records[0].slot, *records[1].slot);
  EXPECT_EQ(records[0].user, records[1].user);
  const auto listing = seen.all()[0].read_directory();
  // The readdir half asks for the first page with offset and verifier present and zero, whereas a
  // plain first read_directory leaves both unset.
  EXPECT_TRUE(listing.has_offset() && listing.offset() == 0);
  EXPECT_TRUE(listing.has_offset_verifier() && listing.offset_verifier() == 0);
  // Both slots of the batch are back in the pool once the call returns.
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);

  // The server may answer in any order, and may lose a reply.
  server().set_responder(LOOKUP, [](const fp::RequestOperation&) { return lookup_found(44); });
  // The readdir reply now arrives before the lookup's; the lookup must still get inode 44 and the
  // page must still be present.
  server().add_fault(FaultRule::on(LOOKUP, Fault::of(Fault::Kind::SwappedReplies)));
  auto swapped = run(client.lookup_inode_with_readdir(InodeIdV1(1), DirectoryEntryName::from_text("x"), USER));
  ASSERT_TRUE(swapped.has_value()) << swapped.error().debug_text();
  EXPECT_EQ(swapped->lookup.inode_id, InodeIdV1(44));
  EXPECT_TRUE(swapped->page.has_value());

  // The lookup reply is dropped. The call fails with the count of replies it got, and the slots
  // still return to the pool.
  server().add_fault(FaultRule::on(LOOKUP, Fault::of(Fault::Kind::MissingReply)));
  auto short_batch = run(client.lookup_inode_with_readdir(InodeIdV1(1), DirectoryEntryName::from_text("x"), USER));
  ASSERT_FALSE(short_batch.has_value());
  EXPECT_EQ(short_batch.error().message(), "Expected 2 responses for lookup_with_readdir, got 1");
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);
}

TEST_F(ReadOperationsTest, ReadDirectorySendsOnlyTheGivenPosition) {
  SeenRequests seen;
  auto client = make_client();
  server().set_responder(READDIR, seen.keep([](const fp::RequestOperation&) { return one_page(); }));

  // nullopt for offset and verifier leaves both fields unset in the request; the second call
  // passes 3 and 0, which sets them.
  auto first = run(client.read_directory(InodeIdV1(3), std::nullopt, std::nullopt, USER));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->next_offset(), 3u);
  auto next = run(client.read_directory(InodeIdV1(3), 3, 0, USER));
  ASSERT_TRUE(next.has_value());

  const auto requests = seen.all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].read_directory().inode_location().inode_id(), 3u);
  EXPECT_FALSE(requests[0].read_directory().has_offset());
  EXPECT_FALSE(requests[0].read_directory().has_offset_verifier());
  EXPECT_EQ(requests[1].read_directory().offset(), 3u);
  // A verifier of 0 still counts as set: it is the field's presence, not its value, that marks a
  // position as given.
  EXPECT_TRUE(requests[1].read_directory().has_offset_verifier());
}

TEST_F(ReadOperationsTest, ExtendedAttributes) {
  auto client = make_client();
  server().set_responder(GETXATTR, [](const fp::RequestOperation& request) {
    const auto& name = request.get_extended_attribute().name();
    if (name == "user.missing") return Reply::status(fp::NoSuchXattr);
    Reply reply;
    reply.response.mutable_extended_attribute()->set_name(name);
    // The value holds an embedded NUL and is built with explicit length 3; it must come back with
    // all three bytes.
    if (name == "user.set") reply.response.mutable_extended_attribute()->set_value(std::string("v\0w", 3));
    return reply;
  });
  server().set_responder(LISTXATTR, [](const fp::RequestOperation&) {
    Reply reply;
    auto* listed = reply.response.mutable_list_extended_attributes_response();
    listed->add_attributes()->set_name("user.b");
    listed->add_attributes()->set_name("user.a");
    // Only user.a carries a value; listing reports names only, so this value plays no part in the
    // result.
    listed->mutable_attributes(1)->set_value("dropped");
    return reply;
  });

  auto value = run(client.get_extended_attribute(InodeIdV1(4), "user.set", USER));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, std::optional<std::string>(std::string("v\0w", 3)));
  // An attribute that exists without a value and a missing one (NoSuchXattr) both give an empty
  // optional, not an error.
  auto empty = run(client.get_extended_attribute(InodeIdV1(4), "user.novalue", USER));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  auto missing = run(client.get_extended_attribute(InodeIdV1(4), "user.missing", USER));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The call adds the listed names into this set: user.z stays, user.b is added, and user.a is
  // kept once.
  std::set<std::string> names{"user.a", "user.z"};
  auto listed = run(client.list_extended_attributes(InodeIdV1(4), names, USER));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(names, (std::set<std::string>{"user.a", "user.b", "user.z"}));
}

// Every read reply of the wrong variant names what it got and what was
// expected.
TEST_F(ReadOperationsTest, WrongVariantTexts) {
  // Every read variant is answered with a checkin-all-delegations response, which none of them
  // expects.
  auto client = make_client();
  for (auto variant : {GETATTR, LOOKUP, READDIR, GETXATTR, LISTXATTR}) {
    server().set_responder(variant, [](const fp::RequestOperation&) {
      Reply reply;
      reply.response.mutable_checkin_all_delegations_response()->set_count(2);
      return reply;
    });
  }
  // The debug text of the received response, which each error message embeds.
  const std::string got = "Some(CheckinAllDelegationsResponse(CheckinAllDelegationsResponse { count: 2 }))";
  auto expect_text = [&](const auto& result, const std::string& text) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::ServerError);
    EXPECT_EQ(result.error().message(), text);
  };
  expect_text(run(client.get_attributes(InodeIdV1(2), USER)),
              "Received un expected response " + got + " from server for GetAttributes");
  expect_text(run(client.lookup_inode(InodeIdV1(2), DirectoryEntryName::from_text("n"), USER)),
              "Received unexpected response " + got + " from server for LookupInode");
  expect_text(run(client.read_directory(InodeIdV1(2), 0, 0, USER)),
              "Received unexpected response " + got + " from server for ReadDirectory");
  expect_text(run(client.get_extended_attribute(InodeIdV1(2), "user.x", USER)),
              "Received un expected response " + got + " from server for GetExtendedAttribute");
  std::set<std::string> names;
  expect_text(run(client.list_extended_attributes(InodeIdV1(2), names, USER)),
              "Received un expected response " + got + " from server for ListExtendedAttributes");
  // read_inode reports the missing attachment instead, since the wrong-variant reply carries none.
  expect_text(run(client.read_inode(InodeIdV1(2), 0, 10, false, USER)),
              "Unexpectedly did not receive an attachment None from server for ReadInode");
}

TEST_F(ReadOperationsTest, ReadInodeAcceptsAtMostOneMebibyte) {
  SeenRequests seen;
  auto client = make_client();
  server().set_responder(READ, seen.keep([](const fp::RequestOperation& request) {
    // The responder returns as many bytes as the request asks for, so the attachment size checks
    // the length that was sent.
    return data_of(static_cast<std::size_t>(request.read_inode().length()));
  }));

  // A read of exactly MAXIMUM_READ_SIZE succeeds; offset and length pass through unchanged, and a
  // read that is not leaderless goes to location 0.
  auto full = run(client.read_inode(InodeIdV1(5), 4096, MAXIMUM_READ_SIZE, false, USER));
  ASSERT_TRUE(full.has_value()) << full.error().debug_text();
  EXPECT_EQ(full->get().size(), MAXIMUM_READ_SIZE);
  EXPECT_EQ(full->get()[0], 0x42);
  ASSERT_EQ(seen.all().size(), 1u);
  EXPECT_EQ(seen.all()[0].read_inode().offset(), 4096u);
  EXPECT_EQ(seen.all()[0].read_inode().length(), MAXIMUM_READ_SIZE);
  EXPECT_EQ(server().requests()[0].location, 0u);

  // One byte over the limit is refused with InvalidArguments before anything is sent, and no slot
  // stays taken.
  auto too_long = run(client.read_inode(InodeIdV1(5), 0, MAXIMUM_READ_SIZE + 1, false, USER));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), Kind::InvalidArguments);
  EXPECT_EQ(server().requests().size(), 1u) << "nothing sent";
  EXPECT_EQ(client.parts().slot_pool->usage_snapshot().in_use, 0u);

  // A reply must carry exactly one attachment.
  server().add_fault(FaultRule::on(READ, Fault::with_attachments(2)));
  // Two attachments give a ServerError; zero attachments give the same text as a wrong-variant
  // reply.
  auto two = run(client.read_inode(InodeIdV1(5), 0, 16, false, USER));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().kind(), Kind::ServerError);
  server().add_fault(FaultRule::on(READ, Fault::with_attachments(0)));
  auto none = run(client.read_inode(InodeIdV1(5), 0, 16, false, USER));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Unexpectedly did not receive an attachment None from server for ReadInode");
}

TEST_F(ReadOperationsTest, LeaderlessReadsSpreadOverEveryEndpointByInode) {
  auto client = mounted_client(3);
  server().set_responder(READ_REPLICA, [](const fp::RequestOperation&) { return data_of(8); });
  server().set_responder(READ, [](const fp::RequestOperation&) { return data_of(8); });

  // Each expected location is the inode modulo the four endpoints: 6→2, 8→0, 5→1 and 7→3. The
  // control endpoint at 0 takes its share too.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{6, 2}, {8, 0}, {5, 1}, {7, 3}};
  for (const auto& [inode, location] : cases) {
    auto read = run(client.read_inode(InodeIdV1(inode), 0, 8, true, USER));
    ASSERT_TRUE(read.has_value()) << read.error().debug_text();
    const auto records = server().requests();
    EXPECT_EQ(records.back().location, location) << "inode " << inode;
    EXPECT_EQ(records.back().variant, READ_REPLICA);
  }
  // The same inode 6, read with leaderless false, goes as READ to location 0.
  auto leader = run(client.read_inode(InodeIdV1(6), 0, 8, false, USER));
  ASSERT_TRUE(leader.has_value());
  EXPECT_EQ(server().requests().back().location, 0u);
  EXPECT_EQ(server().requests().back().variant, READ);
}

TEST_F(ReadOperationsTest, LeaderlessReadsOfADirectConnectionStayAtTheControlEndpoint) {
  // This client is not mounted. Inodes 6 and 7, which a mounted client would send to locations 2
  // and 3, stay at location 0, still as READ_REPLICA.
  auto client = make_client();
  server().set_responder(READ_REPLICA, [](const fp::RequestOperation&) { return data_of(8); });
  for (std::uint64_t inode : {6, 7}) {
    auto read = run(client.read_inode(InodeIdV1(inode), 0, 8, true, USER));
    ASSERT_TRUE(read.has_value()) << read.error().debug_text();
    EXPECT_EQ(server().requests().back().location, 0u);
    EXPECT_EQ(server().requests().back().variant, READ_REPLICA);
  }
}

}  // namespace
}  // namespace tamsel_client::service::network
