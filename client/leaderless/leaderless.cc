#include "client/leaderless/leaderless.h"

#include <mutex>

#include "common/log/log.h"

namespace tamsel_client::leaderless {
namespace {

constexpr std::string_view TARGET = "tamsel_client::leaderless";

// Makes "check, then switch on" one step. The watch bumps its version on
// every send, so the check cannot run inside the send; every change of a
// leaderless flag goes through enable_leaderless_if_disabled, which holds
// this lock around both. Switching on happens at most once per connection,
// so one lock for all flags costs nothing.
std::mutex& enable_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::pair<LeaderlessSender, LeaderlessReceiver> make_leaderless_flag() {
  return kelvane_common::async::make_watch<bool>(false);
}

void enable_leaderless_if_disabled(LeaderlessSender& flag) {
  {
    std::lock_guard lock(enable_mutex());
    if (flag.borrow()) return;
    flag.send(true);
  }
  KELVANE_LOG_DEBUG(TARGET, "Leaderless enabled for first time");
}

}  // namespace tamsel_client::leaderless
