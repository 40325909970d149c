#include "client/cache/directory/directory_entry_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/time/clock.h"

namespace tamsel_client::cache::directory {
namespace {

using namespace std::chrono_literals;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
namespace time = kelvane_common::time;

constexpr InodeIdV1 DIR{0x20};
constexpr InodeIdV1 FILE{0x21};

DirectoryEntryName name(const char* text) { return DirectoryEntryName::from_text(text); }

class DirectoryEntryCacheTest : public ::testing::Test {
 protected:
  DirectoryEntryCacheTest() : cache_(*DirectoryEntryCache::create(64, 30s)) {}

  // Marks DIR fully cached for 300 s through a pending completion.
  void mark_fully_cached() {
    auto token = cache_.engine().get_partition(DIR).token;
    ASSERT_TRUE(cache_.finalize_after_skipped_insert(
        PendingDirectoryCompletion{token, time::now() + DEFAULT_DIRECTORY_EXPIRY, DIR}));
    ASSERT_TRUE(cache_.is_fully_cached(DIR));
  }

  std::optional<CacheValidity> validity_of(const char* text) {
    auto ref = cache_.engine().get(DirectoryEntryCache::Key{DIR, name(text)});
    if (!ref) return std::nullopt;
    return ref->read()->validity();
  }

  time::ScopedFakeClock clock_;
  kelvane_common::log::Capture log_;
  DirectoryEntryCache cache_;
};

TEST_F(DirectoryEntryCacheTest, ExpiredEntryIsNotReturnedAndWithdrawsTheDirectoryMark) {
  ASSERT_TRUE(cache_.insert(DIR, name("a"), FILE, CacheStatus::clean_overwrite()).ref());
  ASSERT_TRUE(cache_.insert_no_entry(DIR, name("gone"), CacheStatus::clean()).ref());
  mark_fully_cached();

  auto positive = cache_.lookup(DIR, name("a"));
  ASSERT_TRUE(positive);
  ASSERT_NE(positive->read()->as_positive(), nullptr);
  EXPECT_EQ(positive->read()->as_positive()->inode_id, FILE);
  positive.reset();
  auto negative = cache_.lookup(DIR, name("gone"));
  ASSERT_TRUE(negative);
  EXPECT_FALSE(negative->read()->is_positive());
  negative.reset();
  // Not cached: no answer, whatever the mark says.
  EXPECT_FALSE(cache_.lookup(DIR, name("other")));
  EXPECT_TRUE(cache_.is_fully_cached(DIR));

  clock_->advance(29s);
  EXPECT_TRUE(cache_.lookup(DIR, name("a")));
  clock_->advance(1s);  // CleanOverwrite lives exactly the default expiry
  EXPECT_FALSE(cache_.lookup(DIR, name("a")));
  EXPECT_FALSE(cache_.is_fully_cached(DIR));
  EXPECT_TRUE(validity_of("a"));  // still cached, only expired
}

TEST_F(DirectoryEntryCacheTest, DirtyEntryNeverExpiresUntilMarkedClean) {
  ASSERT_TRUE(cache_.insert(DIR, name("a"), FILE, CacheStatus::dirty(vfs::RequestNonce{5})).ref());
  clock_->advance(1h);
  EXPECT_TRUE(cache_.lookup(DIR, name("a")));
  cache_.expire_entry(DIR, name("a"));  // a dirty entry is unchanged
  EXPECT_TRUE(cache_.lookup(DIR, name("a")));

  cache_.mark_clean(vfs::RequestNonce{4}, DIR, name("a"));  // a newer local change is pending
  EXPECT_EQ(validity_of("a"), CacheValidity::dirty(vfs::RequestNonce{5}));
  cache_.mark_clean(vfs::RequestNonce{5}, DIR, name("a"));
  ASSERT_TRUE(validity_of("a")->is_clean());
  EXPECT_EQ(validity_of("a")->as_clean()->expiration, time::now() + 30s);

  // The same key committed twice: the second mark is a no-op.
  log_.clear();
  cache_.mark_clean(vfs::RequestNonce{5}, DIR, name("a"));
  EXPECT_TRUE(log_.contains("mark_clean: positive entry is already clean"));
  EXPECT_TRUE(validity_of("a")->is_clean());

  cache_.expire_entry(DIR, name("a"));
  EXPECT_FALSE(cache_.lookup(DIR, name("a")));
  cache_.expire_entry(DIR, name("never-cached"));  // ignored
}

// A commit that lands after a failed commit's discard dropped its entry
// (the discard runs while another processor's commit is on its way) breaks
// nothing: the commit still outdates older answers, the lock they are
// checked under stays usable, and what a listing asked before the commit
// left in the entry's place (the old entry, the directory's fully-cached
// mark) no longer answers.
TEST_F(DirectoryEntryCacheTest, ACommitLandingAfterItsEntryWasDiscardedLeavesNoOlderListingCached) {
  constexpr InodeIdV1 OLD_FILE{0x22};
  for (const bool listed_meanwhile : {false, true}) {
    SCOPED_TRACE(listed_meanwhile ? "a listing answered in between" : "nothing answered in between");
    DirectoryEntryCache cache = *DirectoryEntryCache::create(64, 30s);
    const ServerReadTicket before = cache.begin_server_read();
    ASSERT_TRUE(cache.insert(DIR, name("a"), FILE, CacheStatus::dirty(vfs::RequestNonce{1})).ref());
    (void)cache.engine().remove_partition_if(DIR,
                                             [](const DirectoryEntryValue& value) { return !value.is_evictable(); });
    if (listed_meanwhile) {
      ASSERT_TRUE(cache.insert_server_answer(DIR, name("a"), OLD_FILE, before).has_value());
      const auto token = cache.engine().get_partition(DIR).token;
      ASSERT_TRUE(cache.finalize_after_skipped_insert(
          PendingDirectoryCompletion{token, time::now() + DEFAULT_DIRECTORY_EXPIRY, DIR}));
      ASSERT_TRUE(cache.is_fully_cached(DIR));
    }
    cache.mark_clean(vfs::RequestNonce{1}, DIR, name("a"));
    EXPECT_FALSE(cache.lookup(DIR, name("a")));
    EXPECT_FALSE(cache.is_fully_cached(DIR));
    EXPECT_FALSE(cache.insert_server_answer(DIR, name("b"), FILE, before).has_value());
    EXPECT_TRUE(cache.insert_server_answer(DIR, name("a"), FILE, cache.begin_server_read()).has_value());
  }
}

// A listing takes its gather instant before it waits for the lock of an
// entry a change holds; were the change refused and its entry withdrawn
// meanwhile, the withdrawn entry must not count as valid at that instant
// (a removal that will never be committed would hide the name).
TEST_F(DirectoryEntryCacheTest, AWithdrawnEntryIsNotValidAtAnInstantTakenBeforeIt) {
  for (const bool positive : {false, true}) {
    SCOPED_TRACE(positive ? "a refused creation" : "a refused removal");
    DirectoryEntryValue value = positive ? DirectoryEntryValue::positive(CachedDirectoryEntry{
                                               name("a"), FILE, CacheValidity::dirty(vfs::RequestNonce{1})})
                                         : DirectoryEntryValue::negative(CacheValidity::dirty(vfs::RequestNonce{1}));
    const time::Instant gathered = time::now();
    clock_->advance(1s);
    value.withdraw_unsent();
    EXPECT_FALSE(value.is_dirty());
    EXPECT_FALSE(value.valid_at(gathered));
    EXPECT_FALSE(value.valid_at(time::now()));
  }
}

TEST_F(DirectoryEntryCacheTest, PrefetchRecencyFollowsTheDirectoryExpiry) {
  EXPECT_FALSE(cache_.has_recent_prefetch(DIR));  // no attempt recorded
  ASSERT_TRUE(cache_.insert(DIR, name("a"), FILE, CacheStatus::clean()).ref());
  cache_.engine().set_last_prefetch_attempt(DIR, time::now());
  clock_->advance(299s);
  EXPECT_TRUE(cache_.has_recent_prefetch(DIR));
  clock_->advance(2s);
  EXPECT_FALSE(cache_.has_recent_prefetch(DIR));

  cache_.set_cache_expiry(DIR, 10s);
  EXPECT_TRUE(log_.contains("Setting custom cache expiry: 10s"));
  cache_.engine().set_last_prefetch_attempt(DIR, time::now());
  clock_->advance(9s);
  EXPECT_TRUE(cache_.has_recent_prefetch(DIR));
  clock_->advance(2s);
  EXPECT_FALSE(cache_.has_recent_prefetch(DIR));
}

TEST_F(DirectoryEntryCacheTest, RemoveInodeKeepsDirtyEntriesAndTheCustomExpiry) {
  ASSERT_TRUE(cache_.insert(DIR, name("clean"), FILE, CacheStatus::clean()).ref());
  ASSERT_TRUE(cache_.insert(DIR, name("dirty"), FILE, CacheStatus::dirty(vfs::RequestNonce{1})).ref());
  cache_.set_cache_expiry(DIR, 10s);
  cache_.remove_inode(DIR);
  EXPECT_FALSE(validity_of("clean"));
  EXPECT_TRUE(validity_of("dirty"));
  EXPECT_EQ(cache_.directory_expiry(DIR), time::Duration(10s));
  EXPECT_EQ(cache_.directory_expiry(FILE), DEFAULT_DIRECTORY_EXPIRY);

  const auto drained = cache_.invalidate_evictable();
  EXPECT_TRUE(drained.empty());  // the dirty one is not evictable
  cache_.mark_clean(vfs::RequestNonce{1}, DIR, name("dirty"));
  const std::vector<std::pair<InodeIdV1, DirectoryEntryName>> expected{{DIR, name("dirty")}};
  EXPECT_EQ(cache_.invalidate_evictable(), expected);
}

// A lookup that missed a name in the cache finds its directory fully cached
// later: a lookup beside it may have brought the name's entry and the rest of
// the listing in between. The answer is that entry, never a negative one
// over it; only a name without an entry is proven absent.
TEST_F(DirectoryEntryCacheTest, AFullListingAnswersTheEntryItHoldsAndProvesOnlyTheAbsenceOfOthers) {
  std::optional<DirectoryEntryCache::Reservation> none;
  EXPECT_FALSE(cache_.lookup(DIR, name("a")));
  EXPECT_FALSE(cache_.answer_from_full_listing(DIR, name("a"), none));  // not fully cached: no answer
  EXPECT_FALSE(validity_of("a"));

  // The lookup beside it: its answer, then the rest of its listing.
  ASSERT_TRUE(cache_.insert(DIR, name("a"), FILE, CacheStatus::clean()).ref());
  mark_fully_cached();
  auto found = cache_.answer_from_full_listing(DIR, name("a"), none);
  ASSERT_TRUE(found);
  ASSERT_NE(found->read()->as_positive(), nullptr);
  EXPECT_EQ(found->read()->as_positive()->inode_id, FILE);
  found.reset();

  auto absent = cache_.answer_from_full_listing(DIR, name("b"), none);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->read()->is_positive());
  EXPECT_TRUE(absent->read()->valid_at(time::now()));
  absent.reset();
  EXPECT_TRUE(cache_.is_fully_cached(DIR));

  // An expired entry contradicts the mark: no answer, and the mark goes.
  clock_->advance(30s);
  EXPECT_FALSE(cache_.answer_from_full_listing(DIR, name("a"), none));
  EXPECT_FALSE(cache_.is_fully_cached(DIR));
  EXPECT_FALSE(cache_.answer_from_full_listing(DIR, name("c"), none));
  EXPECT_FALSE(validity_of("c"));
}

TEST_F(DirectoryEntryCacheTest, GetOrInsertAnswersTheValidEntryOrInsertsTheGivenOne) {
  auto fresh = DirectoryEntryValue::positive(CachedDirectoryEntry{name("a"), FILE, CacheValidity::clean(30s, {})});
  auto inserted = cache_.get_or_insert(DIR, name("a"), fresh);
  ASSERT_TRUE(inserted);
  inserted.reset();
  auto other = DirectoryEntryValue::negative(CacheValidity::clean(60s, {}));
  auto found = cache_.get_or_insert(DIR, name("a"), other);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->read()->is_positive());  // the valid cached entry wins
  found.reset();

  auto stale = DirectoryEntryValue::negative(CacheValidity::clean_until(time::now() - 1s, std::nullopt));
  try {
    (void)cache_.get_or_insert(DIR, name("b"), stale);
    FAIL() << "expected a broken invariant";
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    EXPECT_NE(std::string(e.what()).find("Attempted to insert an invalid entry (DirectoryEntryName(\"b\") --> Negative {"),
              std::string::npos);
  }
}

TEST_F(DirectoryEntryCacheTest, GetOrInsertAnswersNothingWhenTheVersionRuleKeepsAnExpiredEntry) {
  // Cached: clean at journal (1, 9), then expired.
  auto cached = DirectoryEntryValue::positive(
      CachedDirectoryEntry{name("a"), FILE, CacheValidity::clean(30s, vfs::JournalNonce{1, 9})});
  ASSERT_TRUE(cache_.engine().try_insert(DirectoryEntryCache::Key{DIR, name("a")}, cached).ref());
  clock_->advance(31s);

  auto older = DirectoryEntryValue::positive(
      CachedDirectoryEntry{name("a"), InodeIdV1{0x99}, CacheValidity::clean(30s, vfs::JournalNonce{1, 5})});
  EXPECT_FALSE(cache_.get_or_insert(DIR, name("a"), older));
  EXPECT_FALSE(cache_.lookup(DIR, name("a")));
  auto state = cache_.engine().entry_state(DirectoryEntryCache::Key{DIR, name("a")});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->references, 0u);  // the rejected reference was given back

  auto newer = DirectoryEntryValue::positive(
      CachedDirectoryEntry{name("a"), InodeIdV1{0x98}, CacheValidity::clean(30s, vfs::JournalNonce{2, 0})});
  auto replaced = cache_.get_or_insert(DIR, name("a"), newer);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->read()->as_positive()->inode_id, InodeIdV1{0x98});
}

TEST_F(DirectoryEntryCacheTest, DebugTexts) {
  auto positive = DirectoryEntryValue::positive(
      CachedDirectoryEntry{name("a"), FILE, CacheValidity::dirty(vfs::RequestNonce{3})});
  EXPECT_EQ(positive.debug_text(),
            "Positive(CachedDirectoryEntry { name: DirectoryEntryName(\"a\"), inode_id: InodeId(0x21), validity: "
            "Dirty(RequestNonce(3)) })");
  EXPECT_EQ(DirectoryEntryValue::negative(CacheValidity::never_expires()).debug_text(),
            "Negative { validity: NeverExpires }");
}

TEST(DirectoryEntryCacheCreate, RefusesZeroCapacity) {
  auto cache = DirectoryEntryCache::create(0, std::chrono::seconds(30));
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().kind(), err::FileError::Kind::InvalidArguments);
}

}  // namespace
}  // namespace tamsel_client::cache::directory
