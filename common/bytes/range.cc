/*
 * Implements Range checks and arithmetic and the sorted, disjoint, non-touching RangeSet. Fallible
 * construction returns a RangeError through `fail`, while the public two-argument constructor
 * throws BrokenInvariant with the same message. Results whose order is already proven use the
 * Unchecked constructor. RangeSet keeps one sorted vector, finds positions by binary search on
 * starts through lower_bound, then edits one contiguous run of entries in place.
 */
#include "common/bytes/range.h"

#include "common/error/broken_invariant.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvane_common::bytes::range {

namespace {

// Shared by the throwing constructor and create so both report the same text, e.g. "start must be
// less than end: 5 > 4".
std::string start_after_end_message(std::uint64_t start, std::uint64_t end) {
  return fmt::format("start must be less than end: {} > {}", start, end);
}

}  // namespace

std::string RangeError::debug_text() const { return fmt::format("RangeError({})", message); }

Range::Range(std::uint64_t start, std::uint64_t end) : start_(start), end_(end) {
  if (start > end) [[unlikely]] {
    throw error::BrokenInvariant(start_after_end_message(start, end));
  }
}

Result<Range, RangeError> Range::create(std::uint64_t start, std::uint64_t end) {
  if (start > end) return fail(RangeError{start_after_end_message(start, end)});
  return Range(start, end, Unchecked{});
}

Result<Range, RangeError> Range::from_start_len(std::uint64_t start, std::uint64_t length) {
  // Unsigned addition wraps, so an overflowing end reads as below start.
  return create(start, start + length);
}

Result<Range, RangeError> Range::shift_backward(std::uint64_t offset) const {
  // Example: Range(4096, 8192) shifted by 5000 fails because start is below the offset; shifted by
  // 4096 it gives Range(0, 4096).
  if (start_ < offset || end_ < offset) {
    return fail(RangeError{fmt::format("Range is too small ({}) to shift backward by {}", debug_text(), offset)});
  }
  return Range(start_ - offset, end_ - offset, Unchecked{});
}

std::vector<Range> Range::subtract(const Range& other) const {
  // Touching or empty ranges do not overlap, so this range comes back whole.
  if (!overlaps(other)) return {*this};
  std::vector<Range> parts;
  if (start_ < other.start_) parts.push_back(Range(start_, other.start_, Unchecked{}));
  if (other.end_ < end_) parts.push_back(Range(other.end_, end_, Unchecked{}));
  return parts;
}

std::string Range::debug_text() const { return fmt::format("Range({}, {})", start_, end_); }

std::string debug_text(std::span<const Range> ranges) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) out += ", ";
    out += ranges[i].debug_text();
  }
  out += "]";
  return out;
}

std::size_t RangeSet::lower_bound(std::uint64_t offset) const noexcept {
  auto it = std::partition_point(ranges_.begin(), ranges_.end(), [&](const Range& r) { return r.start() < offset; });
  return static_cast<std::size_t>(it - ranges_.begin());
}

std::vector<Range> RangeSet::add_and_get_differences(const Range& range) {
  if (range.is_empty()) return {};
  const std::uint64_t s = range.start();
  const std::uint64_t e = range.end();
  if (ranges_.empty()) {
    ranges_.push_back(range);
    return {range};
  }

  // A stored range that reaches s (touching counts) merges with the new one.
  const std::size_t k = lower_bound(s);
  // Touching counts here: with stored [0,10) and s = 10, k is 1 and ranges_[0].end() >= 10, so the
  // walk starts at index 0 and the two merge.
  const std::size_t first = (k > 0 && ranges_[k - 1].end() >= s) ? k - 1 : k;

  std::vector<Range> differences;
  std::uint64_t cursor = s;
  std::uint64_t merged_end = e;
  std::size_t last = first;
  // Walks the stored ranges that overlap or touch the growing merged range; cursor marks the first
  // byte of [s,e) not yet accounted for, so each gap before a stored start is reported as new.
  for (; last < ranges_.size(); ++last) {
    const Range& stored = ranges_[last];
    if (stored.start() > merged_end) break;
    if (cursor < stored.start()) differences.push_back(Range(cursor, std::min(stored.start(), e)));
    merged_end = std::max(merged_end, stored.end());
    cursor = std::max(cursor, stored.end());
  }
  // The part of the new range past the last stored one is new too. Example: stored [0,10) and
  // [20,30), added [5,25): the walk reports [10,20) and the merged range is [0,30).
  if (cursor < e) differences.push_back(Range(cursor, e));

  const std::uint64_t merged_start = last > first ? std::min(s, ranges_[first].start()) : s;
  const Range merged(merged_start, merged_end);
  // When no stored range was absorbed, the new range is inserted at `first` to keep the order;
  // otherwise it overwrites the first absorbed entry and the rest are erased.
  if (last == first) {
    ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(first), merged);
  } else {
    ranges_[first] = merged;
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(first + 1),
                  ranges_.begin() + static_cast<std::ptrdiff_t>(last));
  }
  return differences;
}

void RangeSet::remove(const Range& range) {
  if (range.is_empty()) return;
  const std::uint64_t s = range.start();
  const std::uint64_t e = range.end();

  // A stored range that ends exactly at s is untouched.
  const std::size_t k = lower_bound(s);
  // Strictly greater, unlike add: a stored range ending exactly at s keeps all its bytes.
  const std::size_t first = (k > 0 && ranges_[k - 1].end() > s) ? k - 1 : k;
  if (first >= ranges_.size() || ranges_[first].start() >= e) return;
  // Entries [first, last) are exactly those overlapping [s,e), since entry `last` starts at or
  // after e.
  const std::size_t last = lower_bound(e);

  std::vector<Range> replacement;
  // Keeps the parts of the first and last overlapping entries that lie outside [s,e); when both
  // come from one entry this punches a hole, e.g. [0,30) minus [10,20) leaves [0,10) and [20,30).
  if (ranges_[first].start() < s) replacement.push_back(Range(ranges_[first].start(), s));
  if (ranges_[last - 1].end() > e) replacement.push_back(Range(e, ranges_[last - 1].end()));

  const auto begin = ranges_.begin() + static_cast<std::ptrdiff_t>(first);
  const auto erased_end = ranges_.erase(begin, ranges_.begin() + static_cast<std::ptrdiff_t>(last));
  ranges_.insert(erased_end, replacement.begin(), replacement.end());
}

bool RangeSet::covers(const Range& range) const noexcept {
  if (range.is_empty()) return true;
  // The last stored range starting at or before range.start is the only candidate.
  auto it = std::partition_point(ranges_.begin(), ranges_.end(),
                                 [&](const Range& r) { return r.start() <= range.start(); });
  if (it == ranges_.begin()) return false;
  // Stored ranges never touch, so bytes covered by the union are covered by a single range, and
  // checking this one candidate is enough.
  return std::prev(it)->end() >= range.end();
}

std::uint64_t RangeSet::total_len() const noexcept {
  std::uint64_t total = 0;
  for (const Range& r : ranges_) total += r.len();
  return total;
}

std::string RangeSet::debug_text() const { return "RangeSet { ranges: " + range::debug_text(ranges_) + " }"; }

}  // namespace kelvane_common::bytes::range
