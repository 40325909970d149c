/*
 * Implements BufferView, a fully filled window over a shared buffer. The constructor checks
 * fullness once. clone_range maps relative offsets onto the buffer by adding the interior start
 * and checks fullness again. Reads go through the buffer's write_into and visit_range with the
 * same shift. Copies and narrower views share the buffer through the shared pointer.
 */
#include "common/bytes/view.h"

#include "common/error/broken_invariant.h"

#include <fmt/format.h>

namespace kelvane_common::bytes::view {

BufferView::BufferView(std::shared_ptr<const sparse::SparseBuffer> buffer, std::uint64_t start, std::uint64_t end)
    : buffer_(std::move(buffer)), interior_range_(start, end) {
  KELVANE_ENSURE(buffer_ != nullptr, "BufferView needs a buffer");
  // Length 0 is always full, so an empty view is accepted even over a hole.
  KELVANE_ENSURE(buffer_->is_range_full(start, end - start), "BufferView must be contiguous");
}

BufferView BufferView::clone_range(std::uint64_t start, std::uint64_t end) const {
  // Both ends are checked before any Range is built, so a range outside the view wins over a
  // reversed one. A reversed range within bounds, such as (20, 10) in a 100-byte view, then throws
  // from Range.
  KELVANE_ENSURE(start <= len() && end <= len(),
                 "assertion failed: self.interior_range.shift_to_zero().contains(&range)");
  const Range requested(start, end);
  const Range interior(interior_range_.start() + start, interior_range_.start() + end);
  if (!buffer_->is_range_full(interior.start(), interior.len())) {
    error::broken_invariant(
        "BufferView must be contiguous, attempted to clone range={}, new_interior_range={}, buffer={}",
        requested.debug_text(), interior.debug_text(), debug_text());
  }
  // The new view shares buffer_: interior (100, 200) cloned at (10, 20) becomes (110, 120) on the
  // same buffer.
  return BufferView(buffer_, interior.start(), interior.end());
}

std::size_t BufferView::write_into(const Range& range, std::span<std::byte> destination) const {
  KELVANE_ENSURE(range.end() <= len(), "assertion failed: self.interior_range.shift_to_zero().contains(&range)");
  // Shifts the relative range by the interior start, so interior (3, 7) and range (1, 4) read
  // buffer bytes (4, 7). The buffer then checks fullness.
  return buffer_->write_into(Range(interior_range_.start() + range.start(), interior_range_.start() + range.end()),
                             destination);
}

void BufferView::visit(sparse::ByteVisitor visit) const { buffer_->visit_range(interior_range_, visit); }

std::string BufferView::debug_text() const {
  // data_len is the buffer's len, which for an OwnedSparseBuffer is its filled byte count and not
  // the view length.
  return fmt::format("BufferView {{ interior_range: {}, data_len: {}, data: {} }}", interior_range_.debug_text(),
                     buffer_->len(), buffer_->debug_text());
}

}  // namespace kelvane_common::bytes::view
