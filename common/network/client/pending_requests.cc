/*
 * Implements the pending-request table. Entries live in an ordered map under an ever-growing
 * index, and a hash map leads from request id to that index; every path that ends an entry erases
 * both the key and the entry. Removal by id, the deadline sweep and the full tear-down each lower
 * the pending gauge by the number removed, while adding leaves raising it to the caller. Time-outs
 * answer through the entry's responder and then drop the entry, which gives back its window
 * permit.
 */
#include "common/network/client/pending_requests.h"

#include <fmt/format.h>

#include <vector>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"

namespace kelvane_common::network::client {
namespace {

constexpr std::string_view LOG_TARGET = "kelvane_common::network::client";
constexpr metrics::Metadata GAUGE_METADATA{"kelvane_common::network::client", "kelvane_common::network::client",
                                           log::Level::Info};

metrics::Gauge pending_gauge() { return metrics::register_gauge("client.network.pending_requests", {}, GAUGE_METADATA); }

// A time-out answer never waits; a waiter that is gone loses it.
void answer_timed_out(PendingRequest& request) {
  (void)request.responder.send(Response::timed_out(request.request_id));
}

}  // namespace

void PendingRequests::raise_gauge() { pending_gauge().increment(1.0); }

bool PendingRequests::add(PendingRequest request) {
  // Indices only grow, so iterating requests_ visits entries in insertion order.
  const std::uint64_t index = next_index_++;
  const NetworkRequestId id = request.request_id;
  const time::Instant deadline = request.deadline.instant();
  // A duplicate id would break the rule that each key leads to exactly one entry, so the id is
  // checked before the entry is stored.
  auto [previous, inserted] = by_id_.try_emplace(id, index);
  KELVANE_ENSURE(inserted, "request {} is already pending", id.to_string());
  requests_.emplace(index, std::move(request));
  // Gives false when the sweeper has not planned yet, or when it already wakes at or before this
  // deadline. Example: with a planned wake-up at t=10, an add due at t=4 moves the plan to 4 and
  // gives true; a following add due at t=6 gives false.
  if (!planned_wake_up_ || deadline >= *planned_wake_up_) return false;
  // One wake-up per earlier deadline: later entries wake the sweeper only
  // when they come earlier still.
  planned_wake_up_ = deadline;
  return true;
}

PendingRequest PendingRequests::take(std::uint64_t index) {
  auto entry = requests_.find(index);
  KELVANE_ENSURE(entry != requests_.end(), "request not found");
  PendingRequest request = std::move(entry->second);
  requests_.erase(entry);
  return request;
}

std::optional<PendingRequest> PendingRequests::remove(NetworkRequestId request_id) {
  auto key = by_id_.find(request_id);
  // An unknown id, such as one already timed out, gives nothing and leaves the gauge alone.
  if (key == by_id_.end()) return std::nullopt;
  const std::uint64_t index = key->second;
  by_id_.erase(key);
  PendingRequest request = take(index);
  // Only a found entry lowers the gauge, so removing the same id twice counts once.
  pending_gauge().decrement(1.0);
  return request;
}

std::optional<time::Instant> PendingRequests::get_sleep_until() const {
  std::optional<time::Instant> earliest;
  // A linear scan, because requests_ is ordered by insertion rather than by deadline.
  for (const auto& [index, request] : requests_) {
    if (!earliest || request.deadline.instant() < *earliest) earliest = request.deadline.instant();
  }
  return earliest;
}

time::Instant PendingRequests::plan_wake_up(time::Instant idle) {
  // Stores what it returns, so a later add compares against the wake-up the sweeper actually
  // sleeps towards. With no entries, that wake-up is `idle`, and any add due earlier than `idle`
  // wakes the sweeper.
  planned_wake_up_ = get_sleep_until().value_or(idle);
  return *planned_wake_up_;
}

void PendingRequests::timeout_request(NetworkRequestId request_id) {
  auto request = remove(request_id);
  // Absent ids are ignored, so a second time-out of the same id answers nothing.
  if (request) answer_timed_out(*request);
}

std::size_t PendingRequests::timeout_requests() {
  // One reading for the whole sweep; a deadline equal to it counts as passed.
  const time::Instant now = time::now();
  std::vector<NetworkRequestId> expired;
  for (const auto& [index, request] : requests_) {
    // Ids are collected first and removed afterwards, because erasing from requests_ while
    // iterating over it would invalidate the loop.
    if (request.deadline.instant() <= now) expired.push_back(request.request_id);
  }
  // Returns before touching the gauge or the log when nothing has expired.
  if (expired.empty()) return 0;
  // The size before removal is the total in the "timed out x/y" log line.
  const std::size_t before = requests_.size();
  for (const auto& id : expired) {
    auto key = by_id_.find(id);
    KELVANE_ENSURE(key != by_id_.end(), "request not found");
    const std::uint64_t index = key->second;
    by_id_.erase(key);
    PendingRequest request = take(index);
    answer_timed_out(request);
  }
  // A single decrement covers the whole batch.
  pending_gauge().decrement(static_cast<double>(expired.size()));
  KELVANE_LOG_DEBUG(LOG_TARGET, "Client network timed out {}/{} requests: {}", expired.size(), before,
                    debug::list(expired, [](const NetworkRequestId& id) { return id.to_string(); }));
  return expired.size();
}

std::size_t PendingRequests::timeout_all() {
  // The key map is moved out and replaced before the loop, so by_id_ is already empty while take
  // erases each entry. The table ends empty and stays usable, and reserve keeps room for a similar
  // number of new keys.
  auto keys = std::move(by_id_);
  by_id_ = {};
  by_id_.reserve(keys.size());
  std::size_t count = 0;
  for (const auto& [id, index] : keys) {
    PendingRequest request = take(index);
    answer_timed_out(request);
    ++count;
  }
  // An empty table leaves the gauge untouched.
  if (count != 0) pending_gauge().decrement(static_cast<double>(count));
  return count;
}

}  // namespace kelvane_common::network::client
