/*
 * Copy-on-write sparse buffer whose state is shared between one CowBuffer and its snapshots, under
 * one reader-writer lock. Writes go straight to `base` while no snapshot reads it. Otherwise they
 * go to a `speculative` copy of base, made on the first such write. A new snapshot promotes that
 * copy to `base` before freezing it, and the last reader of `base` also promotes it when it
 * leaves. `snapshot_readers` counts every live snapshot, while `base_readers` counts only
 * snapshots that hold the current `base`.
 */
#include "common/bytes/cow.h"

#include "common/error/broken_invariant.h"

#include <fmt/format.h>

#include <mutex>

namespace kelvane_common::bytes::cow {

namespace {

// Takes the shared lock, so debug text never sees a write half done.
std::string state_text(std::string_view name, const CowBuffer::Shared& shared) {
  std::shared_lock lock(shared.lock);
  const CowBufferState& state = shared.state;
  std::string speculative = "None";
  if (state.speculative) speculative = "Some(" + range::debug_text(state.speculative->filled().ranges()) + ")";
  return fmt::format("{}(generation={}, snapshot_readers={}, base_filled_ranges={}, speculative_filled_ranges={})", name,
                     state.generation, state.snapshot_readers, range::debug_text(state.base->filled().ranges()),
                     speculative);
}

}  // namespace

// Callers hold the unique lock. With no readers of `base`, writing it in place is not visible to
// any snapshot. Otherwise one copy of `base` is made, and every later write goes to that same copy
// until it is promoted.
OwnedSparseBuffer& CowBufferState::get_writeable_speculative() {
  if (base_readers == 0) return *base;
  if (!speculative) speculative = std::make_shared<OwnedSparseBuffer>(*base);
  return *speculative;
}

CowBuffer::CowBuffer(std::uint64_t capacity) : CowBuffer(OwnedSparseBuffer(capacity)) {}

CowBuffer::CowBuffer(OwnedSparseBuffer base) : shared_(std::make_shared<Shared>()) {
  shared_->state.base = std::make_shared<OwnedSparseBuffer>(std::move(base));
}

SnapshottedCowBuffer CowBuffer::snapshot() const {
  // Unique because the counters and possibly `base` change.
  std::unique_lock lock(shared_->lock);
  CowBufferState& state = shared_->state;
  if (state.speculative) {
    // Writes happened since the live snapshots froze `base`: freeze the
    // owner's copy for this one and leave the older version to them.
    state.base = std::move(state.speculative);
    state.speculative.reset();
    state.base_readers = 0;
  }
  ++state.snapshot_readers;
  ++state.base_readers;
  // Holds `base` and counts as one reader of it.
  return SnapshottedCowBuffer(shared_, state.base, state.generation);
}

std::uint64_t CowBuffer::len() const {
  std::shared_lock lock(shared_->lock);
  return shared_->state.current().len();
}

bool CowBuffer::is_range_full(std::uint64_t start, std::uint64_t length) const {
  std::shared_lock lock(shared_->lock);
  return shared_->state.current().is_range_full(start, length);
}

std::vector<Range> CowBuffer::get_filled_ranges() const {
  std::shared_lock lock(shared_->lock);
  return shared_->state.current().get_filled_ranges();
}

void CowBuffer::visit_range(const Range& range, sparse::ByteVisitor visit) const {
  std::shared_lock lock(shared_->lock);
  shared_->state.current().visit_range(range, visit);
}

std::string CowBuffer::debug_text() const { return state_text("CowBuffer", *shared_); }

void CowBuffer::write_over(std::uint64_t offset, std::span<const std::byte> data) {
  std::unique_lock lock(shared_->lock);
  // The unique lock keeps readers and snapshot creation out while the bytes change.
  shared_->state.get_writeable_speculative().write_over(offset, data);
}

void CowBuffer::write_under(std::uint64_t offset, std::span<const std::byte> data) {
  std::unique_lock lock(shared_->lock);
  shared_->state.get_writeable_speculative().write_under(offset, data);
}

SnapshottedCowBuffer::SnapshottedCowBuffer(std::shared_ptr<CowBuffer::Shared> shared,
                                           std::shared_ptr<const OwnedSparseBuffer> frozen,
                                           std::uint64_t generation) noexcept
    : shared_(std::move(shared)), frozen_(std::move(frozen)), generation_(generation) {}

SnapshottedCowBuffer::SnapshottedCowBuffer(const SnapshottedCowBuffer& other)
    : SparseBuffer(other), shared_(other.shared_), frozen_(other.frozen_), generation_(other.generation_) {
  // The copy shares the same frozen version, so it counts as one more snapshot, and as a `base`
  // reader only if that version is still `base`.
  register_reader();
}

SnapshottedCowBuffer& SnapshottedCowBuffer::operator=(const SnapshottedCowBuffer& other) {
  if (this != &other) {
    SnapshottedCowBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SnapshottedCowBuffer& SnapshottedCowBuffer::operator=(SnapshottedCowBuffer&& other) noexcept {
  if (this != &other) {
    // Drops this snapshot's own registration before taking `other`'s; `other` is left with null
    // pointers, so its later release does nothing.
    release();
    shared_ = std::move(other.shared_);
    frozen_ = std::move(other.frozen_);
    generation_ = other.generation_;
  }
  return *this;
}

SnapshottedCowBuffer::~SnapshottedCowBuffer() { release(); }

void SnapshottedCowBuffer::register_reader() {
  // A moved-from snapshot has no shared state to count in.
  if (!shared_) return;
  std::unique_lock lock(shared_->lock);
  CowBufferState& state = shared_->state;
  ++state.snapshot_readers;
  if (frozen_ == state.base) ++state.base_readers;
}

void SnapshottedCowBuffer::release() noexcept {
  if (!shared_) return;
  {
    std::unique_lock lock(shared_->lock);
    CowBufferState& state = shared_->state;
    --state.snapshot_readers;
    // A snapshot of an older version held that version alone; only readers
    // of `base` decide when the owner's copy takes its place.
    if (frozen_ == state.base && --state.base_readers == 0 && state.speculative) {
      state.base = std::move(state.speculative);
      state.speculative.reset();
    }
  }
  // The frozen version may be freed here, outside the lock.
  frozen_.reset();
  shared_.reset();
}

const OwnedSparseBuffer& SnapshottedCowBuffer::frozen() const {
  // Reads go to `frozen_` without the lock; the writes in this file reach `base` only while it has
  // no readers, and otherwise reach the separate copy.
  KELVANE_ENSURE(frozen_ != nullptr, "SnapshottedCowBuffer used after it was moved from");
  return *frozen_;
}

std::uint64_t SnapshottedCowBuffer::len() const { return frozen().len(); }

bool SnapshottedCowBuffer::is_range_full(std::uint64_t start, std::uint64_t length) const {
  return frozen().is_range_full(start, length);
}

std::vector<Range> SnapshottedCowBuffer::get_filled_ranges() const { return frozen().get_filled_ranges(); }

void SnapshottedCowBuffer::visit_range(const Range& range, sparse::ByteVisitor visit) const {
  frozen().visit_range(range, visit);
}

std::string SnapshottedCowBuffer::debug_text() const {
  KELVANE_ENSURE(shared_ != nullptr, "SnapshottedCowBuffer used after it was moved from");
  // Shows the shared state, including later writes, not just this snapshot's frozen bytes.
  return state_text("SnapshottedCowBuffer", *shared_);
}

}  // namespace kelvane_common::bytes::cow
