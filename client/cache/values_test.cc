/*
 * Checks the cache values' version rules, eviction tests, withdrawal and debug texts against
 * tables of cases. Each validity case runs through both CacheValidity and InodeMetadata, so the
 * two rules cannot drift apart, while the extended-attribute cases run through
 * ExtendedAttributeEntry alone. Tests that build a validity from a time to live use
 * ScopedFakeClock, so that "now" is fixed.
 */
#include "client/cache/values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "client/cache/inode_partition.h"
#include "common/error/broken_invariant.h"
#include "common/time/clock.h"
#include "common/types/directory_entry_name.h"

namespace tamsel_client::cache {
namespace {

using namespace std::chrono_literals;
using kelvane_common::time::Instant;
using vfs::JournalNonce;
using vfs::RequestNonce;

// An instant `s` after the clock's start; at(12s) prints as tv_sec 12, tv_nsec 0.
Instant at(std::chrono::seconds s) { return Instant(s); }

// A Clean validity with a fixed expiration and, by default, no journal nonce, so cases without a
// nonce fall to the expiration rule.
CacheValidity clean(std::chrono::seconds expiry, std::optional<JournalNonce> nonce = std::nullopt) {
  return CacheValidity::clean_until(at(expiry), nonce);
}

struct ValidityCase {
  const char* name;
  CacheValidity incoming;
  CacheValidity cached;
  bool allowed;
};

TEST(CacheValues, ValidityVersionRule) {
  // Each name says which rule decides: (2, 0) beats (1, 9) because the epoch is compared before
  // the nonce, and equal nonces refuse even a 20s expiry over 10s. Once both sides carry nonces,
  // the expiration is ignored.
  const std::vector<ValidityCase> cases = {
      {"equal journal nonces", clean(20s, JournalNonce{1, 9}), clean(10s, JournalNonce{1, 9}), false},
      {"later epoch beats higher nonce", clean(10s, JournalNonce{2, 0}), clean(10s, JournalNonce{1, 9}), true},
      {"lower journal nonce, later expiry", clean(20s, JournalNonce{1, 8}), clean(10s, JournalNonce{1, 9}), false},
      {"nonce on cached only, later expiry wins", clean(20s), clean(10s, JournalNonce{5, 5}), true},
      {"nonce on incoming only, earlier expiry loses", clean(5s, JournalNonce{5, 5}), clean(10s), false},
      {"no nonces, equal expiry", clean(10s), clean(10s), false},
      {"no nonces, later expiry", clean(11s), clean(10s), true},
      {"dirty over clean", CacheValidity::dirty({3}), clean(10s, JournalNonce{9, 9}), true},
      {"dirty over never expires", CacheValidity::dirty({3}), CacheValidity::never_expires(), true},
      {"dirty over equal dirty", CacheValidity::dirty({3}), CacheValidity::dirty({3}), false},
      {"dirty over later dirty", CacheValidity::dirty({3}), CacheValidity::dirty({4}), false},
      {"dirty over earlier dirty", CacheValidity::dirty({5}), CacheValidity::dirty({4}), true},
      {"clean over dirty", clean(99s, JournalNonce{9, 9}), CacheValidity::dirty({1}), false},
      {"clean over never expires", clean(99s), CacheValidity::never_expires(), false},
      {"never expires over never expires", CacheValidity::never_expires(), CacheValidity::never_expires(), false},
      {"never expires over clean", CacheValidity::never_expires(), clean(10s, JournalNonce{1, 1}), true},
      {"never expires over dirty", CacheValidity::never_expires(), CacheValidity::dirty({1}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.incoming.can_overwrite(c.cached), c.allowed) << c.name;
    // InodeMetadata defaults every other field, so getting the same verdict here shows that its
    // rule looks at the two validities only.
    InodeMetadata incoming{.validity = c.incoming};
    InodeMetadata cached{.validity = c.cached};
    EXPECT_EQ(incoming.can_overwrite(cached), c.allowed) << c.name << " (InodeMetadata)";
  }
}

struct StatusCase {
  const char* name;
  CacheStatus incoming;
  CacheStatus cached;
  bool allowed;
};

TEST(CacheValues, ExtendedAttributeVersionRule) {
  // Unlike CacheValidity, equal statuses are allowed here (Clean over Clean, Dirty(3) over
  // Dirty(3)), and a cached CleanOverwrite refuses even a Dirty entry.
  const std::vector<StatusCase> cases = {
      {"clean over clean", CacheStatus::clean(), CacheStatus::clean(), true},
      {"dirty over clean", CacheStatus::dirty({1}), CacheStatus::clean(), true},
      {"clean overwrite over clean", CacheStatus::clean_overwrite(), CacheStatus::clean(), true},
      {"dirty over equal dirty", CacheStatus::dirty({3}), CacheStatus::dirty({3}), true},
      {"dirty over later dirty", CacheStatus::dirty({3}), CacheStatus::dirty({4}), false},
      {"clean over dirty", CacheStatus::clean(), CacheStatus::dirty({4}), false},
      {"anything over clean overwrite", CacheStatus::dirty({9}), CacheStatus::clean_overwrite(), false},
      {"clean over clean overwrite", CacheStatus::clean(), CacheStatus::clean_overwrite(), false},
  };
  for (const auto& c : cases) {
    // Same key with different values, so only the status decides.
    ExtendedAttributeEntry incoming{.key = "user.a", .value = "new", .status = c.incoming};
    ExtendedAttributeEntry cached{.key = "user.a", .value = "old", .status = c.cached};
    EXPECT_EQ(incoming.can_overwrite(cached), c.allowed) << c.name;
  }
}

TEST(CacheValues, EvictabilityAndMarkDirty) {
  // NeverExpires does not block eviction; only Dirty, deletion or a value unknown to the server
  // does.
  InodeMetadata root{.validity = CacheValidity::never_expires()};
  EXPECT_TRUE(root.is_evictable());
  EXPECT_FALSE((InodeMetadata{.validity = CacheValidity::dirty({1})}.is_evictable()));
  EXPECT_FALSE((InodeMetadata{.validity = clean(1s), .is_deleted = true}.is_evictable()));
  EXPECT_FALSE((InodeMetadata{.validity = clean(1s), .known_to_server = false}.is_evictable()));

  InodeMetadata dirty{.validity = CacheValidity::dirty({7})};
  // mark_dirty keeps the higher nonce: Dirty(7) marked with 5 stays Dirty(7), while a Clean value
  // becomes Dirty(5).
  dirty.mark_dirty({5});
  EXPECT_EQ(dirty.validity, CacheValidity::dirty({7}));
  InodeMetadata cleaned{.validity = clean(1s)};
  cleaned.mark_dirty({5});
  EXPECT_EQ(cleaned.validity, CacheValidity::dirty({5}));

  EXPECT_FALSE((ExtendedAttributeEntry{.status = CacheStatus::dirty({1})}.is_evictable()));
  // CleanOverwrite is evictable, because only Dirty pins an extended attribute.
  EXPECT_TRUE((ExtendedAttributeEntry{.status = CacheStatus::clean_overwrite()}.is_evictable()));

  EXPECT_EQ(CacheStatus::dirty({9}).get_dirty_nonce(), RequestNonce{9});
  EXPECT_THROW((void)CacheStatus::clean().get_dirty_nonce(), kelvane_common::error::BrokenInvariant);
  // Checks the broken-invariant message for the other non-dirty kind as well.
  try {
    (void)CacheStatus::clean_overwrite().get_dirty_nonce();
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "called get_dirty_nonce on a non-dirty cache status");
  }
}

// A change refused under the value's lock: the value becomes what the lock
// found; that is withdrawn in turn when it holds an earlier change the
// server may not have (here a file created and written here), and left
// valid when it mirrors the server.
TEST(CacheValues, WithdrawingPutsBackWhatTheLockFound) {
  // CacheValidity::clean reads the injected clock, so the fake clock fixes the expirations that
  // the comparisons see.
  kelvane_common::time::ScopedFakeClock clock;
  // The refused change: a new size and mode, marked Dirty(9) on top of whatever validity the value
  // had.
  const auto changed = [](InodeMetadata value) {
    value.attributes.size = 98304;
    value.attributes.mode = 0100600;
    value.mark_dirty({9});
    return value;
  };
  vfs::InodeAttributes attributes;
  attributes.size = 7;
  attributes.mode = 0100644;

  // This value mirrors the server and is evictable, so withdrawal restores it field for field.
  const InodeMetadata mirrored{.attributes = attributes, .validity = CacheValidity::clean(30s, JournalNonce{1, 2})};
  InodeMetadata value = changed(mirrored);
  value.withdraw_unsent(mirrored);
  EXPECT_EQ(value, mirrored);

  // This value holds an earlier unsent change (Dirty(4), unknown to the server). Withdrawal keeps
  // the shown attributes (size 7) but drops the Dirty state and marks it known to the server,
  // which makes it evictable.
  const InodeMetadata unsent{.attributes = attributes, .validity = CacheValidity::dirty({4}), .known_to_server = false};
  value = changed(unsent);
  value.withdraw_unsent(unsent);
  EXPECT_EQ(value.attributes, attributes);
  EXPECT_EQ(value.validity, CacheValidity::withdrawn());
  EXPECT_TRUE(value.known_to_server);
  EXPECT_TRUE(value.is_evictable());

  // An extended-attribute entry has no validity to withdraw, so it simply becomes the shown entry
  // again.
  const ExtendedAttributeEntry entry{"user.a", "server", CacheStatus::clean()};
  ExtendedAttributeEntry refused{"user.a", std::nullopt, CacheStatus::dirty({9})};
  refused.withdraw_unsent(entry);
  EXPECT_EQ(refused, entry);
}

TEST(CacheValues, CleanExpiresAfterTimeToLiveOnTheInjectedClock) {
  kelvane_common::time::ScopedFakeClock clock;
  // The expiration is the fake clock's now plus 30s, and the journal nonce is kept as given.
  auto validity = CacheValidity::clean(30s, JournalNonce{1, 2});
  ASSERT_TRUE(validity.is_clean());
  EXPECT_EQ(validity.as_clean()->expiration, clock->now() + 30s);
  EXPECT_EQ(validity.as_clean()->journal_nonce, (JournalNonce{1, 2}));
}

TEST(CacheValues, DebugTexts) {
  // "{:?}" formatting yields the debug text; 12s + 500ns splits into tv_sec 12 and tv_nsec 500.
  EXPECT_EQ(fmt::format("{:?}", CacheValidity::clean_until(Instant(12s + 500ns), JournalNonce{1, 9})),
            "Clean { expiration: Instant { tv_sec: 12, tv_nsec: 500 }, "
            "journal_nonce: Some(JournalNonce { epoch: 1, nonce: 9 }) }");
  EXPECT_EQ(CacheValidity::clean_until(Instant(3s), std::nullopt).debug_text(),
            "Clean { expiration: Instant { tv_sec: 3, tv_nsec: 0 }, journal_nonce: None }");
  EXPECT_EQ(CacheValidity::dirty({3}).debug_text(), "Dirty(RequestNonce(3))");
  EXPECT_EQ(CacheValidity::never_expires().debug_text(), "NeverExpires");
  EXPECT_EQ(CacheStatus::clean().debug_text(), "Clean");
  EXPECT_EQ(CacheStatus::clean_overwrite().debug_text(), "CleanOverwrite");
  EXPECT_EQ(CacheStatus::dirty({4}).debug_text(), "Dirty(RequestNonce(4))");
  EXPECT_EQ(ExtendedAttributeName("us").debug_text(), "ExtendedAttributeName([117, 115])");
  // The value is built with an explicit length of 2 so that its NUL byte is kept; the NUL is
  // escaped in the text, while the key prints as a list of bytes.
  EXPECT_EQ((ExtendedAttributeEntry{.key = "a", .value = std::string("v\0", 2), .status = CacheStatus::clean()})
                .debug_text(),
            "ExtendedAttributeEntry { key: [97], value: Some(b\"v\\0\"), status: Clean }");
  EXPECT_EQ((ExtendedAttributeEntry{.key = "a", .value = std::nullopt, .status = CacheStatus::dirty({2})}).debug_text(),
            "ExtendedAttributeEntry { key: [97], value: None, status: Dirty(RequestNonce(2)) }");

  // The attributes' own text is not pinned: only the prefix (rfind at 0 is a starts-with test) and
  // the tail are checked.
  InodeMetadata metadata{.inode_type = vfs::InodeType::Directory, .validity = CacheValidity::never_expires()};
  const std::string text = metadata.debug_text();
  EXPECT_EQ(text.rfind("InodeMetadata { inode_type: Directory, attributes: InodeAttributes { ", 0), 0u) << text;
  EXPECT_NE(text.find("}, validity: NeverExpires, is_deleted: false, known_to_server: true }"), std::string::npos)
      << text;

  // The partition key prints its inode id in hex and its entry name quoted.
  InodePartition<kelvane_common::types::DirectoryEntryName> key{kelvane_common::types::InodeIdV1(0x2a),
                                                               kelvane_common::types::DirectoryEntryName::from_text("f")};
  EXPECT_EQ(fmt::format("{:?}", key),
            "InodePartition { inode_id: InodeId(0x2a), key: DirectoryEntryName(\"f\") }");
}

}  // namespace
}  // namespace tamsel_client::cache
