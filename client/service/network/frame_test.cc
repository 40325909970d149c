/*
 * Tests the frame functions by building NetworkResponse values by hand, each with one protobuf
 * reply variant set (or none), passing them through one function and checking either the unpacked
 * value or the exact error kind and message. Small builders make wire attributes, nonces, commit
 * replies, lookup replies, directory pages and status errors with fixed numbers, so each assertion
 * can recognise where a value came from. The combined-batch test is table-driven: every case hands
 * its results to reconcile_lookup_with_readdir with lookup id 10 and listing id 11 and states the
 * expected lookup inode, whether a page survives, or the failure.
 */
#include "client/service/network/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error/broken_invariant.h"

namespace tamsel_client::service::network {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::types::InodeIdV1;

// Only the inode id and size vary; nlink is fixed at 1, and the tests read back inode_id and size
// alone.
fp::InodeAttributes wire_attributes(std::uint64_t inode, std::uint64_t size) {
  fp::InodeAttributes attributes;
  attributes.set_inode_id(inode);
  attributes.set_size(size);
  attributes.set_nlink(1);
  return attributes;
}

fp::JournalNonce wire_nonce(std::uint64_t epoch, std::uint64_t nonce) {
  fp::JournalNonce wire;
  wire.set_epoch(epoch);
  wire.set_nonce(nonce);
  return wire;
}

// mutable_commit_response selects the CommitResponse variant even when both flags are false, so
// commit_reply(false, false) is a commit reply with an empty body, the case that must throw rather
// than return ServerError.
NetworkResponse commit_reply(bool with_nonce, bool with_attributes) {
  NetworkResponse response;
  auto* commit = response.reply.mutable_commit_response();
  if (with_nonce) *commit->mutable_journal_nonce() = wire_nonce(2, 9);
  if (with_attributes) *commit->mutable_attributes() = wire_attributes(5, 100);
  return response;
}

// Whatever the inode, the location number in the request is 0.
TEST(Frame, InodeLocationNamesTheInodeAtLocationZero) {
  const auto location = inode_location(InodeIdV1(77));
  EXPECT_EQ(location.inode_id(), 77u);
  EXPECT_EQ(location.inode_location(), 0u);
}

// A default NetworkResponse has no response data set, which shows as "None".
TEST(Frame, ResponseDataDebugTextShowsTheVariantOrNone) {
  NetworkResponse none;
  EXPECT_EQ(response_data_debug_text(none.reply), "None");

  NetworkResponse checkin_all;
  checkin_all.reply.mutable_checkin_all_delegations_response()->set_count(4);
  EXPECT_EQ(response_data_debug_text(checkin_all.reply),
            "Some(CheckinAllDelegationsResponse(CheckinAllDelegationsResponse { count: 4 }))");

  // The prefix and suffix are pasted around the debug text with nothing added between them, so the
  // expected message depends on the spaces inside these two arguments.
  const auto error = unexpected_response("Received un expected response ", checkin_all.reply,
                                         " from server for ReserveInodeIds");
  EXPECT_EQ(error.kind(), err::FileError::Kind::ServerError);
  EXPECT_EQ(error.message(),
            "Received un expected response Some(CheckinAllDelegationsResponse(CheckinAllDelegationsResponse { count: 4 "
            "})) from server for ReserveInodeIds");
}

TEST(Frame, CommitExtractionTakesTheNonceAndOptionalAttributes) {
  // Each call takes its reply by value and consumes it, so every extraction gets a freshly built
  // commit_reply.
  auto nonce = extract_journal_nonce(commit_reply(true, true), "conditional_write");
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(*nonce, (vfs::JournalNonce{2, 9}));

  auto with = extract_commit_response_with_attrs(commit_reply(true, true), "conditional_link");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->journal_nonce, (vfs::JournalNonce{2, 9}));
  ASSERT_TRUE(with->attributes.has_value());
  EXPECT_EQ(with->attributes->inode_id, InodeIdV1(5));
  EXPECT_EQ(with->attributes->size, 100u);

  // Attributes are optional in a commit reply: without them extraction still succeeds, with an
  // empty attributes field.
  auto without = extract_commit_response_with_attrs(commit_reply(true, false), "conditional_link");
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->attributes.has_value());
}

// A reply of another variant, or with no response data at all, is a returned ServerError and never
// an exception.
TEST(Frame, CommitExtractionRefusesOtherVariantsAndMissingNonces) {
  NetworkResponse lookup;
  lookup.reply.mutable_lookup_response();
  auto wrong = extract_journal_nonce(lookup, "conditional_rename");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), err::FileError::Kind::ServerError);
  EXPECT_EQ(wrong.error().message(), "expected CommitResponse for conditional_rename");

  // No response data gives the same message as a wrong variant.
  auto none = extract_commit_response_with_attrs(NetworkResponse{}, "conditional_unlink");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "expected CommitResponse for conditional_unlink");

  // A missing nonce throws from both functions, even when attributes are present (the second
  // call), so one loop checks both; the result is cast to void only because the functions are
  // nodiscard.
  const std::function<void()> calls[] = {
      [] { (void)extract_journal_nonce(commit_reply(false, false), "conditional_setxattr"); },
      [] { (void)extract_commit_response_with_attrs(commit_reply(false, true), "conditional_setxattr"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // Reached only when the call returned normally; a returned error instead of the throw also
      // counts as a failure here.
      ADD_FAILURE() << "a commit reply without nonce was accepted";
    } catch (const kelvane_common::error::BrokenInvariant& broken) {
      EXPECT_STREQ(broken.what(), "missing journal nonce for conditional_setxattr");
    }
  }
}

// The table covers all four combinations: attributes and nonce are kept only when both arrive,
// otherwise both are dropped.
TEST(Frame, LookupParsingKeepsAttributesOnlyWithTheirNonce) {
  struct Case {
    const char* name;
    bool attributes;
    bool nonce;
    bool expect_both;
  };
  const Case cases[] = {
      {"both", true, true, true},
      {"attributes only", true, false, false},
      {"nonce only", false, true, false},
      {"neither", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkResponse response;
    auto* lookup = response.reply.mutable_lookup_response();
    // Inode id 12 and offset 3 pass through in every case, independent of attributes and nonce.
    lookup->mutable_inode_location()->set_inode_id(12);
    lookup->set_offset(3);
    if (c.attributes) *lookup->mutable_attributes() = wire_attributes(12, 7);
    if (c.nonce) *lookup->mutable_journal_nonce() = wire_nonce(1, 4);
    auto parsed = parse_lookup_response(std::move(response));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->inode_id, InodeIdV1(12));
    EXPECT_EQ(parsed->offset, 3u);
    EXPECT_EQ(parsed->attributes.has_value(), c.expect_both);
    EXPECT_EQ(parsed->journal_nonce.has_value(), c.expect_both);
    if (c.expect_both) {
      EXPECT_EQ(parsed->attributes->size, 7u);
      EXPECT_EQ(*parsed->journal_nonce, (vfs::JournalNonce{1, 4}));
    }
  }

  // The LookupResponse variant is set but empty: parsing succeeds, with inode id and offset both
  // absent rather than zero.
  NetworkResponse empty;
  empty.reply.mutable_lookup_response();
  auto absent = parse_lookup_response(std::move(empty));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->inode_id.has_value());
  EXPECT_FALSE(absent->offset.has_value());
}

TEST(Frame, LookupAndReaddirParsingNameTheExpectedReply) {
  NetworkResponse page;
  page.reply.mutable_read_directory_response()->set_is_truncated(true);
  page.reply.mutable_read_directory_response()->set_next_offset(8);
  // `page` is passed as an lvalue, so the by-value parameter gets a copy and the same reply is
  // reused by parse_readdir_response below.
  auto wrong_lookup = parse_lookup_response(page);
  ASSERT_FALSE(wrong_lookup.has_value());
  EXPECT_EQ(wrong_lookup.error().kind(), err::FileError::Kind::ServerError);
  EXPECT_EQ(wrong_lookup.error().message(),
            "Received unexpected response Some(ReadDirectoryResponse(ReadDirectoryResponse { entries: [], "
            "is_truncated: true, next_offset: Some(8), offset_verifier: None })) from server for LookupInode");

  auto parsed = parse_readdir_response(page);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->is_truncated());
  EXPECT_EQ(parsed->next_offset(), 8u);

  auto wrong_page = parse_readdir_response(NetworkResponse{});
  ASSERT_FALSE(wrong_page.has_value());
  EXPECT_EQ(wrong_page.error().message(), "Received unexpected response None from server for ReadDirectory");
}

// Results of the combined batch: a lookup reply, a directory page, or a
// status error, each with the operation id it answers.
FrameResult<NetworkResponse> found(std::uint64_t id) {
  // A lookup reply naming inode 44, the value the cases below expect when the lookup succeeds.
  NetworkResponse response;
  response.operation_id = id;
  response.reply.mutable_lookup_response()->mutable_inode_location()->set_inode_id(44);
  return response;
}

FrameResult<NetworkResponse> page(std::uint64_t id) {
  NetworkResponse response;
  response.operation_id = id;
  // Every page carries next_offset 17, which is how the test recognises a kept page.
  response.reply.mutable_read_directory_response()->set_next_offset(17);
  return response;
}

// Status errors carry no operation id, so reconcile places them by position among the slots
// replies have not claimed.
FrameResult<NetworkResponse> error(err::FileError::Kind kind) { return kelvane_common::fail(err::FileError(kind)); }

TEST(Frame, CombinedLookupReconcilesItsTwoResults) {
  constexpr std::uint64_t A = 10;
  constexpr std::uint64_t B = 11;
  using Kind = err::FileError::Kind;
  struct Case {
    const char* name;
    std::vector<FrameResult<NetworkResponse>> results;
    std::optional<std::uint64_t> inode;  // of the lookup answer
    bool with_page;
    std::optional<Kind> failure;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"found and a page", {}, 44, true, {}, ""});
  cases.back().results.push_back(found(A));
  cases.back().results.push_back(page(B));
  // Replies are matched by operation id, so their order in the batch does not change the answer.
  cases.push_back({"swapped order", {}, 44, true, {}, ""});
  cases.back().results.push_back(page(B));
  cases.back().results.push_back(found(A));
  // NoSuchFile for the lookup is not a failure: the answer is the all-absent lookup, and the
  // listing's page is still added.
  cases.push_back({"not found and a page", {}, std::nullopt, true, {}, ""});
  cases.back().results.push_back(error(Kind::NoSuchFile));
  cases.back().results.push_back(page(B));
  // A failed listing only drops the page; the lookup's success decides the outcome.
  cases.push_back({"found and a failed listing", {}, 44, false, {}, ""});
  cases.back().results.push_back(found(A));
  cases.back().results.push_back(error(Kind::DirectoryModified));
  // The reply with id 10 claims the lookup slot, so the leading error can only fill the listing:
  // success without a page.
  cases.push_back({"failed listing before the lookup", {}, 44, false, {}, ""});
  cases.back().results.push_back(error(Kind::DirectoryModified));
  cases.back().results.push_back(found(A));
  // With two errors the first fills the lookup, whose Timeout then becomes the failure of the
  // whole answer.
  cases.push_back({"two errors", {}, {}, false, Kind::Timeout, ""});
  cases.back().results.push_back(error(Kind::Timeout));
  cases.back().results.push_back(error(Kind::NoSuchFile));
  // The lookup's NoSuchFile again gives the all-absent answer; the listing's Timeout only means no
  // page.
  cases.push_back({"not found and an error", {}, std::nullopt, false, {}, ""});
  cases.back().results.push_back(error(Kind::NoSuchFile));
  cases.back().results.push_back(error(Kind::Timeout));
  // Any count other than two is refused before a single reply is examined.
  cases.push_back({"one result", {}, {}, false, Kind::ServerError, "Expected 2 responses for lookup_with_readdir, got 1"});
  cases.back().results.push_back(found(A));
  cases.push_back({"three results", {}, {}, false, Kind::ServerError,
                   "Expected 2 responses for lookup_with_readdir, got 3"});
  cases.back().results.push_back(found(A));
  cases.back().results.push_back(page(B));
  cases.back().results.push_back(page(B));
  // Id 99 matches neither request.
  cases.push_back({"foreign operation id", {}, {}, false, Kind::ServerError,
                   "Unexpected operation_id 99 in lookup_with_readdir batch"});
  cases.back().results.push_back(found(A));
  cases.back().results.push_back(page(99));
  // A second reply with id 10 finds the lookup slot already taken.
  cases.push_back({"the lookup answered twice", {}, {}, false, Kind::ServerError,
                   "Unexpected operation_id 10 in lookup_with_readdir batch"});
  cases.back().results.push_back(found(A));
  cases.back().results.push_back(found(A));
  // A page carrying the lookup's id is parsed as a lookup reply and fails with that parser's
  // ServerError naming LookupInode.
  cases.push_back({"a page where the lookup belongs", {}, {}, false, Kind::ServerError,
                   "Received unexpected response Some(ReadDirectoryResponse(ReadDirectoryResponse { entries: [], "
                   "is_truncated: false, next_offset: Some(17), offset_verifier: None })) from server for LookupInode"});
  cases.back().results.push_back(page(A));
  cases.back().results.push_back(page(B));
  // The message is left empty, so only the kind is compared.
  cases.push_back({"a lookup where the page belongs", {}, {}, false, Kind::ServerError, ""});
  cases.back().results.push_back(found(A));
  cases.back().results.push_back(found(B));

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = reconcile_lookup_with_readdir(std::move(c.results), A, B);
    if (c.failure) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind(), *c.failure);
      if (!c.message.empty()) EXPECT_EQ(answer.error().message(), c.message);
      continue;
    }
    // On an unexpected failure the error's debug text is streamed into the test output.
    ASSERT_TRUE(answer.has_value()) << answer.error().debug_text();
    EXPECT_EQ(answer->lookup.inode_id, c.inode ? std::optional(InodeIdV1(*c.inode)) : std::nullopt);
    // When nothing was found, the whole lookup must equal a default LookupResponse, not just lack
    // an inode id.
    if (!c.inode) EXPECT_EQ(answer->lookup.debug_text(), LookupResponse{}.debug_text());
    EXPECT_EQ(answer->page.has_value(), c.with_page);
    if (c.with_page) EXPECT_EQ(answer->page->next_offset(), 17u);
  }
}

}  // namespace
}  // namespace tamsel_client::service::network
