// Writes and truncations of one file racing server answers that were asked
// before them: the answers (reads, attribute loads) are held back by the
// server across later changes, syncs, cache invalidations and grants, and
// let go afterwards. No answer may undo a change: after every sync the
// server's copy of the file is a plain model of the changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;
using service::testing::Fault;
using service::testing::FaultRule;
using testing::RequestCase;

constexpr std::uint64_t PAGE = cache::file::CACHE_PAGE_SIZE;

// "" when equal, else where the first byte differs.
std::string difference(const std::vector<std::byte>& actual, const std::vector<std::byte>& model) {
  const auto [a, m] = std::mismatch(actual.begin(), actual.end(), model.begin(), model.end());
  if (a == actual.end() && m == model.end()) return "";
  const auto at = a - actual.begin();
  const auto value = [](auto it, auto end) { return it == end ? std::string("none") : std::to_string(int(*it)); };
  std::size_t last = at;
  for (std::size_t i = at; i < std::min(actual.size(), model.size()); ++i) if (actual[i] != model[i]) last = i;
  return "bytes " + std::to_string(at) + " to " + std::to_string(last) + " differ; byte " + std::to_string(at) + " is " + value(a, actual.end()) + ", the model's " + value(m, model.end()) +
         " (sizes " + std::to_string(actual.size()) + " and " + std::to_string(model.size()) + ")";
}

using ReadFuture = std::future<kelvane_common::Result<kelvane_common::bytes::chain::ChainBuffer, err::FileError>>;
using LoadFuture = std::future<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>>;

class WriteDataConcurrency : public testing::FileSystemFixture {
 protected:
  WriteDataConcurrency() { delegate_root(); }

  bool write(InodeIdV1 file, std::uint64_t offset, const std::vector<std::byte>& bytes) {
    return run(file_system().write(file, FileOffset(offset), bytes, std::nullopt)).has_value();
  }
  bool truncate(InodeIdV1 file, std::uint64_t size) {
    return run(file_system().setattr(file, std::nullopt, std::nullopt, std::nullopt, size, std::nullopt,
                                     std::nullopt, std::nullopt, kelvane_common::types::UnixUserV1{0, 0}))
        .has_value();
  }
  ReadFuture start_read(InodeIdV1 file, std::uint64_t offset, std::uint64_t length) {
    return start(file_system().read(file, FileOffset(offset), length, cache::file::PopulationSource::UserRequest,
                                    std::nullopt));
  }
  std::vector<std::byte> server_bytes(InodeIdV1 file) {
    const std::string bytes = model().inode(file.value())->bytes;
    return {reinterpret_cast<const std::byte*>(bytes.data()),
            reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()};
  }
  std::uint64_t server_size(InodeIdV1 file) { return model().inode(file.value())->attributes.size(); }

  // Starts `request` with the server's answer to its next `operation`
  // held back; false when it needed no server answer (and ended).
  template <typename Future>
  bool start_held(RequestCase operation, const std::function<Future()>& request, std::deque<Future>& held) {
    const std::size_t before = server().held();
    server().add_fault(FaultRule::on(operation, Fault::of(Fault::Kind::Hold)));
    Future future = request();
    const bool holding = service::testing::eventually([&] {
      return server().held() > before || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    EXPECT_TRUE(holding);
    if (server().held() > before) {
      held.push_back(std::move(future));
      return true;
    }
    server().clear_faults();
    (void)future.get();
    return false;
  }
};

// Two interleavings seen in the concurrent stress run, forced: an answer
// asked before a commit of the file and installed after that commit's
// entries left the cache.
TEST_F(WriteDataConcurrency, AnAnswerAskedBeforeACommitIsNotInstalledAfterIt) {
  const auto bytes = [](std::size_t length, char value) { return std::vector<std::byte>(length, std::byte(value)); };

  // Old bytes read before a truncation and a write past the end (whose gap
  // reads as zeros) were committed: a later write into their page sent them
  // again with the page.
  {
    const InodeIdV1 file(model().make_file(1, "stale_bytes"));
    ASSERT_TRUE(write(file, PAGE + 1, bytes(3800, 'X')));
    sync();
    (void)cache().invalidate();
    std::deque<ReadFuture> reads;
    ASSERT_TRUE(start_held<ReadFuture>(RequestCase::kReadInode, [&] { return start_read(file, 0, 2 * PAGE); }, reads));
    ASSERT_TRUE(truncate(file, 12346));
    ASSERT_TRUE(write(file, 3 * PAGE, bytes(1, 'T')));
    sync();
    (void)cache().invalidate();
    ASSERT_EQ(server().release_held(), 1u);
    ASSERT_TRUE(finish_over_short_waits(reads.front()));
    ASSERT_TRUE(write(file, PAGE + 10993, bytes(1, 'W')));
    sync();
    const auto server = server_bytes(file);
    ASSERT_EQ(server.size(), 3 * PAGE + 1);
    EXPECT_EQ(std::count(server.begin(), server.end(), std::byte('X')), 0) << "the truncated bytes came back";
  }

  // A size loaded before a write past the end was committed: the next write
  // inside the file took it as the file's size and cut the file there.
  {
    const InodeIdV1 file(model().make_file(1, "stale_size"));
    ASSERT_TRUE(write(file, 0, bytes(3 * PAGE, 'A')));
    sync();
    (void)cache().invalidate();
    std::deque<LoadFuture> loads;
    ASSERT_TRUE(start_held<LoadFuture>(
        RequestCase::kGetAttributes, [&] { return start(file_system().get_or_load_attributes(file, std::nullopt)); },
        loads));
    ASSERT_TRUE(write(file, 3 * PAGE, bytes(3240, 'B')));
    sync();
    (void)cache().invalidate();
    ASSERT_EQ(server().release_held(), 1u);
    ASSERT_TRUE(finish_over_short_waits(loads.front()));
    ASSERT_TRUE(write(file, 0, bytes(1, 'C')));
    sync();
    EXPECT_EQ(server_size(file), 3 * PAGE + 3240);
  }
}

// The class, seeded: changes one at a time (so the model is exact), with
// reads and attribute loads whose answers the server holds back across
// later changes, syncs, invalidations and grants, let go at steps the seed
// picks. After every sync the server holds the model; a read made with no
// answer held back reads the model.
TEST_F(WriteDataConcurrency, HeldBackAnswersNeverUndoAChange) {
  constexpr int SEEDS = 24;
  constexpr int STEPS = 60;
  constexpr std::size_t MAX_HELD = 3;
  constexpr std::uint64_t SPAN = 4 * PAGE;
  for (int seed = 1; seed <= SEEDS; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(static_cast<std::uint64_t>(seed));
    const auto below = [&](std::uint64_t n) { return random() % n; };
    // Offsets and sizes near page edges half of the time.
    const auto position = [&]() -> std::uint64_t {
      if (below(2) == 0) return below(SPAN);
      const std::uint64_t near = below(SPAN / PAGE + 1) * PAGE + below(3);  // an edge, minus one to plus one
      return near == 0 ? 0 : std::min(SPAN, near - 1);
    };
    const InodeIdV1 file(model().make_file(1, "f" + std::to_string(seed)));
    std::vector<std::byte> expected;
    std::deque<ReadFuture> held_reads;
    std::deque<LoadFuture> held_loads;
    // Held answers in the order the server keeps them: true for a read.
    std::deque<bool> held_kinds;
    std::string steps;

    const auto release_oldest = [&] {
      ASSERT_EQ(server().release_held(1), 1u);
      if (held_kinds.front()) {
        ASSERT_TRUE(finish_over_short_waits(held_reads.front())) << steps;
        held_reads.pop_front();
      } else {
        ASSERT_TRUE(finish_over_short_waits(held_loads.front())) << steps;
        held_loads.pop_front();
      }
      held_kinds.pop_front();
    };

    for (int step = 0; step < STEPS; ++step) {
      const std::uint64_t kind = below(100);
      if (kind < 34) {
        const std::uint64_t offset = position();
        const std::uint64_t length = 1 + (below(4) == 0 ? below(PAGE + PAGE / 2) : below(PAGE / 8));
        std::vector<std::byte> bytes(length);
        for (std::uint64_t i = 0; i < length; ++i) bytes[i] = std::byte(1 + (step * 7 + i) % 251);
        steps += " write(" + std::to_string(offset) + ",+" + std::to_string(length) + ")";
        ASSERT_TRUE(write(file, offset, bytes)) << steps;
        if (expected.size() < offset + length) expected.resize(offset + length);
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
      } else if (kind < 44) {
        const std::uint64_t size = position();
        steps += " truncate(" + std::to_string(size) + ")";
        ASSERT_TRUE(truncate(file, size)) << steps;
        expected.resize(size);
      } else if (kind < 56) {
        steps += " sync";
        sync();
        ASSERT_EQ(server_size(file), expected.size()) << steps;
        ASSERT_EQ(difference(server_bytes(file), expected), "") << "on the server after" << steps;
      } else if (kind < 66) {
        steps += " invalidate";
        (void)cache().invalidate();
      } else if (kind < 68) {
        steps += " grant";
        cache().note_delegation_granted(InodeIdV1::ROOT);
      } else if (kind < 70) {
        steps += " grant-of-file";
        cache().note_delegation_granted(file);
      } else if (kind < 80 && held_kinds.size() < MAX_HELD) {
        const std::uint64_t offset = position();
        steps += " held-read(" + std::to_string(offset) + ")";
        if (start_held<ReadFuture>(
                RequestCase::kReadInode, [&] { return start_read(file, offset, 1 + below(2 * PAGE)); }, held_reads)) {
          held_kinds.push_back(true);
        }
      } else if (kind < 87 && held_kinds.size() < MAX_HELD) {
        steps += " held-load";
        if (start_held<LoadFuture>(
                RequestCase::kGetAttributes,
                [&] { return start(file_system().get_or_load_attributes(file, std::nullopt)); }, held_loads)) {
          held_kinds.push_back(false);
        }
      } else if (!held_kinds.empty()) {
        steps += " release";
        release_oldest();
      } else {
        steps += " read";
        // The whole file, and no further: a file whose size the cache does
        // not record is read to the length asked.
        auto read = run(file_system().read(file, FileOffset(0), expected.size(),
                                           cache::file::PopulationSource::UserRequest, std::nullopt));
        ASSERT_TRUE(read) << steps;
        EXPECT_EQ(difference(read->to_vector(), expected), "") << "in a read after" << steps;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    while (!held_kinds.empty()) {
      release_oldest();
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Every page written once more with its own first byte: each goes out
    // whole with what the released answers left in it.
    for (std::uint64_t page = 0; page < expected.size(); page += PAGE) {
      ASSERT_TRUE(write(file, page, {expected[page]})) << steps;
    }
    sync();
    ASSERT_EQ(server_size(file), expected.size()) << steps;
    ASSERT_EQ(difference(server_bytes(file), expected), "") << "on the server after" << steps;
  }
}

}  // namespace
}  // namespace tamsel_client::operations
