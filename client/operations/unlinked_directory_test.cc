/*
 * Tests how the client finds or makes the "unlinked" directory under its client directory, against
 * a modelled server whose entries and request counts each test reads back. Each test drives the
 * file system through run() and checks both the returned inode and what the server now holds. The
 * cases cover a first creation, an entry that already exists, a cached absence made stale by
 * another client, create failures injected as faults, and unlinks made before any client directory
 * is known.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/namespace_fixture.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using service::testing::Fault;
using service::testing::FaultRule;
using testing::RequestCase;
using Kind = err::FileError::Kind;
namespace fp = kelvane_common::proto::file_protocol;

class UnlinkedDirectory : public testing::NamespaceFixture {};

TEST_F(UnlinkedDirectory, MissingIsCreatedAtTheServerOnceThenFound) {
  auto first = run(file_system().get_dangling_unlinks_directory());
  ASSERT_TRUE(first) << first.error().debug_text();
  EXPECT_EQ(server_entry(client_directory_, "unlinked"), first->value());
  auto held = model().inode(first->value());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->attributes.inode_type(), fp::Directory);
  EXPECT_EQ(held->attributes.mode() & 07777, 0755u);
  EXPECT_EQ(held->attributes.size(), 4096u);
  EXPECT_EQ(held->attributes.nlink(), 2u);
  // Both are 0 because get_dangling_unlinks_directory passes no user, so new_directory_attributes
  // takes its zero branch.
  EXPECT_EQ(held->attributes.uid(), 0u);
  EXPECT_EQ(held->attributes.gid(), 0u);
  const auto links = links_of(vfs::InodeAttributes::from_wire(held->attributes));
  EXPECT_EQ(links, (std::vector<std::pair<std::uint64_t, std::string>>{{client_directory_, "unlinked"}}));

  auto second = run(file_system().get_dangling_unlinks_directory());
  ASSERT_TRUE(second) << second.error().debug_text();
  EXPECT_EQ(*second, *first);
  // The second call's lookup finds the entry and returns before conditional_create, so only one
  // create reaches the server.
  EXPECT_EQ(requests_seen(RequestCase::kCreateInode), 1u);
}

TEST_F(UnlinkedDirectory, ExistingIsFoundWithoutACreate) {
  const auto existing = model().make_directory(client_directory_, "unlinked");
  auto found = run(file_system().get_dangling_unlinks_directory());
  ASSERT_TRUE(found) << found.error().debug_text();
  EXPECT_EQ(found->value(), existing);
  EXPECT_EQ(requests_seen(RequestCase::kCreateInode), 0u);
}

// The client cached the name's absence; another client then made it: the
// create meets FileExists and the second lookup must look past the cache.
TEST_F(UnlinkedDirectory, CreatedElsewhereAfterACachedAbsenceIsFoundOnTheSecondLookup) {
  // This lookup leaves the name's absence in the directory entry cache; the directory made below
  // is not yet seen by the client.
  auto absent = run(file_system().lookup_inode(InodeIdV1(client_directory_), name_of("unlinked"),
                                               std::nullopt));
  ASSERT_TRUE(absent) << absent.error().debug_text();
  ASSERT_FALSE(absent->is_found());
  const auto elsewhere = model().make_directory(client_directory_, "unlinked");

  auto found = run(file_system().get_dangling_unlinks_directory());
  ASSERT_TRUE(found) << found.error().debug_text();
  EXPECT_EQ(found->value(), elsewhere);
  // One create: it meets FileExists, the clean negative entry is expired and the parent marked
  // incomplete, so the second lookup reaches the server.
  EXPECT_EQ(requests_seen(RequestCase::kCreateInode), 1u);
}

TEST_F(UnlinkedDirectory, CreateErrorsAreReturnedAndFileExistsIsNeverRetriedAsACreate) {
  struct Case {
    std::string label;
    std::int32_t status;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"exists yet still not found", fp::FileExists, Kind::NoSuchFile},
      {"refused by the server", fp::PermissionDenied, Kind::InsufficientPermissions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto creates_before = requests_seen(RequestCase::kCreateInode);
    server().add_fault(FaultRule::on(RequestCase::kCreateInode, Fault::with_status(c.status)));
    auto result = run(file_system().get_dangling_unlinks_directory());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.expected) << result.error().debug_text();
    // Exactly one create per case shows that no failure is answered with a second create.
    EXPECT_EQ(requests_seen(RequestCase::kCreateInode), creates_before + 1);
    EXPECT_FALSE(server_entry(client_directory_, "unlinked"));
  }
}

class UnlinkedDirectoryWithoutClientDirectory : public testing::NamespaceFixture {
 protected:
  // Passes false so that the handshake names no client directory until
  // name_client_directory_in_handshake runs.
  UnlinkedDirectoryWithoutClientDirectory() : NamespaceFixture(false) {}
};

// Hiding an open file needs the client directory; an unlink that hides
// nothing does not.
TEST_F(UnlinkedDirectoryWithoutClientDirectory, HidingIsAnErrorUntilAHandshakeNamesOne) {
  delegate_root();  // a request: the connection has handshaken without a client directory
  const auto file = model().make_file(1, "f");
  const auto closed = model().make_file(1, "closed");
  (void)file_system().file_handles()->open_file(InodeIdV1(file), 4, false);

  // The file has an open handle, so the unlink needs a hidden place and fails on the missing
  // client directory.
  auto refused = run(file_system().unlink(InodeIdV1::ROOT, name_of("f"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug_text(), "GenericFailure(\"no client directory known for this connection\")");
  auto entry = cached_entry(InodeIdV1::ROOT, "f");
  ASSERT_TRUE(entry && entry->is_positive()) << "nothing changed";
  EXPECT_EQ(cached_metadata(InodeIdV1(file))->attributes.nlink, 1u);
  // No handle is open on this file, so its unlink hides nothing and never asks for the client
  // directory.
  auto removed = run(file_system().unlink(InodeIdV1::ROOT, name_of("closed"), std::nullopt));
  ASSERT_TRUE(removed) << removed.error().debug_text();

  name_client_directory_in_handshake();
  auto unlinked = run(file_system().unlink(InodeIdV1::ROOT, name_of("f"), std::nullopt));
  ASSERT_TRUE(unlinked) << unlinked.error().debug_text();
  sync();
  expect_views_agree({{1, "f"}, {1, "closed"}});
  EXPECT_FALSE(model().inode(closed));
  EXPECT_TRUE(model().inode(file)) << "hidden while open";
  // The one entry is the hidden name given to the still-open file.
  EXPECT_EQ(model().inode(*server_entry(client_directory_, "unlinked"))->entries.size(), 1u);
}

}  // namespace
}  // namespace tamsel_client::operations
