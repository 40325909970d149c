#include "common/async/oneshot.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/async/testing/run.h"

namespace kelvane_common::async {
namespace {

using testing::drain;

TEST(OneshotTest, DeliversTheValueToAWaitingReceiver) {
  asio::io_context io;
  auto [sender, receiver] = make_oneshot<std::string>();
  std::optional<Result<std::string, std::error_code>> outcome;
  receiver.async_receive(asio::bind_executor(io, [&](Result<std::string, std::error_code> r) { outcome = std::move(r); }));
  drain(io);
  EXPECT_FALSE(outcome);
  ASSERT_TRUE(sender.send("ready").has_value());
  drain(io);
  EXPECT_EQ(outcome->value(), "ready");
}

TEST(OneshotTest, DroppedSenderClosesAndDroppedReceiverRefusesTheValue) {
  asio::io_context io;
  {
    auto [sender, receiver] = make_oneshot<int>();
    EXPECT_EQ(receiver.try_receive().error(), make_error_code(Errc::empty));
    { auto drop = std::move(sender); }
    auto outcome = testing::run_to_completion(io, receiver.receive());
    EXPECT_EQ(outcome.error(), make_error_code(Errc::sender_dropped));
    EXPECT_EQ(outcome.error().message(), "oneshot sender dropped");
  }
  {
    auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
    { auto drop = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    auto refused = sender.send(std::make_unique<int>(3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(*refused.error(), 3);
  }
}

TEST(OneshotTest, CancelledReceiveCanBeRetriedAndTheValueStays) {
  asio::io_context io;
  auto [sender, receiver] = make_oneshot<int>();
  std::optional<Result<int, std::error_code>> outcome;
  asio::cancellation_signal signal;
  receiver.async_receive(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](Result<int, std::error_code> r) { outcome = std::move(r); })));
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(outcome->error(), asio::error::operation_aborted);
  ASSERT_TRUE(sender.send(9).has_value());
  EXPECT_EQ(testing::run_to_completion(io, receiver.receive()).value(), 9);
}

}  // namespace
}  // namespace kelvane_common::async
