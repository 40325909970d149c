// BufferView: a contiguous, fully filled window on a shared sparse buffer.
// Views are the pieces chain buffers and request attachments are built from.
//
// Invariant: the buffer is full over `interior_range` when the view is made
// (filled ranges of every buffer kind only grow, so it stays full). Offsets
// given to a view are relative to the start of its interior range.
//
// Thread safety: a view is an immutable value; it shares a buffer that is
// either immutable or locks internally (copy-on-write buffers), so copies of
// a view may be read from any thread.
#pragma once

#include "common/bytes/sparse.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvane_common::bytes::view {

using sparse::Range;

class BufferView {
 public:
  // A view of `buffer` over (start, end). Unless start = end the buffer
  // must be full there, else the broken invariant "BufferView must be
  // contiguous".
  BufferView(std::shared_ptr<const sparse::SparseBuffer> buffer, std::uint64_t start, std::uint64_t end);

  // Shares a copy of `buffer` (for handle kinds such as CowBuffer or its
  // snapshot, the copy shares their state).
  template <typename S>
    requires std::derived_from<S, sparse::SparseBuffer>
  [[nodiscard]] static BufferView of(S buffer, std::uint64_t start, std::uint64_t end) {
    return BufferView(std::make_shared<const S>(std::move(buffer)), start, end);
  }

  [[nodiscard]] std::uint64_t len() const noexcept { return interior_range_.len(); }
  [[nodiscard]] const Range& interior_range() const noexcept { return interior_range_; }
  [[nodiscard]] const sparse::SparseBuffer& buffer() const noexcept { return *buffer_; }
  [[nodiscard]] const std::shared_ptr<const sparse::SparseBuffer>& shared_buffer() const noexcept { return buffer_; }

  // A narrower view on the same buffer over the relative (start, end).
  // Outside (0, len): "assertion failed: self.interior_range.shift_to_zero().contains(&range)";
  // start > end: "start must be less than end: {} > {}"; over a hole:
  // "BufferView must be contiguous, attempted to clone range=..., new_interior_range=..., buffer=...".
  [[nodiscard]] BufferView clone_range(std::uint64_t start, std::uint64_t end) const;

  // The buffer's `write_into` for the relative `range`.
  std::size_t write_into(const Range& range, std::span<std::byte> destination) const;
  // Hands the whole view's bytes to `visit` (see SparseBuffer::visit_range).
  void visit(sparse::ByteVisitor visit) const;

  // "BufferView { interior_range: Range(a, b), data_len: N, data: <buffer> }"
  [[nodiscard]] std::string debug_text() const;

 private:
  std::shared_ptr<const sparse::SparseBuffer> buffer_;
  Range interior_range_;
};

}  // namespace kelvane_common::bytes::view
