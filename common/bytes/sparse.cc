/*
 * Implements the shared read helpers and the two owned buffer kinds. range_of turns a start and
 * length into a checked Range, and throw_range_not_full gives every kind the same error for reads
 * over holes. OwnedSparseBuffer keeps a RangeSet of filled ranges beside storage that grows to the
 * end of the highest write. Each write checks the capacity first, then grows the storage, then
 * updates the filled set and copies bytes. VecBuffer treats its vector as filled from 0 to its
 * length.
 */
#include "common/bytes/sparse.h"

#include "common/error/broken_invariant.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelvane_common::bytes::sparse {

Range range_of(std::uint64_t start, std::uint64_t length) {
  auto range = Range::from_start_len(start, length);
  // Rethrows the overflow error from from_start_len as a broken invariant with the same message.
  if (!range) throw error::BrokenInvariant(range.error().message);
  return *range;
}

void throw_range_not_full() {
  throw error::BrokenInvariant("assertion failed: self.is_range_full(range.start, range.len())");
}

std::size_t SparseBuffer::write_into(const Range& range, std::span<std::byte> destination) const {
  std::size_t written = 0;
  // visit_range throws before calling visit when the range is not full, so such a call copies
  // nothing.
  visit_range(range, [&](std::span<const std::byte> bytes) {
    // Each piece is clamped to the room left, and once the destination is full later pieces copy 0
    // bytes. The result is the smaller of the range length and the destination size: a 4-byte
    // range into 3 bytes returns 3.
    const std::size_t n = std::min(bytes.size(), destination.size() - written);
    if (n != 0) std::memcpy(destination.data() + written, bytes.data(), n);
    written += n;
  });
  return written;
}

namespace {

// Storage holds the bytes up to the end of the highest write, not the whole
// capacity: a file's last page often holds a few KiB, and only filled bytes
// are ever read. It grows geometrically, never past the capacity.
template <typename Storage>
void grow_to(Storage& storage, std::uint64_t end, std::uint64_t capacity) {
  if (storage.size() >= end) return;
  // Reserving at least double the current capacity keeps growth amortised, capped at the buffer
  // capacity. With capacity 32768, a current capacity of 20000 and end 20100, it reserves 32768
  // rather than 40000.
  if (storage.capacity() < end) {
    storage.reserve(static_cast<std::size_t>(std::min(capacity, std::max<std::uint64_t>(end, 2 * storage.capacity()))));
  }
  // Per the header the new bytes are not zero-filled; only filled bytes are ever read, so what the
  // holes contain never matters.
  storage.resize(static_cast<std::size_t>(end));
}

}  // namespace

OwnedSparseBuffer::OwnedSparseBuffer(std::uint64_t capacity) : capacity_(capacity) {}

bool OwnedSparseBuffer::is_range_full(std::uint64_t start, std::uint64_t length) const {
  if (length == 0) return true;
  // range_of throws for a start + length that overflows, before the filled set is consulted.
  return filled_.covers(range_of(start, length));
}

std::vector<Range> OwnedSparseBuffer::get_filled_ranges() const {
  return {filled_.ranges().begin(), filled_.ranges().end()};
}

void OwnedSparseBuffer::visit_range(const Range& range, ByteVisitor visit) const {
  if (!filled_.covers(range)) throw_range_not_full();
  if (range.is_empty()) return;
  // Every filled range ends at or before the end of some write, and grow_to sized the storage to
  // reach that end. So a covered range lies within storage_.
  visit(std::span<const std::byte>(storage_).subspan(range.start(), range.len()));
}

std::string OwnedSparseBuffer::debug_text() const {
  return fmt::format("OwnedSparseBuffer {{ filled: {}, capacity: {} }}", filled_.debug_text(), capacity_);
}

Range OwnedSparseBuffer::checked_write_range(std::uint64_t offset, std::size_t length) const {
  const Range target = range_of(offset, length);
  // Checked before the filled set changes, so a refused write leaves no trace.
  KELVANE_ENSURE(target.end() <= capacity_, "Operation would exceed buffer capacity");
  return target;
}

void OwnedSparseBuffer::write_over(std::uint64_t offset, std::span<const std::byte> data) {
  const Range target = checked_write_range(offset, data.size());
  // Storage grows before the filled set changes, so a failed allocation leaves no filled range
  // reaching past the storage.
  grow_to(storage_, target.end(), capacity_);
  // The returned pieces are not needed here, because write_over copies all of data.
  filled_.add_and_get_differences(target);
  if (!data.empty()) std::memcpy(storage_.data() + offset, data.data(), data.size());
}

void OwnedSparseBuffer::write_under(std::uint64_t offset, std::span<const std::byte> data) {
  const Range target = checked_write_range(offset, data.size());
  grow_to(storage_, target.end(), capacity_);
  // Only the pieces returned as previously unfilled are copied, each read from data at
  // hole.start() - offset. With (10, 15) filled, 10 bytes written under at 8 copy data[0..2) to
  // (8, 10) and data[7..10) to (15, 18).
  for (const Range& hole : filled_.add_and_get_differences(target)) {
    std::memcpy(storage_.data() + hole.start(), data.data() + (hole.start() - offset), hole.len());
  }
}

bool VecBuffer::is_range_full(std::uint64_t start, std::uint64_t length) const {
  if (length == 0) return true;
  return range_of(start, length).end() <= bytes_.size();
}

std::vector<Range> VecBuffer::get_filled_ranges() const {
  if (bytes_.empty()) return {};
  return {Range(0, bytes_.size())};
}

void VecBuffer::visit_range(const Range& range, ByteVisitor visit) const {
  if (range.end() > bytes_.size()) throw_range_not_full();
  if (range.is_empty()) return;
  visit(std::span<const std::byte>(bytes_).subspan(range.start(), range.len()));
}

std::string VecBuffer::debug_text() const { return fmt::format("VecBuffer(len={})", bytes_.size()); }

}  // namespace kelvane_common::bytes::sparse
