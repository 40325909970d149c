// ChainBuffer: the bytes of one file extent as an ordered list of pieces,
// each placed at an offset, without copying the data.
//
// Pieces are views on cached pages or their snapshots (`UserData`), runs of
// zeros (`StaticZeroData`, no memory of their own), views on shared byte
// vectors (`Vec`) and shared byte strings (`Bytes`). Newer data is laid over
// older data (`apply_over_internal`) and server data fills only the gaps
// (`apply_under_internal`).
//
// Invariants: items are in ascending offset and do not overlap; no item is
// empty; there may be gaps between items (and before the first). `len` is
// the end of the last item.
//
// Writing out: `visit_spans` hands the chain's bytes out as contiguous spans
// in order, without copying (zero runs as pieces of at most 1 MiB of the
// static zero block), for an encoder that appends them to its write buffer
// or checksums them. It, and `write_into`, refuse a chain with gaps with a
// `ChainError`: a stream writer that announced `len` bytes must never send
// fewer. `write_into_buffer` and `to_vector` place items at their offsets
// and so handle gaps.
//
// Thread safety: a chain is an owned value used by one task at a time; the
// buffers its views share may be read concurrently (copy-on-write buffers
// take their shared lock while their bytes are visited).
#pragma once

#include "common/bytes/range.h"
#include "common/bytes/shared_bytes.h"
#include "common/bytes/sparse.h"
#include "common/bytes/view.h"
#include "common/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvane_common::bytes::chain {

using range::Range;
using range::RangeSet;
using view::BufferView;

enum class ChainBufferItemKind : std::uint8_t { UserData = 0, StaticZeroData = 1, Vec = 2, Bytes = 3 };

class ChainBufferItem {
 public:
  [[nodiscard]] static ChainBufferItem user_data(BufferView view);
  [[nodiscard]] static ChainBufferItem static_zero_data(std::uint64_t len);
  [[nodiscard]] static ChainBufferItem vec(BufferView view);
  [[nodiscard]] static ChainBufferItem bytes(SharedBytes bytes);

  [[nodiscard]] ChainBufferItemKind kind() const noexcept { return kind_; }
  // "UserData", "StaticZeroData", "Vec" or "Bytes"
  [[nodiscard]] std::string_view kind_name() const noexcept;
  [[nodiscard]] std::uint64_t len() const noexcept;
  // The view of a UserData or Vec item, else null.
  [[nodiscard]] const BufferView* view() const noexcept { return std::get_if<BufferView>(&data_); }

  // The same kind over the relative (start, end), sharing the bytes. A zero
  // run cloned past its length is "assertion failed: range.len() <= *len".
  [[nodiscard]] ChainBufferItem clone_range(std::uint64_t start, std::uint64_t end) const;
  // Hands the item's bytes to `visit` in order; zero runs come as pieces of
  // at most ZERO_SLICE_LEN bytes of ZERO_SLICE.
  void visit(sparse::ByteVisitor visit) const;

  // "UserData(<view>)", "StaticZeroData(len=N)", "Vec(len=N)", "Bytes(len=N)"
  [[nodiscard]] std::string debug_text() const;

 private:
  struct ZeroRun {
    std::uint64_t len;
  };
  ChainBufferItem(ChainBufferItemKind kind, std::variant<BufferView, ZeroRun, SharedBytes> data)
      : kind_(kind), data_(std::move(data)) {}

  ChainBufferItemKind kind_;
  std::variant<BufferView, ZeroRun, SharedBytes> data_;
};

struct OffsetBuffer {
  ChainBufferItem item;
  std::uint64_t offset;

  // (offset, offset + item length)
  [[nodiscard]] Range get_absolute_range() const { return Range(offset, offset + item.len()); }
};

// Why a chain could not be written out as one stream of `len` bytes.
struct ChainError {
  std::string message;
  [[nodiscard]] std::string debug_text() const { return "ChainError(" + message + ")"; }
};

class ChainBuffer {
 public:
  ChainBuffer() = default;

  // The single UserData item `view` at offset 0.
  [[nodiscard]] static ChainBuffer with_buffer(BufferView view);

  // End of the last item; 0 for an empty chain.
  [[nodiscard]] std::uint64_t len() const noexcept;
  [[nodiscard]] std::span<const OffsetBuffer> items() const noexcept { return items_; }
  // Ranges that operations have placed data on (append does not record).
  [[nodiscard]] const RangeSet& covered() const noexcept { return covered_; }
  // The parts of (0, len) that no item covers, in ascending order.
  [[nodiscard]] std::vector<Range> gaps() const;
  [[nodiscard]] bool has_gaps() const noexcept;

  // Pushes `view` as a UserData item at `offset`, which must equal `len`.
  void append(std::uint64_t offset, BufferView view);

  // Lays `item` over the chain at `offset`: its bytes replace what is there.
  void apply_over_internal(std::uint64_t offset, ChainBufferItem item);
  // Lays `item` under the chain at `offset`: only its parts that fall into
  // gaps become items; existing bytes win.
  void apply_under_internal(std::uint64_t offset, ChainBufferItem item);
  void apply_vec_over(std::uint64_t offset, std::vector<std::byte> bytes);
  void apply_vec_under(std::uint64_t offset, std::vector<std::byte> bytes);

  // Hands every byte of (0, len) to `visit` as contiguous spans in order,
  // and returns `len`. A chain with gaps is refused before anything is
  // visited.
  [[nodiscard]] Result<std::uint64_t, ChainError> visit_spans(sparse::ByteVisitor visit) const;
  // Appends exactly `len` bytes to `destination` and returns `len`; a chain
  // with gaps is refused and `destination` left unchanged.
  [[nodiscard]] Result<std::uint64_t, ChainError> write_into(std::vector<std::byte>& destination) const;
  // Copies each item to its offset in `destination`, which must hold at
  // least `len` bytes ("assertion failed: destination.len() >= self.len() as usize");
  // gap bytes of `destination` are left as they are.
  void write_into_buffer(std::span<std::byte> destination) const;
  // `len` bytes; gaps read as zeros.
  [[nodiscard]] std::vector<std::byte> to_vector() const;

  // "ChainBuffer {UserData(0, offset=0, UserData(...)), StaticZeroData(1, offset=10, StaticZeroData(len=5))}"
  [[nodiscard]] std::string debug_text() const;

 private:
  [[nodiscard]] Result<void, ChainError> check_no_gaps() const;
  void insert_at(std::size_t index, ChainBufferItem item, std::uint64_t offset);

  std::vector<OffsetBuffer> items_;
  RangeSet covered_;
};

}  // namespace kelvane_common::bytes::chain
