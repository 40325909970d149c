// Sparse buffers: byte containers of fixed capacity that remember which byte
// ranges have been written ("filled"); the unwritten parts are holes.
//
// `SparseBuffer` is the read side every buffer kind offers (owned sparse
// buffers, copy-on-write buffers and their snapshots, shared byte strings,
// byte vectors); views and chain buffers are built on it. `SparseBufferMut`
// is the write side. Reading a range that is not fully filled, or writing
// past a buffer's capacity, is a broken invariant of the caller.
//
// Bytes leave a buffer through `visit_range`, which hands them out as
// contiguous spans without copying; `write_into` is the copying form.
//
// Thread safety: `OwnedSparseBuffer` and `VecBuffer` are plain values without
// internal locking. Kinds that lock internally say so in their headers.
#pragma once

#include "common/bytes/default_init_allocator.h"
#include "common/bytes/range.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace kelvane_common::bytes::sparse {

using range::Range;
using range::RangeSet;

// A non-owning reference to a callable taking one contiguous piece of bytes.
// It must not outlive the callable it refers to; passing a lambda straight
// to a call is the intended use.
class ByteVisitor {
 public:
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ByteVisitor>) && std::invocable<F&, std::span<const std::byte>>
  ByteVisitor(F&& visit) noexcept  // NOLINT: implicit by design, like a function reference
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(visit)))),
        call_([](void* object, std::span<const std::byte> bytes) {
          (*static_cast<std::remove_reference_t<F>*>(object))(bytes);
        }) {}

  void operator()(std::span<const std::byte> bytes) const { call_(object_, bytes); }

 private:
  void* object_;
  void (*call_)(void*, std::span<const std::byte>);
};

// The range (start, start + length). An end that overflows 64 bits is the
// broken invariant "start must be less than end: {start} > {wrapped end}".
[[nodiscard]] Range range_of(std::uint64_t start, std::uint64_t length);

class SparseBuffer {
 public:
  virtual ~SparseBuffer() = default;

  // Number of bytes the buffer reports (each kind says which).
  [[nodiscard]] virtual std::uint64_t len() const = 0;
  // True when every byte of (start, start + length) is filled; length 0 is
  // always full.
  [[nodiscard]] virtual bool is_range_full(std::uint64_t start, std::uint64_t length) const = 0;
  [[nodiscard]] virtual std::vector<Range> get_filled_ranges() const = 0;
  // Hands the bytes of `range` to `visit` as contiguous spans in ascending
  // order (nothing for an empty range). The range must be full, else the
  // broken invariant "assertion failed: self.is_range_full(range.start, range.len())".
  // The spans are valid only during the call. A kind with internal locking
  // holds its shared lock while `visit` runs: `visit` must not write to the
  // same buffer.
  virtual void visit_range(const Range& range, ByteVisitor visit) const = 0;
  [[nodiscard]] virtual std::string debug_text() const = 0;

  // Copies the bytes of the full range `range` into `destination`; a shorter
  // destination receives what fits. Returns the number of bytes copied.
  std::size_t write_into(const Range& range, std::span<std::byte> destination) const;

 protected:
  SparseBuffer() = default;
  SparseBuffer(const SparseBuffer&) = default;
  SparseBuffer(SparseBuffer&&) = default;
  SparseBuffer& operator=(const SparseBuffer&) = default;
  SparseBuffer& operator=(SparseBuffer&&) = default;
};

class SparseBufferMut {
 public:
  virtual ~SparseBufferMut() = default;

  // Writes all of `data` at `offset`, replacing filled bytes.
  virtual void write_over(std::uint64_t offset, std::span<const std::byte> data) = 0;
  // Writes only into the holes of (offset, offset + data length); bytes
  // already filled keep their value.
  virtual void write_under(std::uint64_t offset, std::span<const std::byte> data) = 0;

 protected:
  SparseBufferMut() = default;
  SparseBufferMut(const SparseBufferMut&) = default;
  SparseBufferMut(SparseBufferMut&&) = default;
  SparseBufferMut& operator=(const SparseBufferMut&) = default;
  SparseBufferMut& operator=(SparseBufferMut&&) = default;
};

// An owned buffer with holes: the set of filled ranges and storage up to the
// end of the highest write (it grows with the writes, never past `capacity`).
// Only filled bytes are ever read, so the storage is not zero-filled: a page filled by one write is written once.
// `len` is the number of filled bytes, not the capacity. A write that would pass the capacity is the broken
// invariant "Operation would exceed buffer capacity" and leaves the buffer unchanged.
// Copying copies the bytes.
class OwnedSparseBuffer final : public SparseBuffer, public SparseBufferMut {
 public:
  explicit OwnedSparseBuffer(std::uint64_t capacity);

  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] const RangeSet& filled() const noexcept { return filled_; }

  [[nodiscard]] std::uint64_t len() const override { return filled_.total_len(); }
  [[nodiscard]] bool is_range_full(std::uint64_t start, std::uint64_t length) const override;
  [[nodiscard]] std::vector<Range> get_filled_ranges() const override;
  void visit_range(const Range& range, ByteVisitor visit) const override;
  // "OwnedSparseBuffer { filled: RangeSet { ranges: [...] }, capacity: 32768 }"
  [[nodiscard]] std::string debug_text() const override;

  void write_over(std::uint64_t offset, std::span<const std::byte> data) override;
  void write_under(std::uint64_t offset, std::span<const std::byte> data) override;

 private:
  // The target range of a write, checked against the capacity.
  [[nodiscard]] Range checked_write_range(std::uint64_t offset, std::size_t length) const;

  RangeSet filled_;
  std::vector<std::byte, DefaultInitAllocator<std::byte>> storage_;
  std::uint64_t capacity_;
};

// An owned byte vector read as a buffer without holes: `len` is its length
// and its one filled range is (0, length).
class VecBuffer final : public SparseBuffer {
 public:
  VecBuffer() = default;
  explicit VecBuffer(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] const std::vector<std::byte>& bytes() const noexcept { return bytes_; }

  [[nodiscard]] std::uint64_t len() const override { return bytes_.size(); }
  [[nodiscard]] bool is_range_full(std::uint64_t start, std::uint64_t length) const override;
  [[nodiscard]] std::vector<Range> get_filled_ranges() const override;
  void visit_range(const Range& range, ByteVisitor visit) const override;
  // "VecBuffer(len=N)"
  [[nodiscard]] std::string debug_text() const override;

 private:
  std::vector<std::byte> bytes_;
};

// Throws the broken invariant every kind reports for a read over a hole.
[[noreturn]] void throw_range_not_full();

}  // namespace kelvane_common::bytes::sparse
