/*
 * Builds and serves a LockSet. acquire_with sorts the requests by key; take_in_order then walks
 * them, takes one lock per distinct key through the chooser, and maps each name to the index of
 * the value it reaches. The accessors find a name by a linear search of that map. A failure part
 * way through releases what was already taken and rethrows; release drops the values in reverse
 * order, and the destructor calls release as well.
 */
#include "client/locker/lock_set.h"

#include <algorithm>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::locker {

namespace {

// A Nothing key never fits, but it is never checked, because take_in_order skips this check for
// Nothing keys.
bool fits(const LockValue& value, const LockId& key) {
  if (key.is_inode()) return value.kind() == LockValue::Kind::InodeMetadata;
  if (key.is_directory_entry()) return value.kind() == LockValue::Kind::DirectoryEntry;
  return false;
}

}  // namespace

LockSet LockSet::acquire_with(std::vector<Request> requests, ChooseRef choose) {
  // A stable insertion sort: a set holds a handful of requests, and
  // std::stable_sort would allocate a buffer for them.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // An element moves left only past strictly greater keys, so equal keys keep their request
    // order. For example, Nothing(a), inode 7, Nothing(b) becomes inode 7, Nothing(a), Nothing(b).
    for (std::size_t j = i; j > 0 && requests[j].key < requests[j - 1].key; --j) {
      std::swap(requests[j], requests[j - 1]);
    }
  }
  LockSet set;
  set.values_.reserve(requests.size());
  set.names_.reserve(requests.size());
  try {
    set.take_in_order(requests, choose);
  } catch (...) {
    // Nothing was changed under the locks taken so far: released here, while
    // the failure is caught rather than unwinding, they are not poisoned.
    set.release();
    throw;
  }
  return set;
}

void LockSet::take_in_order(const std::vector<Request>& requests, ChooseRef choose) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    // Every name already placed is compared, so a duplicate is caught even when its keys differ
    // and the two are not neighbours after sorting.
    for (const auto& [name, index] : names_) {
      KELVANE_ENSURE(name != request.name, "Duplicate lock name {}", request.name);
    }
    // After sorting, equal keys are adjacent, so comparing with the previous request is enough to
    // merge them; Nothing keys are excluded so that each one gets its own Empty value.
    const bool same_as_previous = i > 0 && !request.key.is_nothing() && request.key == requests[i - 1].key;
    if (!same_as_previous) {
      values_.push_back(request.key.is_nothing() ? LockValue() : choose(request.name, request.key));
      const LockValue& taken = values_.back();
      // The check runs after the value is stored, so whatever the chooser locked is already in
      // values_ and is released by the catch in acquire_with.
      if (!request.key.is_nothing() && !fits(taken, request.key)) {
        kelvane_common::error::broken_invariant("Lock value {} does not match lock key {}", taken.debug_text(),
                                                request.key.debug_text());
      }
    }
    // A merged name points at the value taken for an earlier request with the same key, which is
    // still the last one pushed.
    names_.emplace_back(request.name, values_.size() - 1);
  }
}

InodeMetadataWriteGuard& LockSet::inode_metadata(std::string_view name) { return slot(name).inode_metadata(); }

InodeMetadataWriteGuard* LockSet::optional_inode_metadata(std::string_view name) {
  return slot(name).optional_inode_metadata();
}

DirectoryEntryWriteGuard& LockSet::directory_entry(std::string_view name) { return slot(name).directory_entry(); }

const LockValue& LockSet::value(std::string_view name) const { return slot(name); }

// Only non-Empty values are counted: merged names share one value and Nothing keys hold Empty, so
// neither adds to the count, and the tests expect zero after release.
std::size_t LockSet::held_count() const {
  return static_cast<std::size_t>(std::count_if(values_.begin(), values_.end(), [](const LockValue& value) {
    return value.kind() != LockValue::Kind::Empty;
  }));
}

void LockSet::release() noexcept {
  // Walking values_ backwards drops the last lock taken first.
  for (auto value = values_.rbegin(); value != values_.rend(); ++value) value->release();
}

LockValue& LockSet::slot(std::string_view name) {
  // The non-const lookup reuses the const one; the cast removes a const that this non-const object
  // never had.
  return const_cast<LockValue&>(static_cast<const LockSet&>(*this).slot(name));
}

const LockValue& LockSet::slot(std::string_view name) const {
  // The search is linear over the names in sorted order; take_in_order keeps names unique, so at
  // most one entry matches.
  auto found = std::find_if(names_.begin(), names_.end(), [&](const auto& entry) { return entry.first == name; });
  if (found == names_.end()) kelvane_common::error::broken_invariant("Guard not found");
  return values_[found->second];
}

std::string LockSet::debug_text() const {
  kelvane_common::debug::Record record("LockSet");
  // Fields follow names_ in sorted key order, so merged names print the same value twice.
  for (const auto& [name, index] : names_) record.field(name, values_[index].debug_text());
  return std::move(record).finish();
}

}  // namespace tamsel_client::locker
