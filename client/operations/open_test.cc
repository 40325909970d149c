#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/namespace_fixture.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using delegation::DelegationState;
using err::FileError;
using handles::FileHandle;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using service::testing::Fault;
using service::testing::FaultRule;
using testing::RequestCase;

// The model's inodes belong to uid 0 with modes 0755 and 0644: OTHER may
// only read them.
constexpr UnixUserV1 OWNER{0, 0};
constexpr UnixUserV1 OTHER{5, 5};
constexpr std::uint32_t READ = 4;
constexpr std::uint32_t READ_WRITE = 6;

using Held = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class OpenFileTest : public testing::FileSystemFixture {
 protected:
  kelvane_common::Result<OpenFileResult, FileError> open(InodeIdV1 inode, std::uint32_t flags,
                                                         std::optional<UnixUserV1> user = OWNER) {
    return run(file_system().open_file(inode, flags, user));
  }
  kelvane_common::Result<void, FileError> release(InodeIdV1 inode, FileHandle handle) {
    return run(file_system().release_file(inode, handle, OWNER));
  }
  std::optional<DelegationState> state(InodeIdV1 inode) { return delegation_manager()->get_delegation_state(inode); }
  std::size_t checkouts() { return requests(RequestCase::kCheckoutInodeSubtree); }
  std::size_t checkins() { return requests(RequestCase::kCheckinInodeSubtree); }
  // Inodes the model lists as delegated, to anyone.
  std::vector<std::uint64_t> delegated() {
    std::vector<std::uint64_t> inodes;
    for (const auto& [inode, client] : model().delegations()) inodes.push_back(inode);
    return inodes;
  }
};

TEST_F(OpenFileTest, ReadOpensOfCachedAttributesCostNoRequest) {
  const InodeIdV1 f(model().make_file(1, "f", "x"));
  ASSERT_TRUE(run(file_system().get_or_load_attributes(f, OTHER)));
  const auto before = server().requests().size();

  // Bits above the low 16 are no access bits: the handle keeps 4.
  for (std::uint32_t flags : {READ, READ | 0x10000u}) {
    auto opened = open(f, flags, OTHER);
    ASSERT_TRUE(opened) << flags << ": " << opened.error().debug_text();
    EXPECT_FALSE(opened->needs_checkin) << flags;
  }
  EXPECT_EQ(server().requests().size(), before);
  const auto table = file_system().file_handles()->debug_text();
  EXPECT_NE(table.find("open_file_handles: {FileHandle(1): 4, FileHandle(2): 4}"), std::string::npos) << table;
  EXPECT_EQ(state(f), std::nullopt);
}

TEST_F(OpenFileTest, WriteOpensUseACoveringDelegationOrCheckTheFileOut) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 covered(model().make_file(d.value(), "covered"));
  const InodeIdV1 bare(model().make_file(1, "bare"));
  ASSERT_TRUE(run(file_system().checkout(d, false, OWNER)));
  ASSERT_EQ(checkouts(), 1u);

  auto under_d = open(covered, READ_WRITE);
  ASSERT_TRUE(under_d) << under_d.error().debug_text();
  EXPECT_FALSE(under_d->needs_checkin);
  EXPECT_EQ(checkouts(), 1u);
  EXPECT_EQ(delegation_manager()->delegation_references(d), 0u) << "a handle holds no guard";

  // Under a delegation the mode bits decide every asked bit: OTHER may read
  // but not write.
  auto refused = open(covered, READ_WRITE, OTHER);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::InsufficientPermissions);

  // Without one the file is checked out for the caller, whose rights the
  // service judges: no mode check here, even for OTHER.
  auto checked_out = open(bare, READ_WRITE, OTHER);
  ASSERT_TRUE(checked_out) << checked_out.error().debug_text();
  EXPECT_TRUE(checked_out->needs_checkin);
  EXPECT_EQ(checkouts(), 2u);
  EXPECT_EQ(state(bare), DelegationState::Active);
  EXPECT_EQ(delegated(), (std::vector<std::uint64_t>{d.value(), bare.value()}));
}

TEST_F(OpenFileTest, TheLastWriterOfACheckedOutFileChecksItIn) {
  const InodeIdV1 f(model().make_file(1, "f"));
  auto first = open(f, READ_WRITE);
  auto reader = open(f, READ);
  auto second = open(f, READ_WRITE);
  ASSERT_TRUE(first && reader && second);
  EXPECT_TRUE(first->needs_checkin);
  EXPECT_FALSE(second->needs_checkin) << "the first open's delegation covers it";
  EXPECT_EQ(checkouts(), 1u);

  ASSERT_TRUE(release(f, first->file_handle));
  EXPECT_EQ(checkins(), 0u) << "a writer remains";
  EXPECT_EQ(state(f), DelegationState::Active);

  ASSERT_TRUE(release(f, second->file_handle));
  EXPECT_EQ(checkins(), 1u);
  EXPECT_EQ(state(f), std::nullopt);
  EXPECT_TRUE(delegated().empty());
  EXPECT_TRUE(file_system().file_handles()->has_open_file_handles(f)) << "the reader is still open";

  ASSERT_TRUE(release(f, reader->file_handle));
  EXPECT_EQ(checkins(), 1u);
  EXPECT_FALSE(file_system().file_handles()->has_open_file_handles(f));
  // The entry is gone: handle numbers start again.
  auto again = open(f, READ);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file_handle, FileHandle(1));
}

TEST_F(OpenFileTest, ReleaseErrors) {
  const InodeIdV1 f(model().make_file(1, "f"));
  auto never_opened = release(f, FileHandle(1));
  ASSERT_FALSE(never_opened);
  EXPECT_EQ(never_opened.error().kind(), FileError::Kind::BadFileHandle);

  auto opened = open(f, READ);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(release(f, FileHandle(99))) << "an unknown number of an open inode is no error";
  EXPECT_TRUE(file_system().file_handles()->has_open_file_handles(f));
  EXPECT_TRUE(release(f, opened->file_handle));
}

TEST_F(OpenFileTest, FailedOpensLeaveNoHandle) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 f(model().make_file(d.value(), "f"));
  auto other_client = make_client();
  ASSERT_TRUE(run(other_client.checkout(d, false, std::nullopt)));

  struct Case {
    const char* label;
    InodeIdV1 inode;
    FileError::Kind kind;
  };
  for (const auto& c : {Case{"the checkout is refused", f, FileError::Kind::DelegationConflict},
                        Case{"the inode does not exist", InodeIdV1(4242), FileError::Kind::NoSuchFile}}) {
    auto opened = open(c.inode, READ_WRITE);
    ASSERT_FALSE(opened) << c.label;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.label;
    EXPECT_FALSE(file_system().file_handles()->has_open_file_handles(c.inode)) << c.label;
    EXPECT_EQ(state(c.inode), std::nullopt) << c.label;
  }
}

TEST_F(OpenFileTest, AFailedCheckinAtReleaseIsReturnedAndKeepsTheEntry) {
  const InodeIdV1 f(model().make_file(1, "f"));
  auto opened = open(f, READ_WRITE);
  ASSERT_TRUE(opened && opened->needs_checkin);
  server().add_fault(FaultRule::on(RequestCase::kCheckinInodeSubtree, Fault::with_status(fp::InodeDelegationUnavailable)));

  kelvane_common::log::Capture log;
  auto released = release(f, opened->file_handle);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().kind(), FileError::Kind::DelegationConflict);
  EXPECT_TRUE(log.contains("Failed to checkin: ")) << "logged with the error";
  // The handle is closed, the inode's entry (and its handle numbering) stays.
  auto next = open(f, READ);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->file_handle, FileHandle(2));
}

class ReleaseAfterUnlinkTest : public testing::NamespaceFixture {};

// A file checked out by its write open and unlinked while open: the last
// release deletes it from the unlinked directory, which takes its delegation
// with it, so there is nothing left to check in. The release succeeds and
// drops the inode's entry.
TEST_F(ReleaseAfterUnlinkTest, TheLastReleaseOfACheckedOutFileUnlinkedWhileOpenDeletesIt) {
  const InodeIdV1 f(model().make_file(1, "f", "data"));
  auto opened = run(file_system().open_file(f, READ_WRITE, OWNER));
  ASSERT_TRUE(opened) << opened.error().debug_text();
  ASSERT_TRUE(opened->needs_checkin);
  ASSERT_TRUE(run(file_system().write(f, kelvane_common::types::FileOffset(0), std::as_bytes(std::span("xy", 2)),
                                      OWNER)));
  // The unlink needs a delegation on the directory.
  delegate_root();
  ASSERT_TRUE(run(file_system().unlink(InodeIdV1::ROOT, name_of("f"), OWNER)));

  auto released = run(file_system().release_file(f, opened->file_handle, OWNER));
  ASSERT_TRUE(released) << released.error().debug_text();
  EXPECT_FALSE(file_system().file_handles()->remove_if_last_handle(f)) << "the release left the inode's entry";
  EXPECT_EQ(delegation_manager()->get_delegation_state(f), std::nullopt);

  sync();
  EXPECT_FALSE(model().inode(f.value()));
  for (const auto& [inode, client] : model().delegations()) EXPECT_NE(inode, f.value()) << "still delegated";
  const auto unlinked = server_entry(client_directory_, "unlinked");
  ASSERT_TRUE(unlinked);
  EXPECT_TRUE(model().inode(*unlinked)->entries.empty());
}

// A file unlinked while open waits in the unlinked directory for its last
// release. The service took back the delegation that covered that directory
// meanwhile (for another client's checkout below it, say): the release takes
// one on the directory again and deletes the file, which would otherwise stay
// on the server, in no directory of the tree, for good.
TEST_F(ReleaseAfterUnlinkTest, TheLastReleaseDeletesTheFileAfterTheUnlinkedDirectoryWasTakenBack) {
  const InodeIdV1 f(model().make_file(1, "f", "data"));
  auto opened = run(file_system().open_file(f, READ, OWNER));
  ASSERT_TRUE(opened) << opened.error().debug_text();
  delegate_root();
  ASSERT_TRUE(run(file_system().unlink(InodeIdV1::ROOT, name_of("f"), OWNER)));
  sync();
  // Neither the whole disk nor the client directory is held any more.
  ASSERT_TRUE(run(service()->checkin(InodeIdV1::ROOT, std::nullopt)));
  delegation_manager()->force_remove_delegation(InodeIdV1::ROOT);
  delegation_manager()->force_remove_delegation(InodeIdV1(client_directory_));

  auto released = run(file_system().release_file(f, opened->file_handle, OWNER));
  ASSERT_TRUE(released) << released.error().debug_text();
  sync();
  EXPECT_FALSE(model().inode(f.value())) << "outlived its last handle";
  const auto unlinked = server_entry(client_directory_, "unlinked");
  ASSERT_TRUE(unlinked);
  EXPECT_TRUE(model().inode(*unlinked)->entries.empty());
}

class OpenFileConcurrency : public OpenFileTest {};

// Write opens racing on a file nobody holds share one checkout; their
// releases, racing too, give the delegation back exactly once, after the
// last of them.
TEST_F(OpenFileConcurrency, RacingWritersShareOneCheckoutAndOneCheckin) {
  constexpr int WRITERS = 8;
  const InodeIdV1 f(model().make_file(1, "f"));
  std::vector<std::future<kelvane_common::Result<OpenFileResult, FileError>>> opening;
  for (int i = 0; i < WRITERS; ++i) opening.push_back(start(file_system().open_file(f, READ_WRITE, OWNER)));
  std::vector<FileHandle> handles;
  for (auto& future : opening) {
    auto opened = finish_over_short_waits(future);
    ASSERT_TRUE(opened) << opened.error().debug_text();
    handles.push_back(opened->file_handle);
  }
  EXPECT_EQ(checkouts(), 1u);
  EXPECT_EQ(state(f), DelegationState::Active);

  std::vector<std::future<kelvane_common::Result<void, FileError>>> releasing;
  for (auto handle : handles) releasing.push_back(start(file_system().release_file(f, handle, OWNER)));
  for (auto& future : releasing) {
    auto released = finish_over_short_waits(future);
    EXPECT_TRUE(released) << released.error().debug_text();
  }
  EXPECT_EQ(checkins(), 1u);
  EXPECT_EQ(state(f), std::nullopt);
  EXPECT_TRUE(delegated().empty());
  EXPECT_FALSE(file_system().file_handles()->has_open_file_handles(f));
}

}  // namespace
}  // namespace tamsel_client::operations
