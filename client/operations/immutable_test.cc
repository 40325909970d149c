#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/auth/mount/authentication_client.h"
#include "client/auth/mount/testing/local_mount_server.h"
#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"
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

}  // namespace
}  // namespace tamsel_client::operations
