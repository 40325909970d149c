/*
 * Implements the scripted service and the checkout loop. checkout repeatedly snapshots the
 * manager's entry for the inode. With no entry it creates a pending delegation and asks
 * ServerAnswers; otherwise it waits on the snapshot's checkout or removal wait and tries again.
 */
#include "client/delegation/testing/checkout_flow.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace tamsel_client::delegation::testing {

std::shared_ptr<ServerAnswers> ServerAnswers::always(bool granted) {
  auto answers = std::make_shared<ServerAnswers>();
  answers->answer_ = granted;
  // Only always, and granting through it, sets yield_; held answers are checked without a post
  // first.
  answers->yield_ = true;
  return answers;
}

std::shared_ptr<ServerAnswers> ServerAnswers::held() { return std::make_shared<ServerAnswers>(); }

std::shared_ptr<ServerAnswers> ServerAnswers::granting(std::function<void(kelvane_common::types::InodeIdV1)> grant) {
  auto answers = always(true);
  answers->grant_ = std::move(grant);
  return answers;
}

void ServerAnswers::answer(bool granted) {
  {
    std::lock_guard lock(mutex_);
    answer_ = granted;
  }
  answered_.notify_waiters();
}

asio::awaitable<bool> ServerAnswers::next(kelvane_common::types::InodeIdV1 inode) {
  // One post through the current executor lets other tasks run before this answer, so concurrent
  // checkouts interleave.
  if (yield_) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    // The wait is taken before answer_ is checked under the lock and awaited only after the lock
    // is released; each pass checks answer_ again after waking.
    auto wait = answered_.notified();
    {
      std::lock_guard lock(mutex_);
      if (answer_) {
        if (*answer_ && grant_) grant_(inode);
        co_return *answer_;
      }
    }
    co_await wait.wait();
  }
}

asio::awaitable<bool> checkout(std::shared_ptr<DelegationManager> manager, kelvane_common::types::InodeIdV1 inode,
                               std::shared_ptr<ServerAnswers> server, CheckoutCounters* counters) {
  for (;;) {
    auto snapshot = manager->get_delegation_snapshot(inode);
    if (!snapshot) {
      const auto created = co_await manager->create_pending_delegation(inode);
      // Another task created the entry first, so loop and take a fresh snapshot instead of asking
      // the service.
      if (created == DelegationManager::PendingCreation::AlreadyPresent) continue;
      if (created == DelegationManager::PendingCreation::Unmounting) co_return false;
      if (counters != nullptr) ++counters->server_checkouts;
      if (co_await server->next(inode)) {
        manager->set_delegation_active(inode);
        manager->notify_checkout_completed(inode);
        co_return true;
      }
      (void)manager->try_delete_delegation(inode);
      co_return false;
    }
    switch (snapshot->state) {
      case DelegationState::Active:
        co_return true;
      case DelegationState::Removing:
        if (co_await manager->squash_checkin(inode)) co_return true;
        // Given back with all the others: wait until it is gone (or kept).
        if (manager->get_delegation_state(inode) == DelegationState::Removing) co_await snapshot->removal_wait.wait();
        break;
      case DelegationState::Pending:
        if (manager->get_delegation_state(inode) == DelegationState::Pending) co_await snapshot->checkout_wait.wait();
        break;
      case DelegationState::CheckinInProgress:
        if (manager->get_delegation_state(inode) == DelegationState::CheckinInProgress) {
          co_await snapshot->removal_wait.wait();
        }
        break;
    }
  }
}

}  // namespace tamsel_client::delegation::testing
