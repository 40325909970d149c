/*
 * Exercises CowBuffer and its snapshots. Single-threaded tests trace the shared state's debug_text
 * through writes, snapshot copies, moves and endings. A threaded test checks that snapshots stay
 * frozen and untorn while one thread keeps writing. Every test reads bytes through write_into, via
 * `read` or a local lambda, so snapshots and the owner are checked through the same SparseBuffer
 * interface.
 */
#include "common/bytes/cow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <latch>
#include <thread>

namespace kelvane_common::bytes::cow {
namespace {

using Ranges = std::vector<Range>;

// Copies the characters of `text` byte for byte; an empty view gives an empty vector.
std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// Sizes the string to range.len() first, so write_into has exactly that many bytes to fill and the
// result is as long as the range.
std::string read(const sparse::SparseBuffer& buffer, Range range) {
  std::string out(range.len(), '\0');
  buffer.write_into(range, std::as_writable_bytes(std::span<char>(out)));
  return out;
}

TEST(CowBuffer, WritesWithoutSnapshotsGoToBase) {
  CowBuffer buffer(32768);
  buffer.write_over(0, bytes_of("hello"));
  EXPECT_EQ(read(buffer, {0, 5}), "hello");
  EXPECT_EQ(buffer.debug_text(),
            "CowBuffer(generation=0, snapshot_readers=0, base_filled_ranges=[Range(0, 5)], "
            "speculative_filled_ranges=None)");
}

TEST(CowBuffer, SnapshotNeverSeesLaterWrites) {
  CowBuffer buffer(32768);
  buffer.write_over(0, bytes_of("aaaa"));
  {
    const SnapshottedCowBuffer snapshot = buffer.snapshot();
    EXPECT_EQ(snapshot.generation(), 0u);
    // The snapshot shares base, so this first write makes the speculative copy and lands there,
    // leaving the snapshot's 0..4 untouched.
    buffer.write_over(2, bytes_of("bbbb"));
    // write_under leaves the filled bytes 0..6 as they are and fills only 6..10, which is why the
    // owner reads aabbbbcccc.
    buffer.write_under(0, bytes_of("cccccccccc"));
    EXPECT_EQ(read(snapshot, {0, 4}), "aaaa");
    EXPECT_EQ(snapshot.get_filled_ranges(), Ranges({{0, 4}}));
    // len follows the filled bytes, 4 here and 10 for the owner, not the 32768 capacity.
    EXPECT_EQ(snapshot.len(), 4u);
    EXPECT_FALSE(snapshot.is_range_full(0, 5));
    EXPECT_EQ(read(buffer, {0, 10}), "aabbbbcccc");
    EXPECT_EQ(buffer.len(), 10u);
    // The snapshot's debug_text shows the shared state: base is the frozen 0..4 and speculative is
    // the owner's 0..10.
    EXPECT_EQ(snapshot.debug_text(),
              "SnapshottedCowBuffer(generation=0, snapshot_readers=1, base_filled_ranges=[Range(0, 4)], "
              "speculative_filled_ranges=Some([Range(0, 10)]))");
  }
  // The last snapshot gone, the owner's copy is the base again.
  EXPECT_EQ(buffer.debug_text(),
            "CowBuffer(generation=0, snapshot_readers=0, base_filled_ranges=[Range(0, 10)], "
            "speculative_filled_ranges=None)");
  EXPECT_EQ(read(buffer, {0, 10}), "aabbbbcccc");
}

TEST(CowBuffer, CopiedSnapshotDelaysPromotionUntilBothEnd) {
  CowBuffer buffer(64);
  buffer.write_over(0, bytes_of("old"));
  auto first = std::make_unique<SnapshottedCowBuffer>(buffer.snapshot());
  // Copying registers a second reader of the same frozen version, so ending `first` alone keeps
  // the speculative copy alive.
  auto copy = std::make_unique<SnapshottedCowBuffer>(*first);
  buffer.write_over(0, bytes_of("new"));
  first.reset();
  EXPECT_EQ(read(*copy, {0, 3}), "old");
  EXPECT_NE(buffer.debug_text().find("snapshot_readers=1"), std::string::npos);
  EXPECT_NE(buffer.debug_text().find("speculative_filled_ranges=Some"), std::string::npos);
  copy.reset();
  EXPECT_NE(buffer.debug_text().find("snapshot_readers=0"), std::string::npos);
  EXPECT_NE(buffer.debug_text().find("speculative_filled_ranges=None"), std::string::npos);
  EXPECT_EQ(read(buffer, {0, 3}), "new");
}

// Each snapshot is frozen at its own creation, even while an older one is
// still live: a second flush must not send the bytes of the first.
TEST(CowBuffer, EachSnapshotIsFrozenAtItsOwnCreation) {
  CowBuffer buffer(64);
  buffer.write_over(0, bytes_of("v1"));
  std::optional<SnapshottedCowBuffer> first = buffer.snapshot();
  buffer.write_over(0, bytes_of("v2"));
  // Taken while speculative exists, this freezes v2 as the new base, and `first` now holds v1
  // alone.
  std::optional<SnapshottedCowBuffer> second = buffer.snapshot();
  buffer.write_over(0, bytes_of("v3"));
  EXPECT_EQ(read(*first, {0, 2}), "v1");
  EXPECT_EQ(read(*second, {0, 2}), "v2");
  EXPECT_EQ(read(buffer, {0, 2}), "v3");

  first.reset();
  // `second` still shares base, so v4 goes to a fresh speculative copy.
  buffer.write_over(0, bytes_of("v4"));
  EXPECT_EQ(read(*second, {0, 2}), "v2");
  // Freezes v4 as the new base while `second` keeps v2.
  std::optional<SnapshottedCowBuffer> third = buffer.snapshot();
  second.reset();  // ending an older snapshot must not disturb the newer one
  buffer.write_over(0, bytes_of("v5"));
  EXPECT_EQ(read(*third, {0, 2}), "v4");
  third.reset();
  EXPECT_EQ(read(buffer, {0, 2}), "v5");
  EXPECT_EQ(buffer.debug_text(),
            "CowBuffer(generation=0, snapshot_readers=0, base_filled_ranges=[Range(0, 2)], "
            "speculative_filled_ranges=None)");
}

TEST(CowBuffer, HandleCopiesShareStateAndAssignmentEndsSnapshots) {
  CowBuffer buffer(16);
  CowBuffer other = buffer;
  other.write_over(0, bytes_of("x"));
  EXPECT_TRUE(buffer.shares_state_with(other));
  EXPECT_EQ(read(buffer, {0, 1}), "x");

  SnapshottedCowBuffer a = buffer.snapshot();
  SnapshottedCowBuffer b = buffer.snapshot();
  a = b;             // ends a's own snapshot, registers a copy of b
  a = std::move(b);  // ends the copy; b is empty now
  // Only the reader now held by `a` remains: a's own snapshot ended at the copy assignment and the
  // copy ended at the move.
  EXPECT_NE(buffer.debug_text().find("snapshot_readers=1"), std::string::npos);
}

// A writer keeps rewriting the whole page with one counter value while
// readers take, hold and re-read snapshots: every snapshot reads one
// untorn value that never changes and never goes backwards.
TEST(CowBufferConcurrency, SnapshotsStayFrozenUnderAConcurrentWriter) {
  // Eight words make 64 bytes, and each write replaces all of them in one write_over call.
  constexpr std::size_t kWords = 8;
  constexpr std::uint64_t kWrites = 5000;
  CowBuffer buffer(kWords * sizeof(std::uint64_t));
  auto write_value = [&](std::uint64_t value) {
    std::uint64_t words[kWords];
    std::fill(std::begin(words), std::end(words), value);
    buffer.write_over(0, std::as_bytes(std::span(words)));
  };
  auto read_value = [](const sparse::SparseBuffer& b) -> std::optional<std::uint64_t> {
    std::uint64_t words[kWords];
    b.write_into(Range(0, sizeof(words)), std::as_writable_bytes(std::span(words)));
    for (std::uint64_t w : words) {
      // Mixed words mean the read saw parts of two writes; nullopt reports the tear.
      if (w != words[0]) return std::nullopt;
    }
    return words[0];
  };
  write_value(0);

  std::atomic<bool> done{false};
  // The writer waits until all three readers are running, so snapshots are taken while writes
  // happen.
  std::latch started(3);
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::deque<std::pair<SnapshottedCowBuffer, std::uint64_t>> held;
      std::uint64_t last = 0;
      started.count_down();
      while (!done.load(std::memory_order_acquire)) {
        SnapshottedCowBuffer snapshot = buffer.snapshot();
        const auto value = read_value(snapshot);
        // A torn value, or one below the last value seen, counts as a failure; value_or keeps
        // `last` after a tear so one bad read does not reset the check.
        if (!value || *value < last) ++failures;
        last = value.value_or(last);
        held.emplace_back(std::move(snapshot), last);
        // Keeps three older snapshots alive while new ones are taken and rechecks the oldest
        // before dropping it; a mismatch means a frozen version changed.
        if (held.size() > 3) {
          if (read_value(held.front().first) != held.front().second) ++failures;
          held.pop_front();
        }
        const auto owner_view = read_value(buffer);
        // The owner reads its latest write, so its view may never trail a snapshot taken earlier.
        if (!owner_view || *owner_view < last) ++failures;
      }
      for (auto& [snapshot, value] : held) {
        if (read_value(snapshot) != value) ++failures;
      }
    });
  }
  started.wait();
  for (std::uint64_t v = 1; v <= kWrites; ++v) write_value(v);
  // The release store pairs with the readers' acquire load, so they stop only after the writer has
  // finished all its writes.
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  // Every snapshot was destroyed when the readers joined, so the owner reads 5000 and the
  // speculative copy has been promoted to base.
  EXPECT_EQ(read_value(buffer), kWrites);
  EXPECT_NE(buffer.debug_text().find("snapshot_readers=0"), std::string::npos);
  EXPECT_NE(buffer.debug_text().find("speculative_filled_ranges=None"), std::string::npos);
}

}  // namespace
}  // namespace kelvane_common::bytes::cow
