// Copy-on-write buffers: a sparse buffer that its owner (a cached file page)
// keeps changing while flushes read frozen snapshots of it.
//
// A `CowBuffer` is a shared handle: copies share one state. The state holds
// `base`, the version the newest live snapshots share (or simply the owner's
// buffer while there are none), and `speculative`, the owner's private copy,
// made at the first write while `base` is shared with snapshots.
//
// Invariants:
//   - every snapshot reads the version that was current when it was taken,
//     and that version never changes while any snapshot holds it: a write
//     goes in place only while no snapshot shares the buffer it writes, and
//     otherwise to a copy;
//   - `speculative` exists only while snapshots share `base`; when the last
//     of them ends, it replaces `base`;
//   - a snapshot taken while `speculative` exists freezes it: it becomes the
//     new `base`, and the older snapshots keep the older version alone;
//   - the owner always reads its latest writes; the generation stays as
//     created (0) and snapshots carry the generation they were taken at.
//
// Cost: at most one full copy of the buffer per snapshot period, and only
// when a write actually happens while snapshots are live.
//
// Thread safety: handles and snapshots may be used from any thread. The
// owner's reads take the state's shared lock; writes, taking, copying and
// ending snapshots take its exclusive lock. A snapshot reads its frozen
// version without locking, so bytes it hands out stay valid while it lives.
#pragma once

#include "common/bytes/sparse.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kelvane_common::bytes::cow {

using sparse::OwnedSparseBuffer;
using sparse::Range;

struct CowBufferState {
  // Shared with the live snapshots counted in `base_readers`; written in
  // place only while that count is 0.
  std::shared_ptr<OwnedSparseBuffer> base;
  // The owner's copy while `base_readers` > 0 and a write has happened.
  std::shared_ptr<OwnedSparseBuffer> speculative;
  std::uint64_t generation = 0;
  // All live snapshots of this buffer.
  std::uint64_t snapshot_readers = 0;
  // Live snapshots that share `base` (the rest hold older versions).
  std::uint64_t base_readers = 0;

  // The buffer the owner writes: `base` while no snapshot shares it, else
  // the speculative copy, made from `base` on first use.
  OwnedSparseBuffer& get_writeable_speculative();
  // The buffer the owner reads.
  [[nodiscard]] const OwnedSparseBuffer& current() const { return speculative ? *speculative : *base; }
};

class SnapshottedCowBuffer;

class CowBuffer final : public sparse::SparseBuffer, public sparse::SparseBufferMut {
 public:
  // A new empty buffer of `capacity` bytes, generation 0, no snapshots.
  explicit CowBuffer(std::uint64_t capacity);
  explicit CowBuffer(OwnedSparseBuffer base);

  // Freezes the current contents: later writes are never seen by the
  // snapshot.
  [[nodiscard]] SnapshottedCowBuffer snapshot() const;

  [[nodiscard]] std::uint64_t len() const override;
  [[nodiscard]] bool is_range_full(std::uint64_t start, std::uint64_t length) const override;
  [[nodiscard]] std::vector<Range> get_filled_ranges() const override;
  // Holds the shared lock while `visit` runs.
  void visit_range(const Range& range, sparse::ByteVisitor visit) const override;
  // "CowBuffer(generation=0, snapshot_readers=1, base_filled_ranges=[...],
  // speculative_filled_ranges=Some([...]))"
  [[nodiscard]] std::string debug_text() const override;

  void write_over(std::uint64_t offset, std::span<const std::byte> data) override;
  void write_under(std::uint64_t offset, std::span<const std::byte> data) override;

  // Whether two handles share one state.
  [[nodiscard]] bool shares_state_with(const CowBuffer& other) const noexcept { return shared_ == other.shared_; }

  struct Shared {
    mutable std::shared_mutex lock;
    CowBufferState state;  // guarded by `lock`
  };

 private:
  std::shared_ptr<Shared> shared_;
};

// A read-only snapshot of a CowBuffer. Copying registers another reader of
// the same frozen version; the snapshot ends when it is destroyed.
class SnapshottedCowBuffer final : public sparse::SparseBuffer {
 public:
  SnapshottedCowBuffer(const SnapshottedCowBuffer& other);
  SnapshottedCowBuffer(SnapshottedCowBuffer&& other) noexcept = default;
  SnapshottedCowBuffer& operator=(const SnapshottedCowBuffer& other);
  SnapshottedCowBuffer& operator=(SnapshottedCowBuffer&& other) noexcept;
  ~SnapshottedCowBuffer() override;

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }

  [[nodiscard]] std::uint64_t len() const override;
  [[nodiscard]] bool is_range_full(std::uint64_t start, std::uint64_t length) const override;
  [[nodiscard]] std::vector<Range> get_filled_ranges() const override;
  // Lock-free; the bytes stay valid and unchanged while this snapshot lives.
  void visit_range(const Range& range, sparse::ByteVisitor visit) const override;
  // As CowBuffer's, named "SnapshottedCowBuffer"; it shows the shared
  // state's current values, not the frozen version.
  [[nodiscard]] std::string debug_text() const override;

 private:
  friend class CowBuffer;
  SnapshottedCowBuffer(std::shared_ptr<CowBuffer::Shared> shared, std::shared_ptr<const OwnedSparseBuffer> frozen,
                       std::uint64_t generation) noexcept;

  [[nodiscard]] const OwnedSparseBuffer& frozen() const;
  // Registers this value as one more reader of `frozen_`.
  void register_reader();
  // Ends this reader; leaves the value empty.
  void release() noexcept;

  std::shared_ptr<CowBuffer::Shared> shared_;
  std::shared_ptr<const OwnedSparseBuffer> frozen_;
  std::uint64_t generation_ = 0;
};

}  // namespace kelvane_common::bytes::cow
