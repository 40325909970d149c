#include <gtest/gtest.h>

#include <algorithm>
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

namespace fp = kelvane_common::proto::file_protocol;
using err::FileError;
using kelvane_common::types::InodeIdV1;
using service::testing::Fault;
using service::testing::FaultRule;
using testing::RequestCase;

constexpr std::size_t READ_ENDPOINTS = 2;

// What the registry refuses after a story of this client's own words and
// the service's listings, each listing ticketed where it begins.
TEST(ImmutableSubtreesRegistry, ListingsAddAndWithdrawMarksButNeverUndoThisClientsLaterWords) {
  const InodeIdV1 d(10);
  const InodeIdV1 e(11);
  using Marks = std::shared_ptr<ImmutableSubtrees>;
  const auto make = [](Marks& marks, InodeIdV1 inode) {
    marks->add(inode);
    marks->made(inode);
  };
  struct Case {
    std::string name;
    std::function<void(Marks&)> story;
    std::vector<InodeIdV1> refusing;
    // How many marks stopped refusing.
    std::uint64_t withdrawn = 0;
  };
  const std::vector<Case> cases = {
      {"a whole list adds what it names", [&](Marks& m) { m->begin_listing()->answered(std::vector{d, e}, true); },
       {d, e}},
      {"a mount response adds what it names", [&](Marks& m) { m->begin_listing()->answered(std::vector{d}, false); },
       {d}},
      {"a whole list withdraws a learned mark it leaves out",
       [&](Marks& m) {
         m->begin_listing()->answered(std::vector{d, e}, false);
         m->begin_listing()->answered(std::vector{e}, true);
       },
       {e}, 1},
      {"a mount response withdraws nothing",
       [&](Marks& m) {
         make(m, d);
         m->begin_listing()->answered({}, false);
       },
       {d}},
      {"a whole list asked after this client's mark withdraws it",
       [&](Marks& m) {
         make(m, d);
         m->begin_listing()->answered({}, true);
       },
       {}, 1},
      {"a whole list asked before this client's mark keeps it",
       [&](Marks& m) {
         auto listing = m->begin_listing();
         make(m, d);
         listing->answered({}, true);
       },
       {d}},
      {"a mark being made stays whatever the list says",
       [&](Marks& m) {
         m->add(d);
         m->begin_listing()->answered({}, true);
       },
       {d}},
      {"a list asked before this client's clear does not bring the mark back",
       [&](Marks& m) {
         make(m, d);
         auto listing = m->begin_listing();
         m->clear(d);
         listing->answered(std::vector{d}, true);
       },
       {}, 1},
      {"a list asked after this client's clear marks it again",
       [&](Marks& m) {
         make(m, d);
         m->clear(d);
         m->begin_listing()->answered(std::vector{d}, true);
       },
       {d}, 1},
      {"a whole list asked before another answer named a mark does not withdraw it",
       [&](Marks& m) {
         auto older = m->begin_listing();
         m->begin_listing()->answered(std::vector{d}, true);
         older->answered({}, true);
       },
       {d}},
      {"a listing dropped unanswered holds nothing back",
       [&](Marks& m) {
         make(m, d);
         (void)m->begin_listing();
         m->clear(d);
         m->begin_listing()->answered(std::vector{d}, false);
       },
       {d}, 1},
      {"a failed mark of this client goes; a learned one stays",
       [&](Marks& m) {
         m->begin_listing()->answered(std::vector{e}, false);
         m->add(d);
         m->add(e);
         m->remove_one(d);
         m->remove_one(e);
       },
       {e}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto marks = std::make_shared<ImmutableSubtrees>();
    c.story(marks);
    EXPECT_EQ(marks->withdrawn(), c.withdrawn);
    auto refusing = marks->refusing();
    std::sort(refusing.begin(), refusing.end());
    EXPECT_EQ(refusing, c.refusing);
    EXPECT_EQ(marks->look().any_marks, !c.refusing.empty());
  }
}

// A change that walked before a mark was learned walks again; a withdrawn
// mark does not make it walk.
TEST(ImmutableSubtreesRegistry, OnlyAMarkThatBeginsToRefuseMakesAWalkStale) {
  const InodeIdV1 d(10);
  auto marks = std::make_shared<ImmutableSubtrees>();
  const ImmutableSubtrees::Ancestry walked{marks->look().generation, {}};
  marks->begin_listing()->answered(std::vector{d}, false);
  EXPECT_EQ(ImmutableSubtrees::decide(marks->hold(), walked).error().kind(),
            FileError::Kind::ReadInconsistencyTryAgain);
  const ImmutableSubtrees::Ancestry inside{marks->look().generation, {InodeIdV1(12), d, InodeIdV1::ROOT}};
  EXPECT_EQ(ImmutableSubtrees::decide(marks->hold(), inside).error().kind(), FileError::Kind::ImmutableSubtreeConflict);
  marks->begin_listing()->answered(std::vector{d}, false);
  EXPECT_TRUE(ImmutableSubtrees::decide(marks->hold(), {marks->look().generation, {}})) << "nothing new";
  marks->begin_listing()->answered({}, true);
  EXPECT_TRUE(ImmutableSubtrees::decide(marks->hold(), inside));
}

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
  kelvane_common::Result<void, FileError> chmod(InodeIdV1 inode, std::uint32_t mode) {
    auto changed = run(file_system().setattr(inode, mode, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, kelvane_common::types::UnixUserV1{0, 0}));
    if (!changed) return kelvane_common::fail(std::move(changed).error());
    return {};
  }

  using Change = std::function<kelvane_common::Result<void, FileError>()>;
  // Each change is refused with the service's error and changes nothing.
  void expect_each_refused_unchanged(const std::vector<std::pair<std::string, Change>>& changes) {
    for (const auto& [label, change] : changes) {
      SCOPED_TRACE(label);
      const auto nonce_before = file_system().get_next_request_nonce();
      auto result = change();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), FileError::Kind::ImmutableSubtreeConflict);
      EXPECT_EQ(file_system().get_next_request_nonce().value, nonce_before.value + 1) << "nothing was changed";
    }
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
      {"chmod in it", [&] { return chmod(f, 0600u); }},
  };
  expect_each_refused_unchanged(refused);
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

// The service holds every inode a change touches against the marks, not
// only the directories it changes: a marked inode is neither moved nor
// replaced nor removed, and a file with a name inside a marked subtree
// keeps its other names too. Each is refused at the call, changes nothing,
// and the sync after them goes through.
TEST_F(ImmutableChangesTest, AMarkedInodeIsNeitherMovedNorReplacedNorRemoved) {
  const InodeIdV1 p(model().make_directory(1, "p"));
  const InodeIdV1 marked(model().make_directory(p.value(), "marked"));
  (void)model().make_directory(p.value(), "empty");
  const InodeIdV1 inside(model().make_directory(1, "inside"));
  const InodeIdV1 linked(model().make_file(inside.value(), "f", "abc"));
  model().make_link(p.value(), "other_name", linked.value());
  (void)model().make_file(p.value(), "plain", "x");
  const InodeIdV1 marked_file(model().make_file(p.value(), "marked_file", "m"));
  ASSERT_TRUE(run(file_system().set_immutable(marked)));
  ASSERT_TRUE(run(file_system().set_immutable(inside)));
  ASSERT_TRUE(run(file_system().set_immutable(marked_file)));

  const auto rename = [&](const std::string& from, const std::string& to) {
    return run(file_system().rename(p, name_of(from), p, name_of(to), std::nullopt));
  };
  const auto unlink = [&](const std::string& name) { return run(file_system().unlink(p, name_of(name), std::nullopt)); };
  const std::vector<std::pair<std::string, Change>> refused = {
      {"a marked directory moved", [&] { return rename("marked", "moved"); }},
      {"a marked directory moved to another parent",
       [&] { return run(file_system().rename(p, name_of("marked"), InodeIdV1::ROOT, name_of("m2"), std::nullopt)); }},
      {"a marked directory replaced", [&] { return rename("empty", "marked"); }},
      {"a marked directory removed", [&] { return unlink("marked"); }},
      {"a marked file replaced", [&] { return rename("plain", "marked_file"); }},
      {"a marked file removed", [&] { return unlink("marked_file"); }},
      {"a file named in a marked subtree moved by its other name", [&] { return rename("other_name", "moved"); }},
      {"a file named in a marked subtree replaced by its other name", [&] { return rename("plain", "other_name"); }},
      {"a file named in a marked subtree unlinked by its other name", [&] { return unlink("other_name"); }},
  };
  expect_each_refused_unchanged(refused);
  ASSERT_TRUE(rename("plain", "renamed"));
  sync();
  expect_views_agree();
  EXPECT_TRUE(server_entry(p.value(), "marked"));
  EXPECT_TRUE(server_entry(p.value(), "other_name"));
  EXPECT_TRUE(server_entry(p.value(), "renamed"));

  // Cleared, each goes ahead and commits.
  for (const InodeIdV1 inode : {marked, inside, marked_file}) ASSERT_TRUE(run(file_system().set_mutable(inode)));
  ASSERT_TRUE(rename("marked", "moved"));
  ASSERT_TRUE(unlink("other_name"));
  ASSERT_TRUE(unlink("marked_file"));
  sync();
  expect_views_agree({{p.value(), "marked"}, {p.value(), "other_name"}, {p.value(), "marked_file"}});
  EXPECT_TRUE(server_entry(p.value(), "moved"));
}

// A mark whose request failed refuses afterwards when the service may hold
// it (made before its answer was lost, say: here another client made it
// first): the service's list, asked at once, says; without the list the
// mark is taken as made, and the first change it refuses asks the list
// again.
TEST_F(ImmutableChangesTest, AMarkWhoseRequestFailedRefusesWhenTheServiceMayHoldIt) {
  struct Case {
    std::string name;
    bool service_holds;
    bool list_fails;
    bool refusing;
  };
  const std::vector<Case> cases = {
      {"the service holds none", false, false, false},
      {"the service holds it", true, false, true},
      {"the service holds it, the list fails", true, true, true},
      {"the service holds none, the list fails", false, true, true},
  };
  const auto refuse = [](RequestCase operation) {
    return FaultRule::on(operation, Fault::with_status(fp::PermissionDenied));
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const InodeIdV1 d(model().make_directory(1, "d" + std::to_string(i)));
    if (c.service_holds) ASSERT_TRUE(run(service()->set_immutable(d)));
    server().add_fault(refuse(RequestCase::kSetImmutable));
    if (c.list_fails) server().add_fault(refuse(RequestCase::kListImmutableSubtrees));
    EXPECT_FALSE(run(file_system().set_immutable(d)));
    server().clear_faults();
    EXPECT_EQ(file_system().immutable_subtrees().refusing().size(), c.refusing ? 1u : 0u);

    // Refused exactly when the service holds the mark, and the sync goes
    // through either way.
    auto created = create(d, "x");
    EXPECT_EQ(!created, c.service_holds);
    sync();
    EXPECT_EQ(server_entry(d.value(), "x").has_value(), !c.service_holds);
    if (c.service_holds) ASSERT_TRUE(run(file_system().set_mutable(d)));
  }
}

// Lists of the marks take turns: one served before another client's mark
// and answered after the list that learned it would otherwise withdraw it.
// A call that waited for a list asked before it arrived answers with a list
// asked after (its own, or one another waiting call asked).
TEST_F(ImmutableChangesTest, ListsOfTheMarksTakeTurns) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  server().add_fault(FaultRule::on(RequestCase::kListImmutableSubtrees, Fault::of(Fault::Kind::Hold)));
  auto first = start(file_system().list_immutable_subtrees());
  ASSERT_TRUE(service::testing::eventually([&] { return server().held() == 1; }));
  // Served before the mark, answered after it.
  ASSERT_TRUE(run(service()->set_immutable(d)));
  auto second = start(file_system().list_immutable_subtrees());
  auto third = start(file_system().list_immutable_subtrees());
  EXPECT_EQ(requests(RequestCase::kListImmutableSubtrees), 1u) << "the others wait for the first answer";
  ASSERT_EQ(server().release_held(), 1u);

  auto first_answer = finish_over_short_waits(first);
  ASSERT_TRUE(first_answer);
  EXPECT_TRUE(first_answer->empty());
  for (auto* later : {&second, &third}) {
    auto answer = finish_over_short_waits(*later);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::vector{d});
  }
  const std::size_t lists = requests(RequestCase::kListImmutableSubtrees);
  EXPECT_TRUE(lists == 2 || lists == 3) << lists;
  EXPECT_EQ(file_system().immutable_subtrees().refusing(), std::vector{d});
  auto refused = create(d, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::ImmutableSubtreeConflict);
  sync();
}

// Marks another client makes and clears: the service is asked directly,
// past this client's registry, as another client's calls would reach it.
TEST_F(ImmutableChangesTest, MarksMadeElsewhereAreLearnedAtTheHandshakeAndBesideACheckout) {
  const InodeIdV1 p(model().make_directory(1, "p"));
  const InodeIdV1 d(model().make_directory(p.value(), "d"));
  const InodeIdV1 e(model().make_directory(p.value(), "e"));
  ASSERT_TRUE(run(service()->set_immutable(d)));
  EXPECT_TRUE(file_system().immutable_subtrees().refusing().empty());

  // The next connection's mount response lists it.
  server().close_connections();
  auto handle = service();  // borrowed by the request until it ends
  auto answered = start(handle->get_attributes(InodeIdV1::ROOT, std::nullopt));
  ASSERT_TRUE(finish_over_short_waits(answered));
  EXPECT_EQ(file_system().immutable_subtrees().refusing(), std::vector{d});
  EXPECT_EQ(requests(RequestCase::kListImmutableSubtrees), 0u);

  // A checkout lists the marks beside the grant.
  ASSERT_TRUE(run(service()->set_immutable(e)));
  ASSERT_TRUE(run(file_system().checkout(p, false, std::nullopt)));
  EXPECT_EQ(requests(RequestCase::kListImmutableSubtrees), 1u);

  // Refused at the call, each refusal confirmed once; beside them the
  // connection goes on.
  for (const InodeIdV1 marked : {d, e}) {
    auto refused = create(marked, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), FileError::Kind::ImmutableSubtreeConflict);
  }
  EXPECT_EQ(requests(RequestCase::kListImmutableSubtrees), 3u);
  ASSERT_TRUE(create(p, "beside"));
  sync();
  EXPECT_TRUE(server_entry(p.value(), "beside"));
}

// A mark this client made and another cleared refuses until the service's
// list shows it gone: the first refusal asks, and the change goes ahead.
TEST_F(ImmutableChangesTest, AMarkClearedElsewhereStopsRefusingOnceTheListShowsIt) {
  const InodeIdV1 d(model().make_directory(1, "d"));
  const InodeIdV1 f(model().make_file(d.value(), "f", "abc"));
  const InodeIdV1 e(model().make_directory(1, "e"));
  ASSERT_TRUE(run(file_system().set_immutable(d)));
  ASSERT_TRUE(run(file_system().set_immutable(e)));
  ASSERT_TRUE(run(service()->set_mutable(d)));
  ASSERT_TRUE(run(service()->set_mutable(e)));

  ASSERT_TRUE(write(f, "X"));
  EXPECT_EQ(requests(RequestCase::kListImmutableSubtrees), 1u);
  ASSERT_TRUE(create(d, "x"));
  EXPECT_EQ(requests(RequestCase::kListImmutableSubtrees), 1u) << "a change that goes ahead asks nothing";
  // The list the caller asks for teaches the client too.
  auto listed = run(file_system().list_immutable_subtrees());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(file_system().immutable_subtrees().refusing().empty());
  sync();
  EXPECT_TRUE(server_entry(d.value(), "x"));
  EXPECT_EQ(model().inode(f.value())->bytes, "Xbc");
}

// A file's cached link into a directory another client has since removed
// went with that directory: the service checks no such link, so the walk
// passes over it, and each change of the file is decided by the links the
// service holds (here none is marked, and each commits).
TEST_F(ImmutableChangesTest, ALinkIntoARemovedDirectoryIsPassedOver) {
  const InodeIdV1 p(model().make_directory(1, "p"));
  const InodeIdV1 gone(model().make_directory(1, "gone"));
  const InodeIdV1 f(model().make_file(p.value(), "f", "abc"));
  model().make_link(gone.value(), "g", f.value());
  const InodeIdV1 marked(model().make_directory(1, "marked"));
  ASSERT_TRUE(run(file_system().get_or_load_attributes(f, std::nullopt)));
  model().remove_name(gone.value(), "g");
  model().remove_name(1, "gone");
  ASSERT_TRUE(run(file_system().set_immutable(marked)));

  const std::vector<std::pair<std::string, Change>> changes = {
      {"write", [&] { return write(f, "X"); }},
      {"chmod", [&] { return chmod(f, 0600u); }},
      {"rename", [&] { return run(file_system().rename(p, name_of("f"), p, name_of("f2"), std::nullopt)); }},
  };
  for (const auto& [label, change] : changes) {
    auto result = change();
    EXPECT_TRUE(result) << label << ": " << result.error().debug_text();
  }
  sync();
  EXPECT_EQ(model().inode(f.value())->bytes, "Xbc");
  EXPECT_EQ(server_entry(p.value(), "f2"), std::optional<std::uint64_t>(f.value()));
}

class ImmutableChangesConcurrency : public ImmutableChangesTest {};

// Changes racing each other's confirmation of a mark cleared elsewhere, and
// a list the caller asks for: every one goes ahead, and the sync commits
// them all.
TEST_F(ImmutableChangesConcurrency, ChangesRefusedOnAMarkClearedElsewhereAllGoAhead) {
  constexpr int ROUNDS = 10;
  constexpr int CHANGES = 4;
  vfs::CreateInodeParams params;
  params.inode_type = vfs::InodeType::File;
  params.mode = 0644;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const InodeIdV1 d(model().make_directory(1, "d" + std::to_string(round)));
    const InodeIdV1 f(model().make_file(d.value(), "f", "-"));
    ASSERT_TRUE(run(file_system().get_or_load_attributes(f, std::nullopt)));
    ASSERT_TRUE(run(file_system().set_immutable(d)));
    ASSERT_TRUE(run(service()->set_mutable(d)));
    std::vector<std::future<kelvane_common::Result<CreatedInode, FileError>>> creating;
    std::vector<std::future<kelvane_common::Result<void, FileError>>> writing;
    for (int i = 0; i < CHANGES; ++i) {
      creating.push_back(start(file_system().create(d, name_of("c" + std::to_string(i)), params, std::nullopt)));
      writing.push_back(start(file_system().write(f, kelvane_common::types::FileOffset(0),
                                                  std::as_bytes(std::span("w", 1)), std::nullopt)));
    }
    auto listing = start(file_system().list_immutable_subtrees());
    for (int i = 0; i < CHANGES; ++i) {
      auto created = finish_over_short_waits(creating[i]);
      EXPECT_TRUE(created) << created.error().debug_text();
      auto written = finish_over_short_waits(writing[i]);
      EXPECT_TRUE(written) << written.error().debug_text();
    }
    EXPECT_TRUE(finish_over_short_waits(listing));
    sync();
    for (int i = 0; i < CHANGES; ++i) EXPECT_TRUE(server_entry(d.value(), "c" + std::to_string(i)));
  }
  expect_views_agree();
}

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

// This client's own mark and clear of one directory at once: the service
// applies them in one order, and the client must end where the service
// does, or a change it accepts is refused at the commit (or one the service
// takes is refused at the call). Each round ends with a mkdir inside and a
// sync, which must never fail.
TEST_F(ImmutableChangesConcurrency, AMarkAndAClearOfOneDirectoryEndWhereTheServiceDoes) {
  constexpr int ROUNDS = 200;
  const InodeIdV1 d(model().make_directory(1, "d"));
  vfs::CreateInodeParams params;
  params.inode_type = vfs::InodeType::Directory;
  params.mode = 0755;
  int ended_marked = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    auto marking = start(file_system().set_immutable(d));
    auto clearing = start(file_system().set_mutable(d));
    ASSERT_TRUE(finish_over_short_waits(marking));
    ASSERT_TRUE(finish_over_short_waits(clearing));
    const bool service_marked = !model().immutable_subtrees().empty();
    const auto refusing = file_system().immutable_subtrees().refusing();
    EXPECT_EQ(refusing.size() == 1, service_marked);
    auto created = run(file_system().create(d, name_of("m" + std::to_string(round)), params, std::nullopt));
    if (service_marked) {
      ++ended_marked;
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().kind(), FileError::Kind::ImmutableSubtreeConflict);
      ASSERT_TRUE(run(file_system().set_mutable(d)));
    } else {
      EXPECT_TRUE(created) << created.error().debug_text();
    }
    sync();
  }
  expect_views_agree();
  RecordProperty("rounds_ending_marked", ended_marked);
}

}  // namespace
}  // namespace tamsel_client::operations
