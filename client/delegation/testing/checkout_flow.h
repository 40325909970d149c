// Test support: the checkout flow of the file-system operations, run against
// a DelegationManager with a scripted service, so that the manager's waits
// and wake-ups are exercised the way checkouts use them.
//
// Threading: `checkout` may run on any executor; ServerAnswers and
// CheckoutCounters are safe from any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/delegation/delegation_manager.h"
#include "common/async/notification.h"
#include "common/types/inode_id.h"

namespace tamsel_client::delegation::testing {

// The service's answers to checkouts: granted or refused.
class ServerAnswers {
 public:
  // Every checkout is answered with `granted`, after one trip through the
  // executor (so that concurrent tasks interleave).
  [[nodiscard]] static std::shared_ptr<ServerAnswers> always(bool granted);
  // Checkouts wait until `answer` is given; later ones get the same answer.
  [[nodiscard]] static std::shared_ptr<ServerAnswers> held();
  // As `always(true)`, and `grant(inode)` runs as the service grants, before
  // the client hears of it (a model of what the service counts as held).
  [[nodiscard]] static std::shared_ptr<ServerAnswers> granting(
      std::function<void(kelvane_common::types::InodeIdV1)> grant);

  void answer(bool granted);
  [[nodiscard]] asio::awaitable<bool> next(kelvane_common::types::InodeIdV1 inode);

 private:
  std::mutex mutex_;
  std::optional<bool> answer_;  // guarded by mutex_
  bool yield_ = false;
  std::function<void(kelvane_common::types::InodeIdV1)> grant_;  // fixed after construction
  Notification answered_;
};

struct CheckoutCounters {
  std::atomic<int> server_checkouts{0};
};

// Checks the inode out: true once an Active delegation exists (created here,
// found, or squashed back from Removing), false when the service refused.
[[nodiscard]] asio::awaitable<bool> checkout(std::shared_ptr<DelegationManager> manager,
                                             kelvane_common::types::InodeIdV1 inode,
                                             std::shared_ptr<ServerAnswers> server, CheckoutCounters* counters);

}  // namespace tamsel_client::delegation::testing
