// The leaderless flag of a connection: whether file data may be read from
// the disk's read endpoints instead of its main endpoint.
//
// A watched boolean, false when the connection is built, switched on at most
// once by `enable_leaderless_if_disabled` (when the connection handshake
// learns of immutable subtrees, and when the file system makes a subtree
// immutable). The authentication client holds a receiver and wakes on the
// change. Nothing switches it off.
//
// Thread safety: safe from any thread or task; enabling never waits beyond a
// short lock.
#pragma once

#include <utility>

#include "common/async/watch.h"

namespace tamsel_client::leaderless {

using LeaderlessSender = kelvane_common::async::WatchSender<bool>;
using LeaderlessReceiver = kelvane_common::async::WatchReceiver<bool>;

// A new flag, false.
[[nodiscard]] std::pair<LeaderlessSender, LeaderlessReceiver> make_leaderless_flag();

// Turns the flag on if it is off: the value becomes true, the version
// advances once, every waiting receiver wakes, and "Leaderless enabled for
// first time" is logged at debug level. When the flag is already on nothing
// happens: no new version, no wake-up, no log. Of concurrent calls exactly
// one turns it on.
void enable_leaderless_if_disabled(LeaderlessSender& flag);

}  // namespace tamsel_client::leaderless
