// InodeIdManager: hands out inode ids that the server has set aside for this
// client, so that a create under a delegation can name its new inode before
// the server has heard of it.
//
// The manager keeps the ranges the server granted, in the order granted, and
// takes ids from the first one. It refills its stock in the background
// before it runs dry: a refill (one reservation of RESERVE_COUNT ids) starts
// when the range in use runs out or when LOW_WATER_MARK or fewer ids remain
// in all ranges, and at most one refill runs at a time. A caller that finds
// no id at all starts the refill if none runs and waits for it. No ids are
// reserved at construction: the first call starts the first refill.
//
// The refill asks the service until it succeeds, waiting REFILL_RETRY_DELAY
// (on the process clock, so a fake clock drives it) after each refusal and
// logging "Failed to reserve new inodes: {}, retrying..." at error level.
// Reservation errors never reach callers; a caller waiting for ids waits
// without limit while the service refuses.
//
// Invariants: every range in the list holds at least one id; `fetching` is
// set exactly while a refill task exists.
//
// Cancellation: a cancelled `get_new_inode_id` leaves the notification's
// queue and takes nothing; a refill it started goes on and its range serves
// later callers.
//
// Ownership: the refill task is spawned on the caller's runtime with a
// completion handler and holds its own references to the state, the
// notification and a copy of the service handle, so it may outlive the
// manager and finish on its own.
//
// Threading: every member is safe from any thread and task. The state lock
// is held only for short synchronous steps, never across a co_await.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/service/tamsel_service.h"
#include "common/async/notification.h"
#include "common/sync/blocking.h"
#include "common/time/clock.h"
#include "common/types/inode_id.h"

namespace tamsel_client::operations::inode_id {

inline constexpr const char* LOG_TARGET = "tamsel_client::operations::inode_id";

// The ids one refill asks for.
inline constexpr std::uint64_t RESERVE_COUNT = 1000;
// A refill starts when this many ids or fewer remain in all ranges.
inline constexpr std::uint64_t LOW_WATER_MARK = 249;
// The wait between two reservation attempts.
inline constexpr kelvane_common::time::Duration REFILL_RETRY_DELAY = std::chrono::seconds(1);

// One granted range: the next id to hand out and how many remain, that one
// included.
class InodeRange {
 public:
  InodeRange(std::uint64_t next_id, std::uint64_t remaining) : next_id_(next_id), remaining_(remaining) {}

  // The next id, consumed; nothing (and no change) when the range is empty.
  [[nodiscard]] std::optional<std::uint64_t> next();

  [[nodiscard]] std::uint64_t next_id() const { return next_id_; }
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

  // "InodeRange { next: 1000, remaining: 5 }"
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const InodeRange&, const InodeRange&) = default;

 private:
  std::uint64_t next_id_;
  std::uint64_t remaining_;
};

class InodeIdManager {
 public:
  // An empty manager over its own service handle; nothing is requested.
  explicit InodeIdManager(service::OwnedTamselServiceClient service);
  InodeIdManager(const InodeIdManager&) = delete;
  InodeIdManager& operator=(const InodeIdManager&) = delete;

  // A new id, unique for the life of the disk. Never fails; waits while the
  // stock is empty and a refill runs.
  [[nodiscard]] asio::awaitable<kelvane_common::types::InodeIdV1> get_new_inode_id() const;

  // Diagnostics (and tests).
  [[nodiscard]] std::vector<InodeRange> ranges() const;
  [[nodiscard]] bool is_fetching() const;
  // Callers queued for the next refill, and the wait handles still alive
  // (a queued caller holds two).
  [[nodiscard]] std::size_t waiters() const { return refilled_.queued_waiters(); }
  [[nodiscard]] std::size_t wait_handles() const { return refilled_.handles(); }

  struct State {
    std::vector<InodeRange> ranges;  // in the order granted; none empty
    bool fetching = false;           // a refill task exists
  };
  using SharedState = kelvane_common::sync::blocking::Mutex<State>;

 private:
  service::OwnedTamselServiceClient service_;
  std::shared_ptr<SharedState> state_;
  kelvane_common::async::Notification refilled_;
};

}  // namespace tamsel_client::operations::inode_id
