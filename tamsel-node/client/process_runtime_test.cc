#include "tamsel-node/client/process_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/log/log.h"

namespace tamsel_node::client {
namespace {

// Lets the other thread run until `done` holds.
template <typename Done>
void spin_until(Done done) {
  while (!done()) std::this_thread::yield();
}

// The last environment to end waits for what the ended environments' clients
// still run, but not once another environment has taken a share: the
// runtime then goes on running for it, with what is still alive.
TEST(ProcessRuntime, AShareTakenWhileTheLastOneWaitsEndsTheWait) {
  kelvane_common::log::Capture logs;
  auto first = std::make_unique<EnvironmentShare>();
  // A part that ends only when the test lets it: a call retried without end.
  auto part = std::make_shared<int>(0);
  watch_until_ended(part);

  std::thread ending([&] { first->release(); });
  spin_until([] { return runtime_status().shares == 0; });
  auto joining = std::make_unique<EnvironmentShare>();
  ending.join();  // at once; waiting out the grace would log the warning
  EXPECT_FALSE(logs.contains("parts of clients still running"));
  RuntimeStatus status = runtime_status();
  EXPECT_TRUE(status.exists);
  EXPECT_FALSE(status.stopped);
  EXPECT_EQ(status.shares, 1u);
  EXPECT_EQ(status.watched_parts, 1u);

  // Once the part has ended, the last share stops the runtime at once.
  part.reset();
  joining->release();
  status = runtime_status();
  EXPECT_FALSE(status.exists);
  EXPECT_EQ(status.watched_parts, 0u);
  EXPECT_FALSE(logs.contains("parts of clients still running"));
}

}  // namespace
}  // namespace tamsel_node::client
