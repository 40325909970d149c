/*
 * Tests the delegation walk and the permission checks against a scripted service that supplies
 * attributes for a small tree: root/a/b/f, plus g hard-linked under root/c and root/e/d. Each test
 * marks delegations Active or Pending on a fresh manager, loads the start inode through the cache,
 * and runs the coroutine to completion with run(). Besides the result kind, tests count the
 * service's attribute requests to see which ancestors were loaded. They also read the manager's
 * remembered covering delegations and reference counts, and search captured log text for the
 * walk's warnings.
 */
#include "client/operations/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/operations/attributes.h"
#include "client/operations/testing/scripted_service.h"
#include "common/async/testing/runtime_fixture.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

using namespace std::chrono_literals;
using delegation::DelegationCheckResult;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using testing::directory_attributes;
using testing::file_attributes;
using testing::ScriptedService;
using CheckKind = DelegationCheckResult::Kind;
using Kind = err::FileError::Kind;

constexpr InodeIdV1 ROOT = InodeIdV1::ROOT;
// root / a / b / f, and g linked as root / c / g and root / e / d / g.
constexpr InodeIdV1 A{0x10};
constexpr InodeIdV1 B{0x11};
constexpr InodeIdV1 F{0x12};
constexpr InodeIdV1 C{0x13};
constexpr InodeIdV1 D{0x14};
constexpr InodeIdV1 E{0x15};
constexpr InodeIdV1 G{0x16};
// f and g are owned by OWNER with mode 0644, so OWNER passes a write on the mode bits while OTHER
// passes only a read.
constexpr UnixUserV1 OWNER{5, 5};
constexpr UnixUserV1 OTHER{9, 9};

class AccessTest : public kelvane_common::async::testing::RuntimeFixture {
 protected:
  // Members are initialised in declaration order (service_, cache_, manager_, then context_), so
  // the references context_ binds already exist.
  AccessTest()
      : cache_(*cache::CacheBuilder{}.build(ROOT, filesystem_status::FileSystemStatus::create().first)),
        manager_(delegation::DelegationManager::create()),
        context_{cache_, service_, *manager_} {
    service_.put(directory_attributes(A, ROOT, "a"));
    service_.put(directory_attributes(B, A, "b"));
    service_.put(file_attributes(F, {{B, "f"}}, 0644, OWNER.uid, OWNER.gid));
    service_.put(directory_attributes(C, ROOT, "c"));
    service_.put(directory_attributes(E, ROOT, "e"));
    service_.put(directory_attributes(D, E, "d"));
    service_.put(file_attributes(G, {{C, "g"}, {D, "g"}}, 0644, OWNER.uid, OWNER.gid));
  }

  cache::InodeMetadataRef load(InodeIdV1 inode) {
    auto loaded = run(get_or_load_attributes(cache_, service_, inode, std::nullopt));
    EXPECT_TRUE(loaded) << loaded.error().debug_text();
    return std::move(*loaded);
  }
  DelegationCheck walk(const cache::InodeMetadataRef& inode, bool block) {
    return run(check_for_delegation_on_inode_path(context_, inode, block));
  }
  DelegationCheck evaluate(const cache::InodeMetadataRef& inode, std::uint16_t mask, std::optional<UnixUserV1> user,
                           bool skip_delegation_check = false) {
    return run(evaluate_permissions_on_snapshot(context_, inode, mask, user, skip_delegation_check));
  }
  // Each request counted here is an attribute load that the cache could not answer.
  int loads() const { return service_.state().get_attributes_calls; }
  // No guard of any kind is left with the manager.
  void expect_nothing_held() {
    // Only the directories are checked; an inode with no reference count is taken as 0.
    for (InodeIdV1 inode : {ROOT, A, B, C, D, E}) {
      EXPECT_EQ(manager_->delegation_references(inode).value_or(0), 0u) << inode.debug_text();
    }
    EXPECT_EQ(manager_->guards_blocking_delegations(), 0u);
  }

  ScriptedService service_;
  cache::Cache cache_;
  std::shared_ptr<delegation::DelegationManager> manager_;
  AccessContext context_;
  kelvane_common::log::Capture log_;
};

TEST_F(AccessTest, ADelegatedGrandparentIsFoundAndItsPathRemembered) {
  manager_->note_active_delegation_from_server(A);
  auto f = load(F);
  {
    // f has no delegation, so the walk loads b, finds nothing there, then finds a Active. The
    // guard is a's and holds one reference until `checked` leaves the block.
    auto checked = evaluate(f, ACCESS_WRITE, OWNER);
    ASSERT_TRUE(checked) << checked.error().debug_text();
    ASSERT_EQ(checked->kind(), CheckKind::Delegated);
    EXPECT_EQ(checked->guard()->inode_id(), A);
    EXPECT_EQ(manager_->delegation_references(A), 1u);
  }
  // The walked path f, b is remembered as covered by a.
  EXPECT_EQ(manager_->cached_covering_delegation(F), A);
  EXPECT_EQ(manager_->cached_covering_delegation(B), A);
  EXPECT_EQ(loads(), 2);  // f, then b

  // With every cached attribute expired, the remembered path still answers
  // without a request.
  clock().advance(1h);
  auto again = evaluate(f, ACCESS_WRITE, OWNER);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), CheckKind::Delegated);
  // The count stays at two because the manager answers for f itself from the remembered path,
  // before any ancestor is loaded.
  EXPECT_EQ(loads(), 2);
}

TEST_F(AccessTest, AWholeDiskDelegationAnswersWithoutAWalk) {
  manager_->note_active_delegation_from_server(ROOT);
  auto f = load(F);
  auto checked = walk(f, true);
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->kind(), CheckKind::Delegated);
  EXPECT_EQ(checked->guard()->inode_id(), ROOT);
  // Only f was loaded: the root is asked before f's back-pointers are read.
  EXPECT_EQ(loads(), 1);
}

TEST_F(AccessTest, OfTwoHardLinkChainsTheDelegatedSecondWins) {
  manager_->note_active_delegation_from_server(E);
  auto g = load(G);
  // g's first chain asks c, loads it, and reaches the root, which is not delegated. The second
  // chain asks d, loads it, and finds e Active.
  auto checked = walk(g, false);
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->kind(), CheckKind::Delegated);
  EXPECT_EQ(checked->guard()->inode_id(), E);
  EXPECT_EQ(manager_->cached_covering_delegation(D), E);
  // Only the chain that found e is remembered, so c has no covering delegation.
  EXPECT_EQ(manager_->cached_covering_delegation(C), std::nullopt);
}

TEST_F(AccessTest, TheWalkExaminesFortyAncestorsPerChain) {
  // For each depth: a chain of directories whose top one is delegated, and
  // a file at the bottom; the top is the file's `depth`-th ancestor.
  struct Case {
    int depth;
    bool delegated;
  };
  // The depth counter k asks the directory base+depth-1-k, so the top directory base is asked at k
  // = depth-1. For 40 that is k = 39, under the limit. For 41 it would be k = 40, which the limit
  // stops first, so the write is ReadOnly.
  for (const Case& c : {Case{40, true}, Case{41, false}}) {
    // The cases use separate ranges (0x28000 and 0x29000, with the file at base+0xfff), so the two
    // chains share no inode.
    const std::uint64_t base = 0x1000 * static_cast<std::uint64_t>(c.depth);
    InodeIdV1 parent = ROOT;
    for (int i = 0; i < c.depth; ++i) {
      InodeIdV1 dir(base + i);
      service_.put(directory_attributes(dir, parent, "d"));
      parent = dir;
    }
    const InodeIdV1 file(base + 0xfff);
    service_.put(file_attributes(file, {{parent, "f"}}));
    manager_->note_active_delegation_from_server(InodeIdV1(base));
    // Clearing the capture keeps the first case's log lines from satisfying the second case's
    // checks.
    log_.clear();

    // With no user the mode bits pass, so the outcome rests on the delegation alone.
    auto checked = evaluate(load(file), ACCESS_WRITE, std::nullopt);
    if (c.delegated) {
      ASSERT_TRUE(checked) << c.depth;
      EXPECT_EQ(checked->guard()->inode_id(), InodeIdV1(base));
      EXPECT_FALSE(log_.contains("Max path depth"));
    } else {
      ASSERT_FALSE(checked) << c.depth;
      EXPECT_EQ(checked.error().kind(), Kind::ReadOnly);
      EXPECT_TRUE(log_.contains(fmt::format("Max path depth (40) exceeded while checking delegations for inode {:?}",
                                            file)));
    }
  }
}

TEST_F(AccessTest, ABlockingWalkDefersToPendingAndBlocksWhenNothingCovers) {
  auto f = load(F);
  {
    // Nothing covers f, so the blocking walk hands f, b, a and the root to the manager. It gets
    // Blocked with one block guard, which is dropped when `blocked` leaves scope.
    auto blocked = walk(f, true);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->kind(), CheckKind::Blocked);
    EXPECT_EQ(manager_->guards_blocking_delegations(), 1u);
  }
  {
    // A root start loads no ancestor: blocking gives Blocked and the plain walk gives
    // NoDelegation.
    auto root_blocked = walk(load(ROOT), true);
    ASSERT_TRUE(root_blocked);
    EXPECT_EQ(root_blocked->kind(), CheckKind::Blocked);
    auto root_plain = walk(load(ROOT), false);
    ASSERT_TRUE(root_plain);
    EXPECT_EQ(root_plain->kind(), CheckKind::NoDelegation);
  }
  // Both blocks have ended, so the manager holds no references and no block guards.
  expect_nothing_held();

  // With a Pending on a, the blocking walk reaches a, finds no Active guard, and the manager
  // answers ReadInconsistencyTryAgain.
  ASSERT_EQ(run(manager_->create_pending_delegation(A)), delegation::DelegationManager::PendingCreation::Created);
  auto pending = walk(f, true);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind(), Kind::ReadInconsistencyTryAgain);
  // Without blocking a Pending delegation is not one.
  auto plain = walk(f, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind(), CheckKind::NoDelegation);
  expect_nothing_held();
}

TEST_F(AccessTest, FailingChecksHoldNothing) {
  manager_->note_active_delegation_from_server(A);
  manager_->note_active_delegation_from_server(E);

  // Mode bits refuse under a covering delegation: the guard is dropped.
  auto refused = evaluate(load(F), ACCESS_WRITE, OTHER);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InsufficientPermissions);
  EXPECT_TRUE(log_.contains("Permission denied: inode=InodeId(0x12), uid=9, gid=9, file_mode=644"));

  // A start inode without back-pointers.
  const InodeIdV1 orphan{0x30};
  service_.put(file_attributes(orphan, {}));
  // The start inode has no back-pointers, so the walk fails with StaleFileHandle before it asks
  // any ancestor.
  auto stale = walk(load(orphan), false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), Kind::StaleFileHandle);
  EXPECT_TRUE(log_.contains("Orphaned inode InodeId(0x30) has no backpointers"));

  // Chains that end early: an ancestor that cannot be loaded, one owned by
  // the server (both below a delegated directory), an orphaned ancestor.
  const InodeIdV1 unloadable{0x31};
  const InodeIdV1 server_owned{0x32};
  const InodeIdV1 orphaned_parent{0x33};
  const InodeIdV1 cut_off{0x34};
  service_.put(directory_attributes(unloadable, A, "u"));
  service_.fail_attributes(unloadable, err::FileError(Kind::Timeout));
  auto owned = directory_attributes(server_owned, E, "s");
  owned.owner_mode = vfs::OwnerMode::Server;
  service_.put(owned);
  auto parentless = directory_attributes(orphaned_parent, ROOT, "o");
  parentless.backpointers.clear();
  service_.put(parentless);
  // cut_off has three chains, through unloadable, server_owned and orphaned_parent. Each chain
  // ends before reaching a or e, so the write is ReadOnly although both are Active.
  service_.put(file_attributes(cut_off, {{unloadable, "x"}, {server_owned, "y"}, {orphaned_parent, "z"}}));
  auto read_only = evaluate(load(cut_off), ACCESS_WRITE, std::nullopt);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().kind(), Kind::ReadOnly);
  EXPECT_TRUE(log_.contains("Failed to get attributes for inode InodeId(0x31): Timeout"));
  EXPECT_TRUE(log_.contains("Stopping delegation traversal at server-owned inode InodeId(0x32)"));
  EXPECT_TRUE(log_.contains("Orphaned inode InodeId(0x33) has no backpointers"));

  // An ancestor with two parents fails the operation, not the process.
  const InodeIdV1 two_parents{0x35};
  const InodeIdV1 below{0x36};
  // two_parents sits under b and under c. The walk from below loads it and fails the single-parent
  // check before it reaches b.
  auto linked = directory_attributes(two_parents, B, "t");
  linked.backpointers.push_back({C, "t"});
  service_.put(linked);
  service_.put(file_attributes(below, {{two_parents, "w"}}));
  auto below_ref = load(below);
  // Caught inside the task: the walk's caller sees a BrokenInvariant.
  const std::string failure = run(
      [](const AccessContext& context, const cache::InodeMetadataRef& inode) -> asio::awaitable<std::string> {
        try {
          (void)co_await check_for_delegation_on_inode_path(context, inode, true);
        } catch (const kelvane_common::error::BrokenInvariant& broken) {
          co_return std::string(broken.what());
        }
        co_return std::string("the walk should have failed");
      }(context_, below_ref));
  EXPECT_EQ(failure,
            "assertion `left == right` failed: Intermediate inode InodeId(0x35) has multiple backpointers\n"
            "  left: 2\n right: 1");
  // The walk failed before handing any block set to the manager, so no block guard or reference
  // remains.
  expect_nothing_held();
}

TEST_F(AccessTest, WhatTheMaskAndTheUserAskFor) {
  auto f = load(F);
  for (auto user : {std::optional<UnixUserV1>(OTHER), std::optional<UnixUserV1>()}) {
    // A zero mask is granted before the mode bits or any walk, both for OTHER and for no user.
    auto nothing = evaluate(f, 0, user);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->kind(), CheckKind::NoDelegation);
  }
  // No user passes the mode bits, but a write still needs a delegation.
  auto no_user_write = evaluate(f, ACCESS_WRITE | ACCESS_READ, std::nullopt);
  ASSERT_FALSE(no_user_write);
  EXPECT_EQ(no_user_write.error().kind(), Kind::ReadOnly);
  // A read needs no delegation; the skip flag leaves a write to the mode bits.
  EXPECT_TRUE(evaluate(f, ACCESS_READ, OTHER));
  // With the skip flag set, OWNER's write passes on the mode bits alone and no walk runs.
  EXPECT_TRUE(evaluate(f, ACCESS_WRITE, OWNER, true));
  EXPECT_EQ(evaluate(f, ACCESS_WRITE, OTHER, true).error().kind(), Kind::InsufficientPermissions);
  EXPECT_EQ(loads(), 3);  // f, and b and a by the one walk
  expect_nothing_held();
}

TEST_F(AccessTest, CheckAccessJudgesTheModeBitsOnly) {
  struct Case {
    InodeIdV1 inode;
    std::uint32_t mask;
    std::optional<UnixUserV1> user;
    std::optional<Kind> error;
  };
  // mask & 0xFFFF drops bit 16. So 0x10000 | ACCESS_READ becomes a plain read, and 0x10000 alone
  // becomes 0, which is granted.
  const Case cases[] = {
      {F, ACCESS_WRITE, OWNER, std::nullopt},  // writable, no delegation needed
      {F, ACCESS_WRITE, OTHER, Kind::InsufficientPermissions},
      {F, 0x10000 | ACCESS_READ, OTHER, std::nullopt},   // cut to 16 bits: read
      {F, 0x10000 | ACCESS_WRITE, OTHER, Kind::InsufficientPermissions},
      {F, 0x10000, OTHER, std::nullopt},                 // nothing asked
      {InodeIdV1(0x99), ACCESS_READ, OWNER, Kind::NoSuchFile},
  };
  for (const Case& c : cases) {
    auto checked = run(check_access(context_, c.inode, c.mask, c.user));
    if (c.error) {
      ASSERT_FALSE(checked) << c.mask;
      EXPECT_EQ(checked.error().kind(), *c.error) << c.mask;
    } else {
      EXPECT_TRUE(checked) << c.mask << " " << checked.error().debug_text();
    }
  }
  expect_nothing_held();
}

}  // namespace
}  // namespace tamsel_client::operations
