/*
 * Tests FileSystemStatus with a fake clock and a captured log. Each flag keeps its first reason
 * and time, and only the first failure sends a notice. A later failure drops its done sender. A
 * failure with no receiver still counts. Copies share state and keep the channel open. Concurrent
 * markings give exactly one winner per flag.
 */
#include "client/filesystem_status/filesystem_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "common/async/error.h"
#include "common/log/log.h"

namespace tamsel_client::filesystem_status {
namespace {

using kelvane_common::async::Errc;
using kelvane_common::async::make_oneshot;
using kelvane_common::log::Capture;
using kelvane_common::log::Level;

// Counts records whose level and exact message match and whose target is this module's, so records
// of other targets never count.
std::size_t count(const Capture& capture, Level level, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) {
    if (r.level == level && r.message == message && r.target == "tamsel_client::filesystem_status") ++n;
  }
  return n;
}

class FileSystemStatusTest : public ::testing::Test {
 protected:
  // Lets the test advance the time that system_now() reports, so a first and a later marking get
  // different times.
  kelvane_common::time::ScopedFakeClock clock_;
  Capture capture_;
};

TEST_F(FileSystemStatusTest, ReadOnlyKeepsTheFirstReasonAndTime) {
  auto [status, receiver] = FileSystemStatus::create();
  const auto first_time = kelvane_common::time::system_now();
  status.mark_read_only("A");
  // The five-second step gives reason B a later time; the check against first_time shows the
  // second marking did not overwrite it.
  clock_->advance(std::chrono::seconds(5));
  // The copy shares the flags, so its marking is a later one, not a first.
  FileSystemStatus copy = status;
  copy.mark_read_only("B");

  EXPECT_TRUE(status.is_read_only());
  EXPECT_EQ(status.read_only_reason(), (Marking{"A", first_time}));
  EXPECT_EQ(count(capture_, Level::Warn, "Marking filesystem READ-ONLY: A"), 1u);
  EXPECT_EQ(count(capture_, Level::Debug, "Filesystem already read-only, additional reason: B"), 1u);
  // Exactly two records: a read-only marking writes nothing beyond its one line.
  EXPECT_EQ(capture_.records().size(), 2u);
  // Read-only is not failed, and sends no notice.
  EXPECT_FALSE(status.is_failed());
  EXPECT_EQ(status.failure(), std::nullopt);
  // An open channel with nothing in it reports Errc::empty, so read-only sent no notice.
  EXPECT_EQ(receiver.try_receive().error(), make_error_code(Errc::empty));
}

TEST_F(FileSystemStatusTest, FailingTwiceReturnsTrueThenFalse) {
  auto [status, receiver] = FileSystemStatus::create();
  auto [done1, done1_rx] = make_oneshot<std::monostate>();
  auto [done2, done2_rx] = make_oneshot<std::monostate>();
  const auto first_time = kelvane_common::time::system_now();

  // A given backtrace is used as is, newline included, in both the log line and the notice.
  EXPECT_TRUE(status.mark_failed_inner("first", std::string("given\ntrace"), std::move(done1)));
  clock_->advance(std::chrono::seconds(1));
  // The repeat returns false and leaves the stored reason and time as they were.
  EXPECT_FALSE(status.mark_failed_inner("second", std::nullopt, std::move(done2)));

  EXPECT_TRUE(status.is_failed());
  EXPECT_FALSE(status.is_read_only());
  EXPECT_EQ(status.failure(), (Marking{"first", first_time}));
  EXPECT_EQ(count(capture_, Level::Error, "Marking filesystem as FAILED: first"), 1u);
  EXPECT_EQ(count(capture_, Level::Error, "Backtrace: given\ntrace"), 1u);
  EXPECT_EQ(count(capture_, Level::Error, "Filesystem already FAILED, but attempted to fail again: second"), 1u);
  // Three records: the first marking's two lines and one repeat line; the repeat logs no
  // backtrace.
  EXPECT_EQ(capture_.records().size(), 3u);

  // One notice, carrying the first call's reason, backtrace, time and sender.
  auto notice = receiver.try_receive();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->reason, "first");
  EXPECT_EQ(notice->backtrace, "given\ntrace");
  EXPECT_EQ(notice->time, first_time);
  ASSERT_TRUE(notice->done.has_value());
  // The queue is empty after one notice, so the second marking sent nothing.
  EXPECT_EQ(receiver.try_receive().error(), make_error_code(Errc::empty));

  // The second sender was dropped uncompleted; the first completes when the
  // report task says so.
  EXPECT_EQ(done2_rx.try_receive().error(), make_error_code(Errc::sender_dropped));
  // The first sender is still pending: the status never completes it, only whoever holds the
  // notice.
  EXPECT_EQ(done1_rx.try_receive().error(), make_error_code(Errc::empty));
  // Completing the notice's sender reaches done1_rx, so the notice carries the very oneshot passed
  // with the first call.
  ASSERT_TRUE(notice->done->send(std::monostate{}).has_value());
  EXPECT_TRUE(done1_rx.try_receive().has_value());
}

TEST_F(FileSystemStatusTest, FailingWithoutBacktraceCapturesOne) {
  auto [status, receiver] = FileSystemStatus::create();
  // With no backtrace given, one is captured, and capture_backtrace's text is never empty.
  EXPECT_TRUE(status.mark_failed_inner("no trace given", std::nullopt, std::nullopt));
  auto notice = receiver.try_receive();
  ASSERT_TRUE(notice.has_value());
  EXPECT_FALSE(notice->backtrace.empty());
  EXPECT_FALSE(notice->done.has_value());
  // The logged backtrace line and the notice hold the same text.
  EXPECT_EQ(count(capture_, Level::Error, "Backtrace: " + notice->backtrace), 1u);
}

TEST_F(FileSystemStatusTest, FailingWithoutReceiverStillCounts) {
  auto [status, receiver] = FileSystemStatus::create();
  { auto gone = std::move(receiver); }
  auto [done, done_rx] = make_oneshot<std::monostate>();
  // Still true: the result reports who set the flag, not whether the notice was delivered.
  EXPECT_TRUE(status.mark_failed_inner("nobody listens", std::string("bt"), std::move(done)));
  EXPECT_TRUE(status.is_failed());
  EXPECT_EQ(count(capture_, Level::Error, "Marking filesystem as FAILED: nobody listens"), 1u);
  EXPECT_EQ(count(capture_, Level::Error, "Backtrace: bt"), 1u);
  // The undelivered notice took its sender with it.
  EXPECT_EQ(done_rx.try_receive().error(), make_error_code(Errc::sender_dropped));
}

TEST_F(FileSystemStatusTest, CopiesShareStateAndTheChannelClosesWithTheLastCopy) {
  auto [status, receiver] = FileSystemStatus::create();
  {
    FileSystemStatus copy = status;
    copy.mark_read_only("via copy");
    // The copy makes the first failure, so it returns true even though it is not the handle that
    // create returned.
    EXPECT_TRUE(copy.mark_failed_inner("via copy", std::string("bt"), std::nullopt));
  }
  EXPECT_TRUE(status.is_read_only());
  EXPECT_TRUE(status.is_failed());
  // The notice sent through the copy's sender is still there after the copy is gone, because
  // `status` keeps the channel open.
  EXPECT_TRUE(receiver.try_receive().has_value());
  { auto last = std::move(status); }
  // With the last handle destroyed no sender remains, and the one notice was already taken, so the
  // receiver now sees channel_closed instead of empty.
  EXPECT_EQ(receiver.try_receive().error(), make_error_code(Errc::channel_closed));
}

// Many threads marking at once: exactly one first marking of each kind, and
// the stored reason is the one that was logged and sent.
TEST(FileSystemStatusConcurrency, OneFirstMarkingOfEachKind) {
  constexpr int THREADS = 8;
  Capture capture;
  auto [status, receiver] = FileSystemStatus::create();
  std::atomic<int> won{0};
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // Each thread owns its own copy of the handle, and so its own sender, while all copies share
    // one set of flags.
    threads.emplace_back([&, i, copy = status] {
      // The barrier releases all eight threads at once, so the markings really race.
      start.arrive_and_wait();
      copy.mark_read_only(fmt::format("read-only {}", i));
      // Only a call that returns true counts as a win; exactly one is expected.
      if (copy.mark_failed_inner(fmt::format("failed {}", i), std::string("bt"), std::nullopt)) ++won;
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(won.load(), 1);
  auto notice = receiver.try_receive();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(receiver.try_receive().error(), make_error_code(Errc::empty));
  // The stored reason equals the sent one, so the thread that won the exchange is also the one
  // that stored and sent.
  EXPECT_EQ(status.failure()->reason, notice->reason);
  EXPECT_EQ(count(capture, Level::Error, "Marking filesystem as FAILED: " + notice->reason), 1u);
  EXPECT_EQ(capture.count_containing("Marking filesystem as FAILED"), 1u);
  // Each of the other seven threads logged the repeat line once: THREADS - 1 = 7.
  EXPECT_EQ(capture.count_containing("attempted to fail again"), static_cast<std::size_t>(THREADS - 1));

  auto read_only = status.read_only_reason();
  ASSERT_TRUE(read_only.has_value());
  EXPECT_EQ(count(capture, Level::Warn, "Marking filesystem READ-ONLY: " + read_only->reason), 1u);
  EXPECT_EQ(capture.count_containing("Marking filesystem READ-ONLY"), 1u);
  // Likewise, seven read-only markings lost and logged the additional-reason line.
  EXPECT_EQ(capture.count_containing("additional reason"), static_cast<std::size_t>(THREADS - 1));
}

}  // namespace
}  // namespace tamsel_client::filesystem_status
