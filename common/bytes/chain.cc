/*
 * Implements the chain buffer. Each item is a kind tag over a variant of a view, a zero run or
 * shared bytes, and length, cloning and visiting dispatch on that variant. The chain keeps its
 * items sorted by offset and not overlapping. `apply_over_internal` splits the items it meets and
 * overwrites them, while `apply_under_internal` inserts pieces of the new item only into gaps.
 * Both record the new range in `covered_`. Writing out has two forms: `visit_spans` and
 * `write_into` first refuse a chain with gaps, while `write_into_buffer` and `to_vector` copy each
 * item to its own offset.
 */
#include "common/bytes/chain.h"

#include "common/error/broken_invariant.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelvane_common::bytes::chain {

// UserData and Vec both hold a BufferView; only the kind tag differs, and it shows up in
// `kind_name` and `debug_text`.
ChainBufferItem ChainBufferItem::user_data(BufferView view) { return {ChainBufferItemKind::UserData, std::move(view)}; }

ChainBufferItem ChainBufferItem::static_zero_data(std::uint64_t len) {
  return {ChainBufferItemKind::StaticZeroData, ZeroRun{len}};
}

ChainBufferItem ChainBufferItem::vec(BufferView view) { return {ChainBufferItemKind::Vec, std::move(view)}; }

ChainBufferItem ChainBufferItem::bytes(SharedBytes bytes) { return {ChainBufferItemKind::Bytes, std::move(bytes)}; }

std::string_view ChainBufferItem::kind_name() const noexcept {
  switch (kind_) {
    case ChainBufferItemKind::UserData:
      return "UserData";
    case ChainBufferItemKind::StaticZeroData:
      return "StaticZeroData";
    case ChainBufferItemKind::Vec:
      return "Vec";
    case ChainBufferItemKind::Bytes:
      return "Bytes";
  }
  // Reached only if `kind_` holds a value outside the four enumerators.
  return "Unknown";
}

std::uint64_t ChainBufferItem::len() const noexcept {
  // A zero run stores its length; the view and shared-bytes alternatives are asked for theirs.
  return std::visit(
      [](const auto& data) -> std::uint64_t {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, ZeroRun>) {
          return data.len;
        } else {
          return data.len();
        }
      },
      data_);
}

// `start` and `end` are relative to the item. A zero run has no bytes, so only the length of the
// range is kept.
ChainBufferItem ChainBufferItem::clone_range(std::uint64_t start, std::uint64_t end) const {
  if (const auto* zeros = std::get_if<ZeroRun>(&data_)) {
    const Range range(start, end);
    // For example, a run of 4 cloned over (0, 5) asks for 5 bytes and throws.
    KELVANE_ENSURE(range.len() <= zeros->len, "assertion failed: range.len() <= *len");
    return {kind_, ZeroRun{range.len()}};
  }
  if (const auto* bytes = std::get_if<SharedBytes>(&data_)) return {kind_, bytes->clone_range(start, end)};
  return {kind_, std::get<BufferView>(data_).clone_range(start, end)};
}

void ChainBufferItem::visit(sparse::ByteVisitor visit) const {
  if (const auto* zeros = std::get_if<ZeroRun>(&data_)) {
    // With L = ZERO_SLICE_LEN, a run of 2L + r bytes is handed out as L, L and r. Every piece
    // starts at the same static block.
    for (std::uint64_t left = zeros->len; left > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, ZERO_SLICE_LEN));
      visit(ZERO_SLICE.first(piece));
      left -= piece;
    }
    return;
  }
  if (const auto* bytes = std::get_if<SharedBytes>(&data_)) {
    // An empty Bytes item hands out no span at all.
    if (!bytes->empty()) visit(bytes->as_span());
    return;
  }
  std::get<BufferView>(data_).visit(visit);
}

std::string ChainBufferItem::debug_text() const {
  // Only UserData prints its view; the other kinds fall through to the kind name and length.
  switch (kind_) {
    case ChainBufferItemKind::UserData:
      return "UserData(" + std::get<BufferView>(data_).debug_text() + ")";
    case ChainBufferItemKind::StaticZeroData:
    case ChainBufferItemKind::Vec:
    case ChainBufferItemKind::Bytes:
      break;
  }
  return fmt::format("{}(len={})", kind_name(), len());
}

ChainBuffer ChainBuffer::with_buffer(BufferView view) {
  ChainBuffer chain;
  chain.covered_.add_and_get_differences(Range(0, view.len()));
  // Empty views are not stored, which keeps the rule that no item is empty.
  if (view.len() != 0) chain.items_.push_back({ChainBufferItem::user_data(std::move(view)), 0});
  return chain;
}

std::uint64_t ChainBuffer::len() const noexcept {
  if (items_.empty()) return 0;
  // Items are sorted and do not overlap, so the last item's end is the largest end.
  return items_.back().offset + items_.back().item.len();
}

// A cursor follows item ends, and every jump forward is a gap. For X(0, 10) and Y(20, 30) this
// gives [(10, 20)]. Nothing after `len` can be a gap.
std::vector<Range> ChainBuffer::gaps() const {
  std::vector<Range> gaps;
  std::uint64_t cursor = 0;
  for (const OffsetBuffer& piece : items_) {
    if (cursor < piece.offset) gaps.push_back(Range(cursor, piece.offset));
    cursor = piece.offset + piece.item.len();
  }
  return gaps;
}

bool ChainBuffer::has_gaps() const noexcept {
  std::uint64_t cursor = 0;
  for (const OffsetBuffer& piece : items_) {
    // With sorted, non-overlapping items a mismatch can only mean cursor < offset. A first item
    // that does not start at 0 counts as a leading gap.
    if (cursor != piece.offset) return true;
    cursor = piece.offset + piece.item.len();
  }
  return false;
}

void ChainBuffer::insert_at(std::size_t index, ChainBufferItem item, std::uint64_t offset) {
  // Shifts the later items; callers choose `index` so that offset order is kept.
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), OffsetBuffer{std::move(item), offset});
}

void ChainBuffer::append(std::uint64_t offset, BufferView view) {
  // Only a contiguous extension is allowed. `covered_` is not updated here.
  KELVANE_ENSURE(offset == len(), "assertion failed: offset == self.len() (offset {}, len {})", offset, len());
  if (view.len() == 0) return;
  items_.push_back({ChainBufferItem::user_data(std::move(view)), offset});
}

void ChainBuffer::apply_over_internal(std::uint64_t offset, ChainBufferItem item) {
  const std::uint64_t a = offset;
  // `e` is the absolute end of the new item.
  const std::uint64_t e = sparse::range_of(a, item.len()).end();
  covered_.add_and_get_differences(Range(a, e));
  // A zero-length item is recorded in `covered_` but never stored.
  if (a == e) return;

  std::uint64_t placed = a;  // start of the part of the new item not yet placed
  std::size_t i = 0;
  while (true) {
    // Ends ascend with offsets, so the first item ending after `placed` bisects.
    const auto found = std::partition_point(items_.begin() + static_cast<std::ptrdiff_t>(i), items_.end(),
                                            [&](const OffsetBuffer& b) { return b.offset + b.item.len() <= placed; });
    // No item ends after `placed`; the rest goes at the back.
    if (found == items_.end()) break;
    i = static_cast<std::size_t>(found - items_.begin());
    const std::uint64_t v = found->offset;
    const std::uint64_t w = v + found->item.len();

    if (v >= e) {
      // The rest of the new item lies in the gap before this one (touching
      // it at most): placed whole, the existing item untouched.
      insert_at(i, item.clone_range(placed - a, e - a), placed);
      return;
    }

    const std::uint64_t lo = std::max(v, placed);
    const std::uint64_t hi = std::min(e, w);
    // Copied by value because the `insert_at` calls below can move the vector's storage, so
    // `found` must not be used after them; `v` and `w` are saved for the same reason.
    const ChainBufferItem existing = found->item;
    // The existing item starts before `placed`, so its head (v, lo) is kept. Otherwise the new
    // item starts before the existing one, so its head fills the gap (placed, v).
    if (v < placed) {
      insert_at(i, existing.clone_range(0, lo - v), v);
      ++i;
    } else if (placed < v) {
      insert_at(i, item.clone_range(placed - a, v - a), placed);
      ++i;
    }
    // The overlap (lo, hi) now holds the new item's bytes, in the slot the existing item had.
    items_[i] = OffsetBuffer{item.clone_range(lo - a, hi - a), lo};
    std::size_t next = i + 1;
    // The existing item runs past the new end, so its tail (hi, w) is kept. For N at 3 with length
    // 2 over X(0, 10) this gives X(0, 3) N(3, 5) X(5, 10).
    if (e < w) {
      insert_at(i + 1, existing.clone_range(hi - v, w - v), hi);
      next = i + 2;
    }
    // The whole new item is placed; otherwise the search goes on from the item after the one just
    // handled.
    if (hi >= e) return;
    placed = hi;
    i = next;
  }
  items_.push_back({item.clone_range(placed - a, e - a), placed});
}

// Walks the items in order, with `next_uncovered` marking the first byte of the new item that
// existing data does not yet cover. Pieces of the new item go only into the gaps before items. For
// N(0, 30) under X(10, 20), N(0, 10) is inserted, the cursor jumps to 20, and N(20, 30) is
// appended.
void ChainBuffer::apply_under_internal(std::uint64_t offset, ChainBufferItem item) {
  const std::uint64_t a = offset;
  const std::uint64_t e = sparse::range_of(a, item.len()).end();
  covered_.add_and_get_differences(Range(a, e));

  std::uint64_t next_uncovered = a;
  for (std::size_t i = 0; i < items_.size() && next_uncovered < e; ++i) {
    const std::uint64_t v = items_[i].offset;
    const std::uint64_t w = v + items_[i].item.len();
    // This item starts at or after the new end, so the rest of the new item fits wholly in the gap
    // before it.
    if (v >= e) {
      insert_at(i, item.clone_range(next_uncovered - a, e - a), next_uncovered);
      return;
    }
    if (next_uncovered < v) {
      insert_at(i, item.clone_range(next_uncovered - a, v - a), next_uncovered);
      // Skips the piece just inserted so that `i` points at the existing item again.
      ++i;
    }
    // The max keeps items that end before `a` from moving the cursor back.
    next_uncovered = std::max(next_uncovered, w);
  }
  if (next_uncovered < e) items_.push_back({item.clone_range(next_uncovered - a, e - a), next_uncovered});
}

void ChainBuffer::apply_vec_over(std::uint64_t offset, std::vector<std::byte> bytes) {
  // The size is read before `bytes` is moved into the buffer, and does not depend on the order the
  // arguments are evaluated in.
  const std::uint64_t n = bytes.size();
  apply_over_internal(offset, ChainBufferItem::vec(BufferView::of(sparse::VecBuffer(std::move(bytes)), 0, n)));
}

void ChainBuffer::apply_vec_under(std::uint64_t offset, std::vector<std::byte> bytes) {
  const std::uint64_t n = bytes.size();
  apply_under_internal(offset, ChainBufferItem::vec(BufferView::of(sparse::VecBuffer(std::move(bytes)), 0, n)));
}

// For X(0, 10) and Y(20, 30) the message reads "chain buffer of 30 bytes has gaps of 10 bytes in
// all, at [Range(10, 20)]".
Result<void, ChainError> ChainBuffer::check_no_gaps() const {
  if (!has_gaps()) return {};
  const std::vector<Range> holes = gaps();
  std::uint64_t missing = 0;
  for (const Range& hole : holes) missing += hole.len();
  return fail(ChainError{fmt::format("chain buffer of {} bytes has gaps of {} bytes in all, at {}", len(), missing,
                                     range::debug_text(holes))});
}

Result<std::uint64_t, ChainError> ChainBuffer::visit_spans(sparse::ByteVisitor visit) const {
  if (auto ok = check_no_gaps(); !ok) return fail(std::move(ok.error()));
  // Items are in offset order and there are no gaps, so the spans laid end to end are exactly (0,
  // len).
  for (const OffsetBuffer& piece : items_) piece.item.visit(visit);
  return len();
}

Result<std::uint64_t, ChainError> ChainBuffer::write_into(std::vector<std::byte>& destination) const {
  // Checked before anything is appended, so a refused chain leaves `destination` as it was.
  if (auto ok = check_no_gaps(); !ok) return fail(std::move(ok.error()));
  const std::size_t before = destination.size();
  destination.reserve(before + static_cast<std::size_t>(len()));
  auto written = visit_spans(
      [&](std::span<const std::byte> bytes) { destination.insert(destination.end(), bytes.begin(), bytes.end()); });
  // Guards against items whose visit hands out a different number of bytes than their `len`
  // reports.
  KELVANE_ENSURE(destination.size() - before == len(), "chain buffer wrote {} bytes, expected {}",
                 destination.size() - before, len());
  return written;
}

void ChainBuffer::write_into_buffer(std::span<std::byte> destination) const {
  KELVANE_ENSURE(destination.size() >= len(), "assertion failed: destination.len() >= self.len() as usize");
  for (const OffsetBuffer& piece : items_) {
    // Each item starts writing at its own offset and the spans fill forward from there, so bytes
    // in gaps are never written.
    std::byte* out = destination.data() + piece.offset;
    piece.item.visit([&](std::span<const std::byte> bytes) {
      std::memcpy(out, bytes.data(), bytes.size());
      out += bytes.size();
    });
  }
}

std::vector<std::byte> ChainBuffer::to_vector() const {
  // Zero-filled first, so gaps read as zeros after `write_into_buffer`.
  std::vector<std::byte> bytes(static_cast<std::size_t>(len()), std::byte{0});
  write_into_buffer(bytes);
  return bytes;
}

std::string ChainBuffer::debug_text() const {
  std::string out = "ChainBuffer {";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i != 0) out += ", ";
    const OffsetBuffer& piece = items_[i];
    out += fmt::format("{}({}, offset={}, {})", piece.item.kind_name(), i, piece.offset, piece.item.debug_text());
  }
  out += "}";
  return out;
}

}  // namespace kelvane_common::bytes::chain
