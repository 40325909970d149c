#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/auth/mount/authentication_client.h"
#include "client/auth/mount/testing/local_mount_server.h"
#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/namespace_fixture.h"
#include "common/log/log.h"
#include "common/types/mount_name.h"

namespace tamsel_client::operations {
namespace {

using err::FileError;
using kelvane_common::types::InodeIdV1;
using testing::RequestCase;

constexpr std::size_t READ_ENDPOINTS = 2;

// The client reaches the file server through an authentication client whose
// mount server grants location 0 as the control endpoint and the other
// locations as read endpoints, as a `connect` sets it up.
class ImmutableTest : public testing::FileSystemFixture {
 protected:
  ImmutableTest() : FileSystemFixture({}, READ_ENDPOINTS + 1, &through_mount_server) {}

  static std::shared_ptr<void> through_mount_server(service::network::ClientNetworkOptions& options,
                                                    const NetworkSetupContext& context) {
    auto mount_server = std::make_shared<auth::mount::testing::LocalMountServer>(context.executor);
    auth::mount::testing::GrantOptions grant;
    grant.endpoint = "127.0.0.1";
    grant.endpoint_port = std::to_string(context.server.endpoint(0).port());
    for (std::size_t location = 1; location <= READ_ENDPOINTS; ++location) {
      grant.read_endpoints.push_back(
          {"127.0.0.1", std::to_string(context.server.endpoint(location).port()), "data.local.test"});
    }
    mount_server->set_grant(grant);
    auto broadcast = kelvane_common::async::make_broadcast<auth::mount::AuthenticationState>(
        auth::mount::ENDPOINT_CHANGES_CAPACITY);
    auto& changes = broadcast.first;
    std::optional<auth::mount::AuthenticationClient> auth_client;
    context.run([&]() -> asio::awaitable<void> {
      auto created = co_await auth::mount::AuthenticationClient::create(
          mount_server->address(), *kelvane_common::types::MountName::parse("acct/disk"),
          std::string(auth::mount::testing::LOCAL_MOUNT_SERVER_TOKEN), std::nullopt, std::nullopt, changes,
          context.leaderless_reads.subscribe(), /*insecure=*/true);
      if (created) {
        auth_client.emplace(std::move(*created));
      } else {
        ADD_FAILURE() << created.error().debug_text();
      }
    }());
    if (auth_client) options.endpoint_source = *auth_client;
    options.endpoint_changes = broadcast.second;
    options.leaderless_reads = context.leaderless_reads;
    return mount_server;
  }

  // Where the service was asked for the file's bytes, and how.
  std::pair<std::size_t, RequestCase> read_from(InodeIdV1 file) {
    auto read = run(file_system().read(file, kelvane_common::types::FileOffset(0), 1,
                                       cache::file::PopulationSource::UserRequest, std::nullopt));
    EXPECT_TRUE(read) << read.error().debug_text();
    const auto records = server().requests();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->variant == RequestCase::kReadInode || it->variant == RequestCase::kReadInodeFromReplica) {
        return {it->location, it->variant};
      }
    }
    ADD_FAILURE() << "no read reached the server";
    return {};
  }

  bool leaderless() { return leaderless_reads().borrow(); }

  kelvane_common::log::Capture log_;
};

TEST_F(ImmutableTest, TheFirstMarkSwitchesReadsToTheReadEndpointsForGood) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  std::vector<InodeIdV1> files;
  for (int i = 0; i < 4; ++i) files.emplace_back(model().make_file(d.value(), "f" + std::to_string(i), "x"));

  EXPECT_EQ(read_from(files[0]), std::make_pair(std::size_t{0}, RequestCase::kReadInode));

  ASSERT_TRUE(run(file_system().set_immutable(d)));
  EXPECT_TRUE(leaderless());
  EXPECT_EQ(model().immutable_subtrees(), std::vector<std::uint64_t>{d.value()});
  // Each inode's reads go to one place, the control endpoint taking its share.
  for (std::size_t i = 1; i < files.size(); ++i) {
    EXPECT_EQ(read_from(files[i]),
              std::make_pair(std::size_t(files[i].value() % (READ_ENDPOINTS + 1)), RequestCase::kReadInodeFromReplica))
        << files[i].value();
  }

  // Marking a second subtree logs the flag as it found it: already on.
  const InodeIdV1 e(model().make_directory(1, "e"));
  ASSERT_TRUE(run(file_system().set_immutable(e)));
  EXPECT_EQ(log_.count_containing(fmt::format("Immutability set for inode {:?}, leaderless enabled: false", d)), 1u);
  EXPECT_EQ(log_.count_containing(fmt::format("Immutability set for inode {:?}, leaderless enabled: true", e)), 1u);
  EXPECT_EQ(log_.count_containing("Leaderless enabled for first time"), 1u);

  // Clearing the marks leaves reads where they are.
  ASSERT_TRUE(run(file_system().set_mutable(d)));
  ASSERT_TRUE(run(file_system().set_mutable(e)));
  EXPECT_TRUE(model().immutable_subtrees().empty());
  EXPECT_TRUE(leaderless());
  const InodeIdV1 later(model().make_file(1, "later", "x"));
  EXPECT_EQ(read_from(later).second, RequestCase::kReadInodeFromReplica);
}

TEST_F(ImmutableTest, RefusalsAreReturnedAndLeaveTheFlagAlone) {
  auto refused = run(file_system().set_immutable(InodeIdV1(4242)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::NoSuchFile);
  EXPECT_FALSE(leaderless());

  auto unmarked = run(file_system().set_mutable(InodeIdV1(4242)));
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error().kind(), FileError::Kind::NoSuchFile);
  EXPECT_FALSE(leaderless());
  EXPECT_EQ(requests(RequestCase::kSetImmutable), 1u);
}

// Changes this client makes inside a subtree it marked immutable, over a
// client that holds the root's delegation.
class ImmutableChangesTest : public testing::NamespaceFixture {
 protected:
  ImmutableChangesTest() { delegate_root(); }

  kelvane_common::Result<void, FileError> create(InodeIdV1 parent, const std::string& name) {
    vfs::CreateInodeParams params;
    params.inode_type = vfs::InodeType::File;
    params.mode = 0644;
    auto created = run(file_system().create(parent, name_of(name), params, std::nullopt));
    if (!created) return kelvane_common::fail(std::move(created).error());
    return {};
  }
  kelvane_common::Result<void, FileError> write(InodeIdV1 file, const std::string& data) {
    return run(file_system().write(file, kelvane_common::types::FileOffset(0), std::as_bytes(std::span(data)),
                                   std::nullopt));
  }
};

// The mark reaches the service after the changes queued before it (which
// it would refuse at the commit), and from the call on every change inside
// the subtree is refused with the service's error, the change queued
// nothing, and the next sync goes through. Clearing the mark takes changes
// again.
TEST_F(ImmutableChangesTest, AMarkFollowsTheQueuedChangesAndRefusesLaterOnesAtTheCall) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 sub(model().make_directory(d.value(), "sub"));
  const InodeIdV1 f(model().make_file(d.value(), "f", "abc"));
  (void)model().make_file(d.value(), "g", "g");
  const InodeIdV1 out(model().make_file(1, "out", "o"));
  ASSERT_TRUE(create(d, "queued"));
  ASSERT_TRUE(write(f, "X"));

  ASSERT_TRUE(run(file_system().set_immutable(d)));
  EXPECT_EQ(model().immutable_subtrees(), std::vector<std::uint64_t>{d.value()});
  EXPECT_TRUE(server_entry(d.value(), "queued"));
  EXPECT_EQ(model().inode(f.value())->bytes, "Xbc");

  using Change = std::function<kelvane_common::Result<void, FileError>()>;
  const std::vector<std::pair<std::string, Change>> refused = {
      {"create in it", [&] { return create(d, "x"); }},
      {"create below it", [&] { return create(sub, "y"); }},
      {"write in it", [&] { return write(f, "Y"); }},
      {"rename out of it",
       [&] { return run(file_system().rename(d, name_of("f"), InodeIdV1::ROOT, name_of("f2"), std::nullopt)); }},
      {"rename into it",
       [&] { return run(file_system().rename(InodeIdV1::ROOT, name_of("out"), d, name_of("out"), std::nullopt)); }},
      {"rename within it", [&] { return run(file_system().rename(d, name_of("g"), d, name_of("h"), std::nullopt)); }},
      {"unlink in it", [&] { return run(file_system().unlink(d, name_of("g"), std::nullopt)); }},
      {"chmod in it",
       [&]() -> kelvane_common::Result<void, FileError> {
         auto changed = run(file_system().setattr(f, 0600u, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt, kelvane_common::types::UnixUserV1{0, 0}));
         if (!changed) return kelvane_common::fail(std::move(changed).error());
         return {};
       }},
  };
  for (const auto& [label, change] : refused) {
    SCOPED_TRACE(label);
    const auto nonce_before = file_system().get_next_request_nonce();
    auto result = change();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), FileError::Kind::ImmutableSubtreeConflict);
    EXPECT_EQ(file_system().get_next_request_nonce().value, nonce_before.value + 1) << "nothing was changed";
  }
  ASSERT_TRUE(create(InodeIdV1::ROOT, "beside"));
  ASSERT_TRUE(write(out, "O"));
  sync();
  expect_views_agree();
  EXPECT_EQ(model().inode(f.value())->bytes, "Xbc");

  ASSERT_TRUE(run(file_system().set_mutable(d)));
  ASSERT_TRUE(create(d, "x"));
  ASSERT_TRUE(write(f, "Z"));
  sync();
  EXPECT_TRUE(server_entry(d.value(), "x"));
  EXPECT_EQ(model().inode(f.value())->bytes, "Zbc");
}

class ImmutableChangesConcurrency : public ImmutableChangesTest {};

// Creates and writes racing the mark of their directory: each is either
// refused at the call or committed, before the mark reaches the service,
// and no sync is refused.
TEST_F(ImmutableChangesConcurrency, ChangesRacingAMarkAreRefusedOrCommittedBeforeIt) {
  constexpr int ROUNDS = 20;
  constexpr int CHANGES = 4;
  int refused = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const InodeIdV1 d(model().make_directory(1, "d" + std::to_string(round)));
    const InodeIdV1 f(model().make_file(d.value(), "f", "-"));
    ASSERT_TRUE(run(file_system().get_or_load_attributes(f, std::nullopt)));
    vfs::CreateInodeParams params;
    params.inode_type = vfs::InodeType::File;
    params.mode = 0644;
    std::vector<std::future<kelvane_common::Result<CreatedInode, FileError>>> creating;
    std::vector<std::future<kelvane_common::Result<void, FileError>>> writing;
    for (int i = 0; i < CHANGES; ++i) {
      creating.push_back(start(file_system().create(d, name_of("c" + std::to_string(i)), params, std::nullopt)));
      writing.push_back(start(file_system().write(f, kelvane_common::types::FileOffset(0),
                                                  std::as_bytes(std::span("w", 1)), std::nullopt)));
    }
    auto marking = start(file_system().set_immutable(d));
    for (int i = 0; i < CHANGES; ++i) {
      auto created = finish_over_short_waits(creating[i]);
      if (!created) {
        EXPECT_EQ(created.error().kind(), FileError::Kind::ImmutableSubtreeConflict);
        ++refused;
      }
      auto written = finish_over_short_waits(writing[i]);
      if (!written) {
        EXPECT_EQ(written.error().kind(), FileError::Kind::ImmutableSubtreeConflict);
        ++refused;
      }
    }
    auto marked = finish_over_short_waits(marking);
    ASSERT_TRUE(marked) << marked.error().debug_text();
    sync();
  }
  expect_views_agree();
  RecordProperty("refused_at_the_call", refused);
}

}  // namespace
}  // namespace tamsel_client::operations
