// Half-open byte ranges and ordered sets of disjoint ranges.
//
// A `Range` covers `start` up to but excluding `end`; invariant start <= end
// (an empty range is allowed). One 64-bit type serves both file offsets and
// memory sizes (size_t is 64 bits on every platform this library targets).
//
// A `RangeSet` records which parts of a buffer hold data: its ranges are
// sorted by start, pairwise disjoint, never touching (a range never ends
// where the next one begins) and never empty.
//
// Thread safety: plain values; no internal locking.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvane_common::bytes::range {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "ranges assume 64-bit memory sizes");

// The failure of a range computation whose inputs came from a caller that
// may not uphold the rules (see `Range::create`, `Range::shift_backward`).
struct RangeError {
  std::string message;

  [[nodiscard]] std::string debug_text() const;
  bool operator==(const RangeError&) const = default;
};

class Range {
 public:
  constexpr Range() noexcept = default;
  // Throws BrokenInvariant "start must be less than end: {start} > {end}"
  // when start > end; use `create` where that is an expected outcome.
  Range(std::uint64_t start, std::uint64_t end);

  [[nodiscard]] static Result<Range, RangeError> create(std::uint64_t start, std::uint64_t end);
  // (start, start + length); an overflowing end wraps and fails like `create`.
  [[nodiscard]] static Result<Range, RangeError> from_start_len(std::uint64_t start, std::uint64_t length);

  [[nodiscard]] constexpr std::uint64_t start() const noexcept { return start_; }
  [[nodiscard]] constexpr std::uint64_t end() const noexcept { return end_; }
  [[nodiscard]] constexpr std::uint64_t len() const noexcept { return end_ - start_; }
  [[nodiscard]] constexpr bool is_empty() const noexcept { return start_ == end_; }
  // Whether every byte of `other` lies in this range (an empty `other`
  // needs only start and end within the bounds).
  [[nodiscard]] constexpr bool contains(const Range& other) const noexcept {
    return start_ <= other.start_ && other.end_ <= end_;
  }
  // Touching ranges do not overlap; an empty range overlaps nothing.
  [[nodiscard]] constexpr bool overlaps(const Range& other) const noexcept {
    return start_ < other.end_ && other.start_ < end_;
  }

  // The range moved toward zero by `offset`. Fails with
  // "Range is too small (Range(a, b)) to shift backward by {offset}".
  [[nodiscard]] Result<Range, RangeError> shift_backward(std::uint64_t offset) const;
  // (0, len)
  [[nodiscard]] Range shift_to_zero() const noexcept { return Range(0, len(), Unchecked{}); }

  // The parts of this range not covered by `other`: zero, one or two
  // ranges in ascending order.
  [[nodiscard]] std::vector<Range> subtract(const Range& other) const;

  // "Range(0, 4096)"
  [[nodiscard]] std::string debug_text() const;

  bool operator==(const Range&) const = default;

 private:
  struct Unchecked {};
  constexpr Range(std::uint64_t start, std::uint64_t end, Unchecked) noexcept : start_(start), end_(end) {}

  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

class RangeSet {
 public:
  RangeSet() = default;

  // Adds `range` and returns the parts of it the set did not cover before,
  // in ascending order. Ranges that overlap or touch the new one merge with
  // it. An empty range changes nothing and returns nothing.
  std::vector<Range> add_and_get_differences(const Range& range);
  // Removes the bytes of `range` from the set.
  void remove(const Range& range);

  // Whether one stored range covers all of `range`; an empty range is
  // always covered.
  [[nodiscard]] bool covers(const Range& range) const noexcept;

  [[nodiscard]] std::span<const Range> ranges() const noexcept { return ranges_; }
  [[nodiscard]] bool is_empty() const noexcept { return ranges_.empty(); }
  // Sum of the lengths of the stored ranges.
  [[nodiscard]] std::uint64_t total_len() const noexcept;

  // "RangeSet { ranges: [Range(0, 10), Range(20, 30)] }"
  [[nodiscard]] std::string debug_text() const;

  bool operator==(const RangeSet&) const = default;

 private:
  // Index of the first stored range whose start is not below `offset`.
  [[nodiscard]] std::size_t lower_bound(std::uint64_t offset) const noexcept;

  std::vector<Range> ranges_;
};

// "[Range(0, 10), Range(20, 30)]"
[[nodiscard]] std::string debug_text(std::span<const Range> ranges);

}  // namespace kelvane_common::bytes::range
