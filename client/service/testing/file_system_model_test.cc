/*
 * Exercises FileSystemModel both directly and through a served connection, checking statuses,
 * replies and the state left behind. The builders above the tests each fill one request variant.
 * `call` wraps a request in a RequestContext holding a client id, a location and the attachment
 * bytes, then passes it to `handle`; `Commit` gathers unconditional commands together with the
 * attachments their writes consume, in order. Most tests are tables run in order, so each case
 * sees the changes made by the cases before it, and around each change they compare journal
 * nonces: one more after an applied change, unchanged after a refusal. The later suites hand the
 * model to the fixture's server and drive a client over loopback with injected faults, and the
 * last starts the separate server program in a child process and talks to it over TCP.
 */
#include "client/service/testing/file_system_model.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "client/service/testing/file_server_fixture.h"
#include "client/vfs/limits.h"
#include "common/crc/crc64.h"
#include "common/error/broken_invariant.h"
#include "common/proto/message_debug.h"

namespace tamsel_client::service::testing {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::network::NetworkLocationId;

// The root inode's id: the model's root directory is inode 1, and ".." of a directory seeded at
// the top level resolves to it.
constexpr std::uint64_t ROOT = 1;
// Two client ids; delegation checks compare the id the context carries, so the tests only need
// these two to differ.
constexpr std::uint64_t CLIENT_A = 11;
constexpr std::uint64_t CLIENT_B = 22;

// --- request builders ---------------------------------------------------

fp::InodeLocation at(std::uint64_t inode) {
  // A location that names only the inode id; no other location field is set.
  fp::InodeLocation location;
  location.set_inode_id(inode);
  return location;
}

RequestOperation getattr(std::uint64_t inode) {
  RequestOperation request;
  *request.mutable_get_attributes()->mutable_inode_location() = at(inode);
  return request;
}

RequestOperation lookup(std::uint64_t parent, const std::string& name) {
  RequestOperation request;
  *request.mutable_lookup_inode()->mutable_parent_location() = at(parent);
  request.mutable_lookup_inode()->set_name(name);
  return request;
}

// The verifier defaults to 0, which the model never treats as stale, so one-off listings need not
// carry a page's verifier; the paging loop in the listing test passes the real one.
RequestOperation readdir(std::uint64_t inode, std::uint64_t offset, std::uint64_t verifier = 0) {
  RequestOperation request;
  *request.mutable_read_directory()->mutable_inode_location() = at(inode);
  request.mutable_read_directory()->set_offset(offset);
  request.mutable_read_directory()->set_offset_verifier(verifier);
  return request;
}

// The plain read and the leaderless read share these setters, so one template fills either
// message.
template <typename M>
void fill_read(M& data, std::uint64_t inode, std::uint64_t offset, std::uint64_t length) {
  *data.mutable_inode_location() = at(inode);
  data.set_offset(offset);
  data.set_length(length);
}

// 100, or 107 (the leaderless read) with `replica`.
RequestOperation read(std::uint64_t inode, std::uint64_t offset, std::uint64_t length, bool replica = false) {
  RequestOperation request;
  if (replica) {
    fill_read(*request.mutable_read_inode_from_replica(), inode, offset, length);
  } else {
    fill_read(*request.mutable_read_inode(), inode, offset, length);
  }
  return request;
}

RequestOperation getxattr(std::uint64_t inode, const std::string& name) {
  RequestOperation request;
  *request.mutable_get_extended_attribute()->mutable_inode_location() = at(inode);
  request.mutable_get_extended_attribute()->set_name(name);
  return request;
}

RequestOperation listxattr(std::uint64_t inode) {
  RequestOperation request;
  *request.mutable_list_extended_attributes()->mutable_inode_location() = at(inode);
  return request;
}

// With `force`, the checkout takes the subtree even over another client's delegation and revokes
// that delegation, as the delegation test shows with the root; without it, a conflicting holder
// makes the request answer `InodeDelegationUnavailable`.
RequestOperation checkout(std::uint64_t inode, bool force = false) {
  RequestOperation request;
  request.mutable_checkout_inode_subtree()->set_inode_id(inode);
  request.mutable_checkout_inode_subtree()->set_force(force);
  return request;
}

RequestOperation checkin(std::uint64_t inode) {
  RequestOperation request;
  request.mutable_checkin_inode_subtree()->set_inode_id(inode);
  return request;
}

// Selecting the variant through its mutable accessor is enough: the message has no fields to set.
RequestOperation checkin_all() {
  RequestOperation request;
  request.mutable_checkin_all_delegations();
  return request;
}

// `mark = false` selects the separate set_mutable variant instead of clearing a flag in the same
// message.
RequestOperation set_immutable(std::uint64_t inode, bool mark = true) {
  RequestOperation request;
  if (mark) {
    *request.mutable_set_immutable()->mutable_inode_location() = at(inode);
  } else {
    *request.mutable_set_mutable()->mutable_inode_location() = at(inode);
  }
  return request;
}

// A conditional create in which the caller picks the new inode id; the tests use ids such as 500,
// far above the few seeded ones.
RequestOperation create(std::uint64_t parent, const std::string& name, std::uint64_t inode,
                        fp::InodeType type = fp::File) {
  RequestOperation request;
  auto* data = request.mutable_create_inode();
  data->set_inode_id(inode);
  data->set_parent_id(parent);
  data->set_name(name);
  data->set_inode_type(type);
  data->mutable_attributes()->set_mode(0100600);
  data->mutable_attributes()->set_uid(1000);
  return request;
}

// CRC-64 of the whole string with initial value 0; the model checks a write's attachment against
// this value when the command carries it.
std::uint64_t crc(const std::string& data) { return kelvane_common::crc::crc64_ecma_refl_with_init(0, data); }

// The length is taken from `data`, but the bytes themselves are not placed in the message, so the
// caller must send them as an attachment. An empty `checksum` leaves crc64 unset, and then no CRC
// check is made, as the "without CRC" commit shows.
fp::WriteData write_data(std::uint64_t inode, std::uint64_t offset, const std::string& data,
                         std::optional<std::uint64_t> checksum) {
  fp::WriteData write;
  *write.mutable_inode_location() = at(inode);
  write.set_offset(offset);
  write.set_length(data.size());
  if (checksum) write.set_crc64(*checksum);
  return write;
}

RequestOperation unlink(std::uint64_t parent, const std::string& name) {
  RequestOperation request;
  *request.mutable_unlink_inode()->mutable_parent_location() = at(parent);
  request.mutable_unlink_inode()->set_name(name);
  return request;
}

RequestOperation rename(std::uint64_t from, const std::string& old_name, std::uint64_t to,
                        const std::string& new_name) {
  RequestOperation request;
  auto* data = request.mutable_rename_inode();
  *data->mutable_old_parent_location() = at(from);
  data->set_old_name(old_name);
  *data->mutable_new_parent_location() = at(to);
  data->set_new_name(new_name);
  return request;
}

RequestOperation setxattr(std::uint64_t inode, const std::string& name, const std::string& value,
                          std::uint32_t flags = 0) {
  RequestOperation request;
  auto* data = request.mutable_set_extended_attribute();
  *data->mutable_inode_location() = at(inode);
  data->mutable_attribute()->set_name(name);
  data->mutable_attribute()->set_value(value);
  data->set_attribute_flags(flags);
  return request;
}

RequestOperation removexattr(std::uint64_t inode, const std::string& name) {
  RequestOperation request;
  *request.mutable_remove_extended_attribute()->mutable_inode_location() = at(inode);
  request.mutable_remove_extended_attribute()->set_name(name);
  return request;
}

// A set_attributes carrying only a size: it cuts the file, or extends it with zeros, as the
// sparse-file tests show.
RequestOperation truncate(std::uint64_t inode, std::uint64_t size) {
  RequestOperation request;
  *request.mutable_set_attributes()->mutable_inode_location() = at(inode);
  request.mutable_set_attributes()->set_size(size);
  return request;
}

// A message of unconditional commands, as a commit sends it.
struct Commit {
  // Unconditional commands with the request data left unset; the model counts such a message under
  // REQUEST_DATA_NOT_SET.
  RequestOperation request;
  // The bytes of each non-empty write, in command order, because the model takes each WriteData's
  // data from the next attachment.
  std::vector<std::string> attachments;

  // Writes `zeros` zero bytes at `offset`, then `data` after them, and sets the file size to
  // `new_size`; the CRC covers `data` alone. Example on "hello": offset 1 with 2 zeros and "XY"
  // leaves bytes 1 and 2 zero and puts "XY" at bytes 3 and 4.
  Commit& write(std::uint64_t inode, std::uint64_t offset, std::uint64_t zeros, const std::string& data,
                std::uint64_t new_size, bool with_crc = true) {
    auto* command = request.add_commands()->mutable_write_data();
    *command = write_data(inode, offset, data, with_crc ? std::optional(crc(data)) : std::nullopt);
    command->set_prepend_zeroes(zeros);
    command->set_new_file_size(new_size);
    // An empty write adds no attachment, so a zeros-only command is sent with none, as in the
    // "zeros only" case.
    if (!data.empty()) attachments.push_back(data);
    return *this;
  }
  // One command both links a new file (`is_create`) and carries its first attributes; the commit
  // test shows the model refusing the command once those attributes are cleared.
  Commit& create_file(std::uint64_t parent, const std::string& name, std::uint64_t inode) {
    auto* command = request.add_commands();
    auto* link = command->mutable_link_inode();
    link->set_inode_id(inode);
    *link->mutable_parent_location() = at(parent);
    link->set_name(name);
    link->set_is_create(true);
    link->set_inode_type(fp::File);
    auto* set = command->add_set_attributes();
    *set->mutable_inode_location() = at(inode);
    set->mutable_attributes()->set_inode_id(inode);
    set->mutable_attributes()->set_mode(0100640);
    set->mutable_attributes()->set_nlink(1);
    return *this;
  }
  Commit& unlink(std::uint64_t parent, const std::string& name) {
    auto* command = request.add_commands()->mutable_unlink_inode();
    *command->mutable_parent_location() = at(parent);
    command->set_name(name);
    return *this;
  }
  Commit& setxattr(std::uint64_t inode, const std::string& name, const std::string& value) {
    auto* command = request.add_commands()->mutable_set_extended_attribute();
    *command->mutable_inode_location() = at(inode);
    command->mutable_attribute()->set_name(name);
    command->mutable_attribute()->set_value(value);
    return *this;
  }
};

// Location 0 answers every variant; locations 1 and up are read endpoints, where only the
// leaderless read is served. Each attachment is passed on as a pointer and a length into the
// caller's string.
Reply call(FileSystemModel& model, const RequestOperation& request, std::uint64_t client = CLIENT_A,
           const std::vector<std::string>& attachments = {}, std::size_t location = 0) {
  RequestContext context{client, location, {}};
  for (const auto& attachment : attachments) {
    context.attachments.emplace_back(reinterpret_cast<const std::uint8_t*>(attachment.data()), attachment.size());
  }
  return model.handle(request, context);
}

// A commit goes out with its own attachments, from CLIENT_A unless another client is given.
Reply call(FileSystemModel& model, const Commit& commit, std::uint64_t client = CLIENT_A) {
  return call(model, commit.request, client, commit.attachments);
}

// Readable text of a reply, streamed next to a failed expectation.
std::string text(const Reply& reply) { return kelvane_common::proto::debug_text(reply.response); }

// Any count other than one yields a marker naming the count, so a comparison with the expected
// bytes fails readably instead of indexing past the end. A read at or past the end of a file is
// expected to bring exactly one empty attachment.
std::string attachment(const Reply& reply) {
  if (reply.attachments.size() != 1) return "<" + std::to_string(reply.attachments.size()) + " attachments>";
  return std::string(reply.attachments[0].begin(), reply.attachments[0].end());
}

// The names of one listing page in reply order, including the dot entries when they are switched
// on.
std::vector<std::string> names(const Reply& reply) {
  std::vector<std::string> out;
  for (const auto& entry : reply.response.read_directory_response().entries()) out.push_back(entry.name());
  return out;
}

// /d/{a = "hello", b}, /e, /link -> d/a; a has "user.k" = "v".
struct Tree {
  // Declared first, so it exists before the members below, which are initialised in declaration
  // order by seeding calls on it.
  FileSystemModel model;
  std::uint64_t d = model.make_directory(ROOT, "d");
  // "a" is linked into d before "b", so their listing offsets are 3 and 4; the lookup case checks
  // the 4.
  std::uint64_t a = model.make_file(d, "a", "hello");
  std::uint64_t b = model.make_file(d, "b");
  std::uint64_t e = model.make_directory(ROOT, "e");
  std::uint64_t link = model.make_symlink(ROOT, "link", "d/a");
  // Runs after every member initialiser, so `a` already holds its id.
  Tree() { model.set_xattr(a, "user.k", "v"); }
};

// --- reads ----------------------------------------------------------------

TEST(FileSystemModelTest, ReadsAnswerWithTheStateOrTheirStatus) {
  Tree tree;
  const auto a = tree.a;
  // One request, its expected status and, for an Ok reply, a check of the reply; `location` picks
  // the endpoint the request arrives at.
  struct Case {
    const char* name;
    RequestOperation request;
    fp::ResponseStatus status;
    std::function<void(const Reply&)> check;
    std::vector<std::string> attachments = {};
    std::size_t location = 0;
  };
  // Reads of "hello" are clipped to the file's end: from 3 for 100 bytes gives "lo", and from 5
  // gives nothing. An offset of UINT64_MAX, whose end would wrap past 2^64, is still expected to
  // answer an empty Ok. A length of exactly MODEL_MAX_READ_LENGTH is accepted, and one byte more
  // is refused.
  const std::vector<Case> cases = {
      {"getattr", getattr(a), fp::Ok,
       [&](const Reply& r) {
         const auto& data = r.response.get_attributes_response();
         // The size of "hello".
         EXPECT_EQ(data.attributes().size(), 5u);
         EXPECT_EQ(data.attributes().inode_type(), fp::File);
         // The one backpointer comes from a's single link, the one in d.
         ASSERT_EQ(data.attributes().backpointers_size(), 1);
         EXPECT_EQ(data.attributes().backpointers(0).parent_id(), tree.d);
         // The reply's nonce is the one recorded for a's last change, here the xattr set in Tree's
         // constructor.
         EXPECT_EQ(data.journal_nonce().nonce(), tree.model.inode(a)->nonce.nonce());
         // The default epoch from FileSystemModelOptions.
         EXPECT_EQ(data.journal_nonce().epoch(), 1u);
       }},
      {"getattr of a missing inode", getattr(999), fp::FileNotFound, nullptr},
      {"lookup", lookup(tree.d, "b"), fp::Ok,
       [&](const Reply& r) {
         const auto& data = r.response.lookup_response();
         EXPECT_EQ(data.inode_location().inode_id(), tree.b);
         EXPECT_EQ(data.offset(), 4u);
         // lookup_attributes is on by default.
         EXPECT_TRUE(data.has_attributes() && data.has_journal_nonce());
       }},
      {"lookup of a missing name", lookup(tree.d, "zz"), fp::NoEntry, nullptr},
      {"lookup in a file", lookup(a, "x"), fp::NotDirectory, nullptr},
      {"lookup in a missing directory", lookup(999, "x"), fp::FileNotFound, nullptr},
      {"getxattr", getxattr(a, "user.k"), fp::Ok,
       [](const Reply& r) { EXPECT_EQ(r.response.extended_attribute().value(), "v"); }},
      {"getxattr of a missing name", getxattr(a, "user.none"), fp::NoSuchXattr, nullptr},
      {"listxattr", listxattr(a), fp::Ok,
       [](const Reply& r) {
         ASSERT_EQ(r.response.list_extended_attributes_response().attributes_size(), 1);
         EXPECT_EQ(r.response.list_extended_attributes_response().attributes(0).name(), "user.k");
       }},
      {"read within", read(a, 1, 2), fp::Ok, [](const Reply& r) { EXPECT_EQ(attachment(r), "el"); }},
      {"read across the end", read(a, 3, 100), fp::Ok, [](const Reply& r) { EXPECT_EQ(attachment(r), "lo"); }},
      {"read at the end", read(a, 5, 10), fp::Ok, [](const Reply& r) { EXPECT_EQ(attachment(r), ""); }},
      {"read far beyond the end", read(a, UINT64_MAX, 10), fp::Ok,
       [](const Reply& r) { EXPECT_EQ(attachment(r), ""); }},
      {"read of the largest length", read(a, 0, MODEL_MAX_READ_LENGTH), fp::Ok,
       [](const Reply& r) { EXPECT_EQ(attachment(r), "hello"); }},
      {"read beyond the largest length", read(a, 0, MODEL_MAX_READ_LENGTH + 1), fp::InvalidRequest, nullptr},
      {"read of a directory", read(tree.d, 0, 1), fp::IsDirectory, nullptr},
      {"leaderless read at a read endpoint", read(a, 0, 5, true), fp::Ok,
       [](const Reply& r) { EXPECT_EQ(attachment(r), "hello"); }, {}, 2},
      {"another read at a read endpoint", read(a, 0, 5), fp::InvalidRequest, nullptr, {}, 1},
      {"getattr at a read endpoint", getattr(a), fp::InvalidRequest, nullptr, {}, 1},
      {"an attachment beside a read", read(a, 0, 1), fp::InvalidRequest, nullptr, {"x"}},
      {"a variant nobody serves", [] {
         // Sets a variant the model does not serve; the request must still be answered, with
         // InvalidRequest.
         RequestOperation r;
         r.mutable_empty_request_304();
         return r;
       }(),
       fp::InvalidRequest, nullptr},
      {"neither data nor commands", RequestOperation{}, fp::InvalidRequest, nullptr},
  };
  // Every case is either a read or a refusal, so the journal must not move across the whole table.
  const auto journal = tree.model.journal_position().nonce();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(tree.model, c.request, CLIENT_A, c.attachments, c.location);
    EXPECT_EQ(reply.response.status(), c.status) << text(reply);
    // Every refusal carries an error message along with its status.
    if (c.status != fp::Ok) EXPECT_TRUE(reply.response.has_error_message());
    // A check runs only for an Ok reply, so an unexpected status is reported once, by the status
    // comparison alone.
    if (c.check && reply.response.status() == fp::Ok) c.check(reply);
  }
  EXPECT_EQ(tree.model.journal_position().nonce(), journal) << "reads change nothing";
  // Nine cases send a plain read, and each is counted whether it is answered or refused, including
  // the one refused at a read endpoint and the one refused for its attachment. The leaderless read
  // counts under its own variant.
  EXPECT_EQ(tree.model.requests(RequestOperation::kReadInode), 9u);
  // No case checked anything out.
  EXPECT_EQ(tree.model.requests(RequestOperation::kCheckoutInodeSubtree), 0u);
}

TEST(FileSystemModelTest, ListingPagesInStableOrderAndReportsChanges) {
  // Pages of two entries, so five names take three pages.
  FileSystemModel model({.directory_page_size = 2});
  const auto dir = model.make_directory(ROOT, "dir");
  // Created out of alphabetical order, so a listing in creation order differs from a sorted one.
  for (const char* name : {"c", "a", "e", "b", "d"}) model.make_file(dir, name);

  // Pages in creation order, offsets from 3, the next offset while truncated.
  std::vector<std::string> listed;
  std::vector<std::uint64_t> offsets;
  std::uint64_t offset = 0;
  std::size_t pages = 0;
  std::uint64_t verifier = 0;
  // Traced: offset 0 gives c (3) and a (4) with next offset 5; offset 5 gives e and b with next
  // offset 7; offset 7 gives d alone and is not truncated.
  for (;;) {
    auto reply = call(model, readdir(dir, offset, verifier));
    ASSERT_EQ(reply.response.status(), fp::Ok) << text(reply);
    const auto& page = reply.response.read_directory_response();
    ++pages;
    // Each page's verifier is sent with the next request, so a change between pages would be
    // detected.
    verifier = page.offset_verifier();
    for (const auto& entry : page.entries()) {
      listed.push_back(entry.name());
      offsets.push_back(entry.offset());
      // readdir_attributes is on by default.
      EXPECT_TRUE(entry.has_attributes() && entry.has_journal_nonce());
    }
    if (!page.is_truncated()) {
      EXPECT_FALSE(page.has_next_offset());
      break;
    }
    ASSERT_TRUE(page.has_next_offset());
    offset = page.next_offset();
  }
  EXPECT_EQ(pages, 3u);
  EXPECT_EQ(listed, (std::vector<std::string>{"c", "a", "e", "b", "d"}));
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));

  // A change between pages makes the old verifier stale; the client's 0 never is.
  model.make_file(dir, "f");
  // The last page's verifier predates "f", so asking from offset 5 with that verifier is refused.
  EXPECT_EQ(call(model, readdir(dir, 5, verifier)).response.status(), fp::DirectoryModified);
  // With verifier 0 the page is served: d at 7 and the new f, linked after it at offset 8.
  EXPECT_EQ(names(call(model, readdir(dir, 7, 0))), (std::vector<std::string>{"d", "f"}));

  // Scripted: twice for this directory at offset 5, then answered again.
  model.add_directory_modified({.directory = dir, .offset = 5, .verifier = std::nullopt, .times = 2});
  // The rule matches dir at offset 5 with any verifier, so this request from offset 0 passes
  // untouched.
  EXPECT_EQ(call(model, readdir(dir, 0)).response.status(), fp::Ok);
  EXPECT_EQ(call(model, readdir(dir, 5)).response.status(), fp::DirectoryModified);
  EXPECT_EQ(call(model, readdir(dir, 5)).response.status(), fp::DirectoryModified);
  // The rule's two uses are spent, so the third request from offset 5 is served.
  EXPECT_EQ(call(model, readdir(dir, 5)).response.status(), fp::Ok);

  // Dot entries on the first page, without attributes when switched off.
  model.set_options({.directory_page_size = 3, .readdir_attributes = false, .dot_entries = true});
  // set_options replaces every option, so the fields not named fall back to their defaults. A page
  // of 3 now holds ".", ".." and the first name, with the dots taking offsets 1 and 2.
  auto first = call(model, readdir(dir, 0));
  EXPECT_EQ(names(first), (std::vector<std::string>{".", "..", "c"}));
  // ".." of a directory seeded at the root names the root.
  EXPECT_EQ(first.response.read_directory_response().entries(1).inode_location().inode_id(), ROOT);
  // readdir_attributes is off now.
  EXPECT_FALSE(first.response.read_directory_response().entries(2).has_attributes());

  // A listing of a file is refused; the file is seeded inline by make_file.
  EXPECT_EQ(call(model, readdir(model.make_file(ROOT, "plain"), 0)).response.status(), fp::NotDirectory);
}

TEST(FileSystemModelTest, FilesSeededTogetherApplyAsOneChangeOrNotAtAll) {
  // A page large enough to list the whole directory in one reply.
  FileSystemModel model({.directory_page_size = 1000});
  const auto dir = model.make_directory(ROOT, "dir");
  const auto before = model.journal_position().nonce();
  const auto ids = model.make_files(dir, {"b", "a", "c"});
  ASSERT_EQ(ids.size(), 3u);
  // All three files took a single nonce.
  EXPECT_EQ(model.journal_position().nonce(), before + 1);
  // The files are listed in the order given, not sorted.
  EXPECT_EQ(names(call(model, readdir(dir, 0))), (std::vector<std::string>{"b", "a", "c"}));
  for (auto id : ids) {
    auto inode = model.inode(id);
    ASSERT_TRUE(inode.has_value());
    EXPECT_EQ(inode->attributes.nlink(), 1u);
    // Every file created carries the nonce of the one change.
    EXPECT_EQ(inode->nonce.nonce(), before + 1);
  }

  // A clash in the middle puts back the files before it, and their ids.
  const auto count = model.inode_count();
  // "a" already exists, so the second name fails after "d" has been entered; seeding reports the
  // failure as a BrokenInvariant.
  EXPECT_THROW((void)model.make_files(dir, {"d", "a"}), kelvane_common::error::BrokenInvariant);
  // The inode made for "d" is gone again.
  EXPECT_EQ(model.inode_count(), count);
  EXPECT_EQ(names(call(model, readdir(dir, 0))), (std::vector<std::string>{"b", "a", "c"}));
  // The next file gets the id right after the last one handed out, so the id taken by the
  // rolled-back "d" was given back.
  EXPECT_EQ(model.make_files(dir, {"d"}), (std::vector<std::uint64_t>{ids.back() + 1}));
}

TEST(FileSystemModelTest, HintsFollowTheirKnobs) {
  Tree tree;
  // Lookups drop their attributes but push them as a hint, and reads push up to two following
  // bytes.
  tree.model.set_options({.lookup_attributes = false, .lookup_attribute_hint = true, .read_ahead = 2});
  auto looked_up = call(tree.model, lookup(tree.d, "a"));
  EXPECT_FALSE(looked_up.response.lookup_response().has_attributes());
  ASSERT_EQ(looked_up.response.hints_size(), 1);
  // The hint carries the looked-up child's attributes.
  EXPECT_EQ(looked_up.response.hints(0).inode_attributes().attributes().inode_id(), tree.a);

  auto ahead = call(tree.model, read(tree.a, 0, 2));
  EXPECT_EQ(attachment(ahead), "he");
  ASSERT_EQ(ahead.response.hints_size(), 1);
  // The hint starts where the read stopped, at offset 2, and holds the next two bytes of "hello".
  EXPECT_EQ(ahead.response.hints(0).offset(), 2u);
  EXPECT_EQ(ahead.response.hints(0).file_data(), "ll");
  EXPECT_EQ(call(tree.model, read(tree.a, 0, 5)).response.hints_size(), 0) << "nothing follows the end";
}

// --- delegations ----------------------------------------------------------

TEST(FileSystemModelTest, DelegationsAreGrantedPerClientOverSubtrees) {
  Tree tree;
  struct Step {
    const char* name;
    std::uint64_t client;
    RequestOperation request;
    fp::ResponseStatus status;
  };
  // The steps run in order, each seeing the delegations left by the earlier ones. Once A holds d,
  // B may take e beside it but nothing above or below d, until B's forced checkout of the root
  // revokes d. A checkin of something the client does not hold still answers Ok. Marking e
  // immutable then bars any checkout inside it, forced or not.
  const std::vector<Step> steps = {
      {"A takes d", CLIENT_A, checkout(tree.d), fp::Ok},
      {"A takes d again", CLIENT_A, checkout(tree.d), fp::Ok},
      {"B below A's", CLIENT_B, checkout(tree.a), fp::InodeDelegationUnavailable},
      {"B above A's", CLIENT_B, checkout(ROOT), fp::InodeDelegationUnavailable},
      {"B beside A's", CLIENT_B, checkout(tree.e), fp::Ok},
      {"a missing inode", CLIENT_B, checkout(999), fp::FileNotFound},
      {"B forces the root", CLIENT_B, checkout(ROOT, true), fp::Ok},
      {"A returns what it lost", CLIENT_A, checkin(tree.d), fp::Ok},
      {"A returns what it never held", CLIENT_A, checkin(tree.e), fp::Ok},
      {"immutable e", CLIENT_A, set_immutable(tree.e), fp::Ok},
      {"nobody takes inside it", CLIENT_B, checkout(tree.e, true), fp::ImmutableSubtreeConflict},
  };
  for (const auto& step : steps) {
    auto reply = call(tree.model, step.request, step.client);
    EXPECT_EQ(reply.response.status(), step.status) << step.name << ": " << text(reply);
  }
  // B's root and e; A's d was revoked by the force.
  using Held = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Listed by inode, root first; B still holds e as a separate delegation beside the root.
  EXPECT_EQ(tree.model.delegations(), (Held{{ROOT, CLIENT_B}, {tree.e, CLIENT_B}}));
  // d lies under B's own root delegation; it is granted and reported both as an issued delegation
  // and in the checkout reply.
  auto granted = call(tree.model, checkout(tree.d), CLIENT_B);
  ASSERT_EQ(granted.response.delegations_issued_size(), 1);
  EXPECT_EQ(granted.response.delegations_issued(0).inode_id(), tree.d);
  EXPECT_EQ(granted.response.checkout_inode_subtree_response().inode_id(), tree.d);

  // A holds nothing after the force, so it returns 0; B returns three delegations: the root, e and
  // d.
  EXPECT_EQ(call(tree.model, checkin_all(), CLIENT_A).response.checkin_all_delegations_response().count(), 0u);
  EXPECT_EQ(call(tree.model, checkin_all(), CLIENT_B).response.checkin_all_delegations_response().count(), 3u);
  EXPECT_TRUE(tree.model.delegations().empty());
}

// --- conditional changes ----------------------------------------------------

TEST(FileSystemModelTest, ConditionalChangesApplyWholeOrAnswerTheirStatus) {
  Tree tree;
  auto& model = tree.model;
  // A conditional write request; its bytes travel as the attachment given with the case.
  auto write_request = [](std::uint64_t inode, std::uint64_t offset, const std::string& data, std::uint64_t sum) {
    RequestOperation request;
    *request.mutable_write_data() = write_data(inode, offset, data, sum);
    return request;
  };
  struct Case {
    const char* name;
    RequestOperation request;
    fp::ResponseStatus status;
    std::vector<std::string> attachments = {};
    std::uint64_t client = CLIENT_A;
  };
  // The cases run in order on one tree: inode 500, created in e, is written at offset 2 and later
  // clobbered by the rename of b onto "new". Writes are refused for a CRC of other bytes, for a
  // missing or second attachment, for a declared length that differs from the attachment, and for
  // an end past vfs::MAX_FILE_SIZE. Xattr names over 255 bytes and values over 65536 bytes are
  // refused; flag 1 refuses an existing name and flag 2 a missing one.
  const std::vector<Case> cases = {
      {"create", create(tree.e, "new", 500), fp::Ok},
      {"create over a name", create(tree.e, "new", 501), fp::FileExists},
      {"create in a missing directory", create(999, "x", 502), fp::FileNotFound},
      {"create in a file", create(tree.a, "x", 503), fp::NotDirectory},
      {"create with a bad name", create(tree.e, "x/y", 504), fp::InvalidRequest},
      {"write", write_request(500, 2, "xyz", crc("xyz")), fp::Ok, {"xyz"}},
      {"write with a wrong CRC", write_request(500, 0, "abc", crc("abd")), fp::CrcMismatch, {"abc"}},
      {"write without its attachment", write_request(500, 0, "abc", crc("abc")), fp::InvalidRequest},
      {"write with two attachments", write_request(500, 0, "abc", crc("abc")), fp::InvalidRequest, {"abc", "d"}},
      {"write of the wrong length", write_request(500, 0, "abcd", crc("abc")), fp::InvalidRequest, {"abc"}},
      {"write beyond the largest file", write_request(500, vfs::MAX_FILE_SIZE, "a", crc("a")), fp::InvalidRequest,
       {"a"}},
      {"write to a directory", write_request(tree.d, 0, "a", crc("a")), fp::IsDirectory, {"a"}},
      {"unlink of a missing name", unlink(tree.d, "zz"), fp::NoEntry},
      {"unlink of a full directory", unlink(ROOT, "d"), fp::NotEmpty},
      {"setxattr with a long name", setxattr(tree.a, std::string(256, 'n'), "v"), fp::XattrInvalid},
      {"setxattr with a long value", setxattr(tree.a, "user.big", std::string(65537, 'v')), fp::XattrInvalid},
      {"setxattr create over a name", setxattr(tree.a, "user.k", "w", 1), fp::FileExists},
      {"setxattr replace of a missing name", setxattr(tree.a, "user.none", "w", 2), fp::NoSuchXattr},
      {"setxattr", setxattr(tree.a, "user.k2", "w"), fp::Ok},
      {"removexattr of a missing name", removexattr(tree.a, "user.none"), fp::NoSuchXattr},
      {"removexattr", removexattr(tree.a, "user.k"), fp::Ok},
      {"rename over a full directory", rename(ROOT, "e", ROOT, "d"), fp::NotEmpty},
      {"rename of a file over a directory", rename(tree.d, "a", ROOT, "e"), fp::IsDirectory},
      {"rename of a directory below itself", rename(ROOT, "d", tree.d, "x"), fp::InvalidRequest},
      {"rename over a file", rename(tree.d, "b", tree.e, "new"), fp::Ok},
      {"truncate", truncate(tree.a, 2), fp::Ok},
      {"truncate of a directory", truncate(tree.d, 2), fp::IsDirectory},
      {"unlink", unlink(tree.d, "a"), fp::Ok},
      {"a change under B's delegation", unlink(ROOT, "link"), fp::InodeDelegationUnavailable, {}, CLIENT_A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just before the last case, B checks out the root, so A's unlink there meets another client's
    // delegation; doing this earlier would block A's later changes as well.
    if (std::string(c.name) == "a change under B's delegation") {
      ASSERT_EQ(call(model, checkout(ROOT), CLIENT_B).response.status(), fp::Ok);
    }
    const auto before = model.journal_position().nonce();
    auto reply = call(model, c.request, c.client, c.attachments);
    EXPECT_EQ(reply.response.status(), c.status) << text(reply);
    if (c.status == fp::Ok) {
      ASSERT_TRUE(reply.response.commit_response().has_journal_nonce());
      // An applied conditional change reports its nonce in a commit response, one past the journal
      // position before it.
      EXPECT_EQ(reply.response.commit_response().journal_nonce().nonce(), before + 1);
      EXPECT_EQ(model.journal_position().nonce(), before + 1);
    } else {
      EXPECT_EQ(model.journal_position().nonce(), before) << "a refused change takes no nonce";
    }
  }
  // "new" is now the old b (its created inode went with the rename's clobber).
  auto e = model.inode(tree.e);
  ASSERT_TRUE(e.has_value());
  // e ends up holding only "new", which the rename made b.
  EXPECT_EQ(e->entries, (std::vector<std::pair<std::string, std::uint64_t>>{{"new", tree.b}}));
  // Inode 500 lost its only link to the rename's clobber and was removed.
  EXPECT_FALSE(model.inode(500).has_value());
  EXPECT_FALSE(model.inode(tree.a).has_value()) << "its last name went";
  // d lost a to the unlink and b to the rename.
  EXPECT_EQ(model.inode(tree.d)->entries.size(), 0u);
  // Nothing after the rename touched e or b: the truncate and the unlink involve only a and d.
  EXPECT_EQ(model.inode(tree.e)->nonce.nonce(), model.inode(tree.b)->nonce.nonce()) << "both touched by the rename";
}

TEST(FileSystemModelTest, ConditionalWriteFillsZerosAndTruncateCutsSparseFiles) {
  FileSystemModel model;
  const auto file = model.make_file(ROOT, "f", "abc");
  RequestOperation request;
  const std::string far(3, 'z');
  *request.mutable_write_data() = write_data(file, 200000, far, crc(far));
  ASSERT_EQ(call(model, request, CLIENT_A, {far}).response.status(), fp::Ok);
  auto inode = model.inode(file);
  // 200000 plus the 3 written bytes; the gap from byte 3 to byte 200000 holds 199997 zeros.
  ASSERT_EQ(inode->bytes.size(), 200003u);
  EXPECT_EQ(inode->bytes.substr(0, 3), "abc");
  EXPECT_EQ(inode->bytes.substr(3, 199997), std::string(199997, '\0'));
  EXPECT_EQ(inode->bytes.substr(200000), "zzz");
  // Shrinking then growing shows zeros, not the old bytes.
  ASSERT_EQ(call(model, truncate(file, 1)).response.status(), fp::Ok);
  ASSERT_EQ(call(model, truncate(file, 200003)).response.status(), fp::Ok);
  // Truncated to 1, the file keeps "a"; grown back to 200003, it holds 200002 zeros after it, not
  // "bc" or "zzz".
  EXPECT_EQ(model.inode(file)->bytes, "a" + std::string(200002, '\0'));
}

TEST(FileSystemModelTest, BytesPastTheLastWriteOfABlockReadAsZeros) {
  FileSystemModel model;
  const auto file = model.make_file(ROOT, "f", "abc");
  const std::string tail(2, 'q');
  RequestOperation request;
  *request.mutable_write_data() = write_data(file, 70000, tail, crc(tail));
  // "qq" written at 70000 makes the size 70002, with zeros from byte 3 onwards.
  ASSERT_EQ(call(model, request, CLIENT_A, {tail}).response.status(), fp::Ok);
  const std::string inside(4, 'w');
  *request.mutable_write_data() = write_data(file, 1, inside, crc(inside));
  ASSERT_EQ(call(model, request, CLIENT_A, {inside}).response.status(), fp::Ok);
  // "wwww" at offset 1 overwrites "bc" and two zeros, giving 5 bytes, then 69995 zeros up to byte
  // 70000, then "qq".
  EXPECT_EQ(model.inode(file)->bytes, "awwww" + std::string(69995, '\0') + "qq");
  // Cuts inside, at the start of and past what a block holds.
  ASSERT_EQ(call(model, truncate(file, 70001)).response.status(), fp::Ok);
  ASSERT_EQ(call(model, truncate(file, 3)).response.status(), fp::Ok);
  ASSERT_EQ(call(model, truncate(file, 70002)).response.status(), fp::Ok);
  // 70001 drops one q, 3 keeps "aww", and growing to 70002 refills with zeros: 3 bytes plus 69999
  // zeros.
  EXPECT_EQ(model.inode(file)->bytes, "aww" + std::string(69999, '\0'));
  ASSERT_EQ(call(model, truncate(file, 0)).response.status(), fp::Ok);
  ASSERT_EQ(call(model, truncate(file, 10)).response.status(), fp::Ok);
  // Cut to nothing and grown to 10, the file is all zeros.
  EXPECT_EQ(model.inode(file)->bytes, std::string(10, '\0'));
}

// --- commits --------------------------------------------------------------

TEST(FileSystemModelTest, CommitMessagesApplyAtomicallyUnderTheClientsDelegation) {
  Tree tree;
  auto& model = tree.model;
  // A holds d and B holds e; nobody holds the root.
  ASSERT_EQ(call(model, checkout(tree.d), CLIENT_A).response.status(), fp::Ok);
  ASSERT_EQ(call(model, checkout(tree.e), CLIENT_B).response.status(), fp::Ok);

  struct Case {
    const char* name;
    Commit commit;
    fp::ResponseStatus status;
    std::uint64_t client = CLIENT_A;
  };
  // The cases run in order. File 700 is made in d and written, a write at 1 with 2 zeros leaves h,
  // two zeros and XY, "!" at 5 makes six bytes, and "abc" at 0 gives the final "abcXY!". The
  // message whose second command fails drops its first write too. On a, 2 zeros at offset 1 with
  // no data leave h, two zeros, then "lo".
  const std::vector<Case> cases = {
      {"create and write", Commit{}.create_file(tree.d, "n", 700).write(700, 0, 0, "hello", 5), fp::Ok},
      {"zeros then data", Commit{}.write(700, 1, 2, "XY", 5), fp::Ok},
      {"zeros only", Commit{}.write(tree.a, 1, 2, "", 5), fp::Ok},
      {"without CRC", Commit{}.write(tree.b, 0, 0, "q", 1, false), fp::Ok},
      {"several commands, one nonce", Commit{}.setxattr(700, "user.x", "1").write(700, 5, 0, "!", 6), fp::Ok},
      {"a later command fails", Commit{}.write(700, 0, 0, "LOST", 7).unlink(tree.d, "zz"), fp::NoEntry},
      {"two files", Commit{}.write(700, 0, 0, "abc", 6).write(tree.b, 0, 0, "lost", 4, false), fp::Ok},
      {"outside its delegation", Commit{}.setxattr(tree.e, "user.x", "1"), fp::InodeDelegationUnavailable},
      {"on another client's", Commit{}.setxattr(tree.a, "user.x", "1"), fp::InodeDelegationUnavailable, CLIENT_B},
      {"under no delegation", Commit{}.setxattr(ROOT, "user.x", "1"), fp::InodeDelegationUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = model.journal_position().nonce();
    auto reply = call(model, c.commit, c.client);
    EXPECT_EQ(reply.response.status(), c.status) << text(reply);
    if (c.status == fp::Ok) {
      // An applied commit takes exactly one nonce, however many commands it holds.
      EXPECT_EQ(reply.response.commit_response().journal_nonce().nonce(), before + 1);
    } else {
      // A refused commit takes no nonce.
      EXPECT_EQ(model.journal_position().nonce(), before);
    }
  }
  auto created = model.inode(700);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->bytes, std::string("abc") + "XY!") << "the failed message left no trace";
  EXPECT_EQ(created->attributes.mode(), 0100640u);
  // The xattr from the "several commands" case survived.
  EXPECT_EQ(created->xattrs.at("user.x"), "1");
  EXPECT_EQ(model.inode(tree.a)->bytes, std::string("h\0\0lo", 5));
  // b's earlier "q" was replaced by "lost", and its size set to 4.
  EXPECT_EQ(model.inode(tree.b)->bytes, "lost");
  EXPECT_EQ(created->nonce.nonce(), model.inode(tree.b)->nonce.nonce()) << "one nonce for the message";

  // Refusals that leave nothing behind either.
  Commit crc_mismatch = Commit{}.write(700, 0, 0, "abc", 7);
  // Only the CRC is changed, to that of other bytes, so the attachment no longer matches it.
  crc_mismatch.request.mutable_commands(0)->mutable_write_data()->set_crc64(crc("abd"));
  Commit missing = Commit{}.write(700, 0, 0, "abc", 7);
  // The write still declares three bytes, but none are sent.
  missing.attachments.clear();
  Commit extra = Commit{}.write(700, 0, 0, "abc", 7);
  // One attachment more than the writes consume.
  extra.attachments.push_back("more");
  Commit no_attributes = Commit{}.create_file(tree.d, "m", 701);
  // The create's link remains, but its attributes are cleared.
  no_attributes.request.mutable_commands(0)->mutable_set_attributes(0)->clear_attributes();
  const std::vector<std::pair<Commit, fp::ResponseStatus>> refused = {
      {crc_mismatch, fp::CrcMismatch},
      {missing, fp::InvalidRequest},
      {extra, fp::InvalidRequest},
      {no_attributes, fp::InvalidRequest},
  };
  // Taken before the refusals and the immutable mark; none of them may change the inode count or
  // the journal.
  const auto inodes = model.inode_count();
  const auto journal = model.journal_position().nonce();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(call(model, refused[i].first).response.status(), refused[i].second) << i;
  }
  // Marks d immutable; the final journal check shows that the mark itself takes no nonce.
  ASSERT_EQ(call(model, set_immutable(tree.d)).response.status(), fp::Ok);
  // a lies under the now immutable d, so even A, which holds d, is refused.
  EXPECT_EQ(call(model, Commit{}.setxattr(tree.a, "user.y", "1")).response.status(), fp::ImmutableSubtreeConflict);
  // 700 keeps its last committed bytes despite the refused seven-byte writes.
  EXPECT_EQ(model.inode(700)->bytes, "abcXY!");
  EXPECT_EQ(model.inode_count(), inodes);
  EXPECT_EQ(model.journal_position().nonce(), journal);
}

// A refused message puts every directory entry it touched back as it was:
// names, inodes, listing offsets and the offset the next name gets.
TEST(FileSystemModelTest, ARefusedCommitPutsTheDirectoryEntriesBack) {
  Tree tree;
  auto& model = tree.model;
  ASSERT_EQ(call(model, checkout(tree.d), CLIENT_A).response.status(), fp::Ok);
  // The first page of d as text, compared whole, so names, inodes, offsets and attributes all
  // count.
  const auto listing = [&] { return text(call(model, readdir(tree.d, 0))); };
  const auto before = listing();
  const auto entries_before = model.inode(tree.d)->entries;

  // Removes a name, enters two (one reusing the removed name), removes one of
  // them again, then fails.
  const auto refused = Commit{}
                           .unlink(tree.d, "a")
                           .create_file(tree.d, "n", 700)
                           .create_file(tree.d, "a", 701)
                           .unlink(tree.d, "n")
                           .unlink(tree.d, "zz");
  // Only the final unlink of "zz" fails, after four commands that each changed d.
  ASSERT_EQ(call(model, refused).response.status(), fp::NoEntry);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(model.inode(tree.d)->entries, entries_before);
  // The unlinked a came back with its bytes.
  EXPECT_EQ(model.inode(tree.a)->bytes, "hello") << "the unlinked file came back";
  EXPECT_FALSE(model.inode(700).has_value());
  EXPECT_FALSE(model.inode(701).has_value());

  // The next name takes the offset it would have taken without the refusal.
  ASSERT_EQ(call(model, Commit{}.create_file(tree.d, "c", 702)).response.status(), fp::Ok);
  // In a fresh tree with no refused message, d holds a at 3 and b at 4, so c takes 5. Had the
  // refused message's n and a kept offsets 5 and 6, c would get 7 in the first model and the two
  // listings would differ.
  Tree fresh;
  ASSERT_EQ(call(fresh.model, checkout(fresh.d), CLIENT_A).response.status(), fp::Ok);
  ASSERT_EQ(call(fresh.model, Commit{}.create_file(fresh.d, "c", 702)).response.status(), fp::Ok);
  const auto offsets = [](const Reply& reply) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& entry : reply.response.read_directory_response().entries()) {
      out.emplace_back(entry.name(), entry.offset());
    }
    return out;
  };
  // Compared as (name, offset) pairs.
  EXPECT_EQ(offsets(call(model, readdir(tree.d, 0))), offsets(call(fresh.model, readdir(fresh.d, 0))));
}

// --- administration ---------------------------------------------------------

TEST(FileSystemModelTest, ReservationsMarksAndCheckpoints) {
  Tree tree;
  auto& model = tree.model;
  // Asks for `count` ids as CLIENT_A at location 0 and returns the whole response.
  auto reserve = [&](std::uint64_t count) {
    RequestOperation request;
    request.mutable_reserve_inode_ids()->set_count(count);
    return call(model, request).response;
  };
  auto first = reserve(10).reserve_inode_ids_response();
  auto second = reserve(5).reserve_inode_ids_response();
  EXPECT_GT(first.start_inode_id(), tree.link) << "above every inode in use";
  EXPECT_EQ(first.inode_id_count(), 10u);
  // Blocks are handed out back to back: the second block starts right after the first block's 10
  // ids.
  EXPECT_EQ(second.start_inode_id(), first.start_inode_id() + 10);
  // A count of UINT64_MAX cannot fit above the ids in use, and it is refused.
  EXPECT_EQ(reserve(UINT64_MAX).status(), fp::InvalidRequest);
  // A client creating beyond the reservations pushes the next block past it.
  ASSERT_EQ(call(model, create(ROOT, "far", second.start_inode_id() + 100)).response.status(), fp::Ok);
  // The create at start + 100 used an id outside any reservation, and the next block starts beyond
  // it, so that id is not handed out again.
  EXPECT_GT(reserve(1).reserve_inode_ids_response().start_inode_id(), second.start_inode_id() + 100);

  // a is marked inside d and then unmarked, which leaves d's own mark in place.
  for (auto inode : {tree.e, tree.d, tree.a}) ASSERT_EQ(call(model, set_immutable(inode)).response.status(), fp::Ok);
  ASSERT_EQ(call(model, set_immutable(tree.a, false)).response.status(), fp::Ok);
  EXPECT_EQ(call(model, set_immutable(999)).response.status(), fp::FileNotFound);
  RequestOperation list;
  list.mutable_list_immutable_subtrees();
  auto listed = call(model, list).response.list_immutable_subtrees_response();
  // Only the two roots are listed, in id order, d before e.
  ASSERT_EQ(listed.immutable_subtrees_size(), 2);
  EXPECT_EQ(listed.immutable_subtrees(0).inode_id(), tree.d);
  EXPECT_EQ(listed.immutable_subtrees(1).inode_id(), tree.e);

  auto checkpoint = [&](const std::string& name, const std::string& uuid) {
    RequestOperation request;
    request.mutable_create_checkpoint()->set_name(name);
    request.mutable_create_checkpoint()->set_request_uuid(uuid);
    return call(model, request).response;
  };
  // A checkpoint records the current journal position without taking a nonce itself.
  const auto position = model.journal_position();
  auto made = checkpoint("one", "8c1f4a1e-0000-4000-8000-000000000001");
  ASSERT_EQ(made.status(), fp::Ok);
  EXPECT_EQ(made.create_checkpoint_response().journal_nonce().nonce(), position.nonce());
  model.make_file(ROOT, "later");
  // The same name and request uuid after a change: the recorded position comes back, not the new
  // one.
  auto again = checkpoint("one", "8c1f4a1e-0000-4000-8000-000000000001");
  EXPECT_EQ(again.create_checkpoint_response().journal_nonce().nonce(), position.nonce()) << "a resend";
  auto other = checkpoint("two", "8c1f4a1e-0000-4000-8000-000000000002");
  // A new uuid records the position after the make_file, one further on.
  EXPECT_EQ(other.create_checkpoint_response().journal_nonce().nonce(), position.nonce() + 1);
  // A checkpoint without a request uuid is refused.
  EXPECT_EQ(checkpoint("three", "").status(), fp::InvalidRequest);
  // The resend added no checkpoint, and checkpoints are listed in creation order.
  ASSERT_EQ(model.checkpoints().size(), 2u);
  EXPECT_EQ(model.checkpoints()[1].name, "two");
}

// --- over loopback ------------------------------------------------------------

network::RequestMessages commit_message(const network::ProtocolClientNetwork& client, const Commit& commit) {
  auto message = std::make_shared<kelvane_common::network::raw::RequestMessage>();
  message->protobuf_message = commit.request;
  // fetch_add on the shared counter gives each message a distinct operation id.
  message->protobuf_message.set_operation_id(client.parts().next_operation_id->fetch_add(1));
  namespace raw = kelvane_common::network::raw;
  for (const auto& bytes : commit.attachments) {
    std::vector<std::byte> copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    message->attachments.push_back(
        raw::Attachment::of(raw::FrozenChain::of(kelvane_common::bytes::SharedBytes::from_vector(std::move(copy)))));
  }
  return {message};
}

// The server's threads apply requests while the test thread reads the model.
class FileSystemModelServerConcurrencyTest : public FileServerFixture {};

// Commits carry their data as attachments and the client id of their
// connection; the combined lookup's replies can still be swapped by a fault.
TEST_F(FileSystemModelServerConcurrencyTest, TheServerAnswersFromTheModel) {
  // Shared, so that both the server's threads and the test reach the same model.
  auto model = std::make_shared<FileSystemModel>();
  const auto dir = model->make_directory(ROOT, "dir");
  server().serve_model(model);

  auto client = make_client();
  // The checkout goes over the connection, and the model records the client id from the
  // connection's handshake, not CLIENT_A.
  auto checked_out = run(client.send_request_with_retry(NetworkLocationId{0}, "checkout", checkout(dir), std::nullopt));
  ASSERT_TRUE(checked_out.has_value());
  // The id sent by the last handshake, which is this client's.
  const auto client_id = server().handshakes().back().request.client_id();
  using Held = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(model->delegations(), (Held{{dir, client_id}}));

  // A create and 13 bytes of data in one commit, the bytes as its only attachment.
  auto messages = commit_message(client, Commit{}.create_file(dir, "f", 900).write(900, 0, 0, "over the wire", 13));
  auto committed = run(client.send_batch_with_retry(NetworkLocationId{0}, "commit_unconditional", messages));
  ASSERT_TRUE(committed.has_value());
  ASSERT_EQ(committed->size(), 1u);
  ASSERT_TRUE((*committed)[0].has_value());
  // No other change followed it, so its nonce is the journal position.
  EXPECT_EQ((*committed)[0]->reply.commit_response().journal_nonce().nonce(), model->journal_position().nonce());
  EXPECT_EQ(model->inode(900)->bytes, "over the wire");

  // Three bytes of "over the wire", read from offset 5.
  auto data = run(client.send_request_with_retry(NetworkLocationId{0}, "read", read(900, 5, 3), std::nullopt));
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(data->attachment.has_value());
  auto bytes = data->attachment->get();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the");

  // A statused reply reaches the client as its error.
  auto missing = run(client.send_request_with_retry(NetworkLocationId{0}, "getattr", getattr(12345), std::nullopt));
  EXPECT_FALSE(missing.has_value());

  // Lookup and listing in one batch, their replies swapped by the server.
  server().add_fault(FaultRule::on(RequestOperation::kLookupInode, Fault::of(Fault::Kind::SwappedReplies)));
  // Fixed operation ids, so the swapped order can be checked by id.
  network::RequestMessages batch;
  for (auto [id, request] : {std::pair{6001ull, lookup(dir, "f")}, std::pair{6002ull, readdir(dir, 0)}}) {
    auto m = std::make_shared<kelvane_common::network::raw::RequestMessage>();
    m->protobuf_message = request;
    m->protobuf_message.set_operation_id(id);
    batch.push_back(std::move(m));
  }
  auto both = run(client.send_batch_with_retry(NetworkLocationId{0}, "lookup_with_readdir", batch));
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  // The listing's reply comes first, although the lookup was sent first.
  EXPECT_EQ((*both)[0]->operation_id, 6002u);
  // dir holds only f.
  EXPECT_EQ((*both)[0]->reply.read_directory_response().entries_size(), 1);
  EXPECT_EQ((*both)[1]->reply.lookup_response().inode_location().inode_id(), 900u);

  // The commit was the only message of unconditional commands to reach the model.
  EXPECT_EQ(model->requests(RequestOperation::REQUEST_DATA_NOT_SET), 1u);
  // No reservation was asked for in this test.
  EXPECT_EQ(model->requests(RequestOperation::kReserveInodeIds), 0u);
}

// Three commits one after another, each appending one byte; their nonces
// (0 for a failed one).
asio::awaitable<std::vector<std::uint64_t>> append_session(network::ProtocolClientNetwork client, std::uint64_t file) {
  std::vector<std::uint64_t> nonces;
  const std::string bytes = "xyz";
  for (std::uint64_t i = 0; i < bytes.size(); ++i) {
    auto messages = commit_message(client, Commit{}.write(file, i, 0, bytes.substr(i, 1), i + 1));
    auto replies = co_await client.send_batch_with_retry(NetworkLocationId{0}, "commit_unconditional", messages);
    // A commit counts as done only with exactly one reply present; otherwise 0 stands for it.
    const bool ok = replies && replies->size() == 1 && (*replies)[0].has_value();
    nonces.push_back(ok ? (*replies)[0]->reply.commit_response().journal_nonce().nonce() : 0);
  }
  co_return nonces;
}

// A fault at each message of a commit session: every commit is applied
// exactly once (a resend gets the recorded reply), its nonce in order.
TEST_F(FileSystemModelServerConcurrencyTest, ASweepOfFaultsOverCommitsAppliesEachOnce) {
  auto model = std::make_shared<FileSystemModel>();
  const auto dir = model->make_directory(ROOT, "dir");
  server().serve_model(model);
  // Two connection losses, and three statuses the server answers in place of the model's reply.
  const std::vector<std::pair<const char*, Fault>> faults = {
      {"close", Fault::of(Fault::Kind::Close)},
      {"reset", Fault::of(Fault::Kind::Reset)},
      {"timeout", Fault::with_status(fp::Timeout)},
      {"crc", Fault::with_status(fp::CrcMismatch)},
      {"overloaded", Fault::with_status(fp::Overloaded)},
  };
  for (const auto& [name, fault] : faults) {
    // n picks which of the session's three commit messages meets the fault: 0, 1 or 2 messages
    // from now.
    for (std::size_t n = 0; n < 3; ++n) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(n));
      // A new, empty file for each round.
      const auto file = model->make_file(dir, std::string(name) + std::to_string(n));
      auto client = make_client();
      // A new client in each round takes dir by force from the previous round's client, so its
      // commits fall under its own delegation.
      ASSERT_TRUE(
          run(client.send_request_with_retry(NetworkLocationId{0}, "checkout", checkout(dir, true), std::nullopt))
              .has_value());
      const auto client_id = server().handshakes().back().request.client_id();
      // The journal position before the session; its three commits must take the next three
      // nonces.
      const auto journal = model->journal_position().nonce();
      // The operation id the first commit will take; the other two follow it by one each.
      const auto first_operation = client.parts().next_operation_id->load();
      // Faults the message that lies n requests past the server's count so far.
      server().add_fault(FaultRule::at(server().request_messages() + n, fault));
      // A close or reset loses an applied commit's answer with the connection.
      auto future = start(append_session(client, file));
      auto nonces = finish_over_short_waits(future);
      // Each commit's nonce arrives in order, even when its first answer was lost or replaced by
      // the fault.
      EXPECT_EQ(nonces, (std::vector<std::uint64_t>{journal + 1, journal + 2, journal + 3}));
      EXPECT_EQ(model->inode(file)->bytes, "xyz");
      // The server applied each of this client's operations exactly once, so a resend was answered
      // without being applied again.
      for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(server().applied(client_id, first_operation + i), 1u) << i;
      // Cleared so that the next round starts with no fault pending.
      server().clear_faults();
    }
  }
}

TEST_F(FileSystemModelServerConcurrencyTest, LaterMountResponsesListTheImmutableSubtrees) {
  auto model = std::make_shared<FileSystemModel>();
  const auto dir = model->make_directory(ROOT, "frozen");
  server().serve_model(model);
  auto first = make_client();
  // The first client marks dir immutable through the server.
  ASSERT_TRUE(
      run(first.send_request_with_retry(NetworkLocationId{0}, "set_immutable", set_immutable(dir), std::nullopt))
          .has_value());

  // A flag the second client's connection sets, and a receiver the test reads.
  auto [flag, receiver] = leaderless::make_leaderless_flag();
  auto options = direct_options();
  options.leaderless_reads = flag;
  auto second = make_client(options);
  // Any request makes the second client connect and mount; a getattr of the root is enough.
  ASSERT_TRUE(run(second.send_request_with_retry(NetworkLocationId{0}, "getattr", getattr(ROOT), std::nullopt))
                  .has_value());
  EXPECT_TRUE(receiver.borrow()) << "the handshake listed the immutable subtree";
}

// --- the program ------------------------------------------------------------

// Starts the program and reads its first lines up to "ready".
class Program {
 public:
  // Runs `path` as a child with both of its standard streams on pipes, then reads its output line
  // by line up to "ready", keeping the earlier lines. If a pipe cannot be made, or the output ends
  // before "ready", `ready()` stays false.
  explicit Program(const std::string& path) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child, the pipe ends become stdin and stdout, the parent's ends are closed and the
    // program replaces the process; 127 is the exit code if exec fails.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's input and reads the child's output through
    // stdio.
    stdin_ = in[1];
    output_ = ::fdopen(out[0], "r");
    char line[512];
    while (output_ != nullptr && std::fgets(line, sizeof(line), output_) != nullptr) {
      // fgets keeps the newline, so the marker is compared together with it.
      std::string text(line);
      if (text == "ready\n") {
        ready_ = true;
        break;
      }
      lines_.push_back(text);
    }
  }
  // Closing the child's input first lets a program that stops at end of input exit, so the wait
  // that follows can return.
  ~Program() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ != nullptr) std::fclose(output_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  // Closes standard input and waits; the exit status.
  int stop() {
    ::close(stdin_);
    // Marked closed, so the destructor does not close it again.
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child has been reaped, so the destructor skips the wait.
    pid_ = -1;
    // The exit code after a normal exit; otherwise -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // -1 until the fork and again after stop().
  pid_t pid_ = -1;
  // The write end of the child's input; -1 once closed.
  int stdin_ = -1;
  FILE* output_ = nullptr;
  bool ready_ = false;
  std::vector<std::string> lines_;
};

// Apart from the suites above: the fork is no place for a thread checker.
class FileSystemModelProgramTest : public FileServerFixture {};

TEST_F(FileSystemModelProgramTest, TheProgramServesTheModel) {
  // The program is looked for next to this test binary, and the test skips when it is not there.
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tamsel_local_file_server";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "not built: " << program;
  Program server_program(program.string());
  ASSERT_TRUE(server_program.ready());
  ASSERT_FALSE(server_program.lines().empty());
  const std::string& first = server_program.lines().front();
  // rfind from position 0 is a starts-with test: the first line must name location 0 and its
  // loopback address.
  ASSERT_EQ(first.rfind("file-server 0 127.0.0.1:", 0), 0u) << first;
  // The port is whatever follows the last colon.
  const auto port = static_cast<unsigned short>(std::stoul(first.substr(first.rfind(':') + 1)));

  auto options = direct_options();
  // The client goes straight to the port the program printed.
  options.endpoint_source = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
  auto client = make_client(options);
  auto reply = run(client.send_request_with_retry(NetworkLocationId{0}, "getattr", getattr(ROOT), std::nullopt));
  ASSERT_TRUE(reply.has_value());
  // The program's model starts with the root as a directory.
  EXPECT_EQ(reply->reply.get_attributes_response().attributes().inode_type(), fp::Directory);
  auto missing = run(client.send_request_with_retry(NetworkLocationId{0}, "lookup", lookup(ROOT, "x"), std::nullopt));
  EXPECT_FALSE(missing.has_value());
  // Closed before stop(), so no connection is open when the program's input ends.
  client.close();
  // Closing its input ends the program, which must then exit with 0.
  EXPECT_EQ(server_program.stop(), 0);
}

}  // namespace
}  // namespace tamsel_client::service::testing
