/*
 * Builds SharedBytes values and implements their sparse-buffer side. Owned strings come from
 * copy_from or from_vector, which move the bytes into a shared const vector that becomes the
 * owner. clone_range copies the handle and narrows data_ and size_, so every slice keeps that
 * vector alive. The static zero block backs ZERO_SLICE and ZERO_BYTES, which carry no owner.
 */
#include "common/bytes/shared_bytes.h"

#include "common/error/broken_invariant.h"

#include <fmt/format.h>

namespace kelvane_common::bytes {

namespace {
// Zero-initialised static storage (it takes no room in the binary).
alignas(64) std::byte zero_storage[ZERO_SLICE_LEN];
}  // namespace

constinit const std::span<const std::byte, ZERO_SLICE_LEN> ZERO_SLICE{zero_storage};
// ZERO_BYTES uses the static tag, so it holds no owner and its pointer stays valid for the whole
// process.
constinit const SharedBytes ZERO_BYTES{SharedBytes::StaticStorage{}, std::span<const std::byte>(zero_storage)};

SharedBytes SharedBytes::copy_from(std::span<const std::byte> bytes) {
  return from_vector(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::from_vector(std::vector<std::byte> bytes) {
  auto owner = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
  // The span is taken after the vector is moved into the shared object, so it points at the bytes
  // the owner holds and not at the moved-from argument.
  const std::span<const std::byte> view(*owner);
  return SharedBytes(std::move(owner), view);
}

SharedBytes SharedBytes::clone_range(std::uint64_t start, std::uint64_t end) const {
  KELVANE_ENSURE(start <= end, "range start must not be greater than end: {} <= {}", start, end);
  KELVANE_ENSURE(end <= size_, "range end out of bounds: {} <= {}", end, size_);
  // An empty range returns a default string and drops the owner, so clone_range(4, 4) keeps
  // nothing alive.
  if (start == end) return SharedBytes();
  SharedBytes slice = *this;
  // start <= end <= size_ was checked above, so the pointer stays inside the window; a 10-byte
  // string sliced at (2, 6) points 2 bytes in with size 4.
  slice.data_ = data_ + start;
  slice.size_ = static_cast<std::size_t>(end - start);
  return slice;
}

bool SharedBytes::is_range_full(std::uint64_t start, std::uint64_t length) const {
  if (length == 0) return true;
  // range_of throws when start + length overflows 64 bits, so a wrapped end cannot pass the size
  // check.
  return sparse::range_of(start, length).end() <= size_;
}

std::vector<sparse::Range> SharedBytes::get_filled_ranges() const {
  if (size_ == 0) return {};
  return {sparse::Range(0, size_)};
}

void SharedBytes::visit_range(const sparse::Range& range, sparse::ByteVisitor visit) const {
  // Any range ending within the length is full, because the string has no holes.
  if (range.end() > size_) sparse::throw_range_not_full();
  if (range.is_empty()) return;
  visit(as_span().subspan(range.start(), range.len()));
}

std::string SharedBytes::debug_text() const { return fmt::format("SharedBytes(len={})", size_); }

}  // namespace kelvane_common::bytes
