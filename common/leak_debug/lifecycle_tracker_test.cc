/*
 * Checks that an entry leaves only once the object and all its dependents are dropped, that the
 * first drop time is kept, and that the shared tracker ignores untracked ids.
 */
#include "common/leak_debug/lifecycle_tracker.h"

#include <gtest/gtest.h>

namespace kelvane_common::leak_debug {
namespace {

using namespace std::chrono_literals;

TEST(LifecycleTracker, DroppedEntryLeavesOnceItsDependentsAreDropped) {
  // Under the fake clock, time moves only through advance, so first_drop equals the stored drop
  // time.
  time::ScopedFakeClock fake;
  LifecycleTracker tracker;
  tracker.record_dropped(9);  // untracked: nothing happens
  EXPECT_EQ(tracker.tracked(), 0u);

  tracker.record_created(1);
  tracker.record_dropped(1);
  EXPECT_FALSE(tracker.entry(1));

  tracker.record_created(2);
  tracker.record_dependent(2, 20);
  time::Instant first_drop = time::now();
  tracker.record_dropped(2);
  auto entry = tracker.entry(2);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->dropped);
  EXPECT_EQ(entry->dropped_at, first_drop);
  fake->advance(5s);
  tracker.record_dropped(2);  // the drop time is set once
  EXPECT_EQ(tracker.entry(2)->dropped_at, first_drop);
  tracker.record_dependent_dropped(2, 20);
  EXPECT_FALSE(tracker.entry(2));
}

TEST(LifecycleTracker, ProcessTrackerAcceptsDropsOfUntrackedObjects) {
  TX_MANAGER_LIFECYCLE.record_dropped(42);
  EXPECT_FALSE(TX_MANAGER_LIFECYCLE.entry(42));
}

}  // namespace
}  // namespace kelvane_common::leak_debug
