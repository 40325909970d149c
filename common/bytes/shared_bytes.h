// SharedBytes: an immutable, reference-counted byte string that slices
// without copying; and the static zero block.
//
// A `SharedBytes` keeps its owner alive (any shared object holding the
// bytes) and points at a window of them; `clone_range` gives a narrower
// window on the same owner. Strings over static storage (`ZERO_BYTES`) have
// no owner. As a sparse buffer it has no holes: `len` is its length and its
// one filled range is (0, length).
//
// `ZERO_SLICE` is one static block of 1 MiB of zero bytes and `ZERO_BYTES` a
// shared string over it. Runs of zeros are produced from it in pieces of at
// most `ZERO_SLICE_LEN` bytes, so they need no memory of their own.
//
// Thread safety: immutable after construction; copies may be used from any
// thread.
#pragma once

#include "common/bytes/sparse.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kelvane_common::bytes {

inline constexpr std::size_t ZERO_SLICE_LEN = 1048576;

class SharedBytes final : public sparse::SparseBuffer {
 public:
  constexpr SharedBytes() noexcept = default;

  [[nodiscard]] static SharedBytes copy_from(std::span<const std::byte> bytes);
  [[nodiscard]] static SharedBytes from_vector(std::vector<std::byte> bytes);
  // Bytes of `owner`, which keeps them alive and unchanged.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::byte> bytes) noexcept
      : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()) {}
  // Bytes in static storage that lives for the whole process (the tag
  // makes that claim explicit at the call).
  struct StaticStorage {};
  constexpr SharedBytes(StaticStorage, std::span<const std::byte> bytes) noexcept
      : data_(bytes.data()), size_(bytes.size()) {}

  [[nodiscard]] std::span<const std::byte> as_span() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // (0, length)
  [[nodiscard]] sparse::Range get_range() const { return sparse::Range(0, size_); }
  // A window of the same bytes over (start, end), without copying; start =
  // end gives an empty string that shares nothing. start > end or end past
  // the length is a broken invariant.
  [[nodiscard]] SharedBytes clone_range(std::uint64_t start, std::uint64_t end) const;

  [[nodiscard]] std::uint64_t len() const override { return size_; }
  [[nodiscard]] bool is_range_full(std::uint64_t start, std::uint64_t length) const override;
  [[nodiscard]] std::vector<sparse::Range> get_filled_ranges() const override;
  void visit_range(const sparse::Range& range, sparse::ByteVisitor visit) const override;
  // "SharedBytes(len=N)"
  [[nodiscard]] std::string debug_text() const override;

 private:
  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// 1 MiB of zero bytes in static storage.
extern const std::span<const std::byte, ZERO_SLICE_LEN> ZERO_SLICE;
// A shared string over `ZERO_SLICE`.
extern const SharedBytes ZERO_BYTES;

}  // namespace kelvane_common::bytes
