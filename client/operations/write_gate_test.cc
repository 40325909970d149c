/*
 * Tests for WriteGates, run on one io_context. The fixture's `enter` spawns a task that waits at
 * an inode's gate, keeps the pass in a slot owned by the test, and records its name once inside,
 * so `entered_` shows the order tasks got through. `drain` runs the context's ready work, and
 * dropping a slot gives the gate back at once. The tests check arrival order per inode, a
 * cancelled waiter, `try_enter`, and the count of open gates.
 */
#include "client/operations/write_gate.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/testing/run.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::async::testing::drain;
using kelvane_common::types::InodeIdV1;

class WriteGatesTest : public ::testing::Test {
 protected:
  // Starts a task that enters `inode`'s gate and keeps the pass in `slot`.
  void enter(InodeIdV1 inode, std::optional<WriteGates::Pass>& slot, std::string name,
             asio::cancellation_slot cancel = {}) {
    // `failed_` grows only when a task ends by throwing, as a cancelled wait does; the default
    // empty cancellation slot never fires.
    asio::co_spawn(
        io_,
        [this, inode, &slot, name = std::move(name)]() -> asio::awaitable<void> {
          // `slot` is taken by reference, so each test keeps its optionals alive until its tasks
          // are done.
          slot.emplace(co_await gates_.enter(inode));
          entered_.push_back(name);
        },
        asio::bind_cancellation_slot(cancel, [this](std::exception_ptr failure) { failed_ += failure ? 1 : 0; }));
  }

  asio::io_context io_;
  WriteGates gates_;
  std::vector<std::string> entered_;
  int failed_ = 0;
};

TEST_F(WriteGatesTest, OneHolderPerInodeInArrivalOrder) {
  const InodeIdV1 a(2);
  const InodeIdV1 b(3);
  std::optional<WriteGates::Pass> first, second, third, other;
  enter(a, first, "first");
  enter(a, second, "second");
  enter(a, third, "third");
  enter(b, other, "other");
  drain(io_);
  EXPECT_EQ(entered_, (std::vector<std::string>{"first", "other"})) << "another inode does not wait";
  // Inode 2's gate is held by first and awaited by second and third; inode 3's is held by other.
  EXPECT_EQ(gates_.gates(), 2u);

  first.reset();
  drain(io_);
  EXPECT_EQ(entered_, (std::vector<std::string>{"first", "other", "second"}));
  second.reset();
  drain(io_);
  EXPECT_EQ(entered_.back(), "third");

  // Idle inodes keep nothing.
  third.reset();
  other.reset();
  // No drain is needed here: a pass gives its gate back in its destructor.
  EXPECT_EQ(gates_.gates(), 0u);
  EXPECT_EQ(failed_, 0);
}

TEST_F(WriteGatesTest, ACancelledWaitLeavesNothingBehind) {
  const InodeIdV1 a(2);
  std::optional<WriteGates::Pass> holder, cancelled, next;
  asio::cancellation_signal signal;
  enter(a, holder, "holder");
  enter(a, cancelled, "cancelled", signal.slot());
  enter(a, next, "next");
  drain(io_);
  // Only the task bound to `signal` sees this cancellation.
  signal.emit(asio::cancellation_type::all);
  drain(io_);
  EXPECT_EQ(failed_, 1);
  EXPECT_FALSE(cancelled.has_value());

  holder.reset();
  drain(io_);
  EXPECT_EQ(entered_, (std::vector<std::string>{"holder", "next"})) << "the cancelled waiter blocks nobody";
  next.reset();
  EXPECT_EQ(gates_.gates(), 0u);
}


TEST_F(WriteGatesTest, TryEnterTakesOnlyAGateNobodyHoldsOrAwaits) {
  const InodeIdV1 a(2);
  std::optional<WriteGates::Pass> taken = gates_.try_enter(a);
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(gates_.try_enter(a).has_value()) << "held";

  std::optional<WriteGates::Pass> waiter;
  enter(a, waiter, "waiter");
  drain(io_);
  EXPECT_TRUE(entered_.empty()) << "a gate taken at once is held like any other";
  taken.reset();
  // The waiter still counts as a user, so the gate stays open and `try_enter` refuses.
  EXPECT_FALSE(gates_.try_enter(a).has_value()) << "handed to the waiter, not to a newcomer";
  drain(io_);
  EXPECT_EQ(entered_, (std::vector<std::string>{"waiter"}));
  waiter.reset();
  EXPECT_EQ(gates_.gates(), 0u);

  // Gates given back are used again, for any inode, and still count as gone.
  for (std::uint64_t round = 0; round < 3; ++round) {
    // Both passes drop at the end of each round, so the next round reuses their gates from the
    // spares.
    std::optional<WriteGates::Pass> one = gates_.try_enter(InodeIdV1(10 + round));
    std::optional<WriteGates::Pass> two = gates_.try_enter(InodeIdV1(20 + round));
    ASSERT_TRUE(one.has_value() && two.has_value());
    EXPECT_EQ(gates_.gates(), 2u);
  }
  EXPECT_EQ(gates_.gates(), 0u);
  EXPECT_EQ(failed_, 0);
}

}  // namespace
}  // namespace tamsel_client::operations
