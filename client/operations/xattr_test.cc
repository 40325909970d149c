#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/read_only_fixture.h"
#include "common/bytes/shared_bytes.h"

namespace tamsel_client::operations {
namespace {

using err::FileError;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using service::testing::eventually;
using service::testing::Fault;
using service::testing::FaultRule;
using testing::RequestCase;
using namespace std::chrono_literals;
using Names = std::set<std::string>;

constexpr UnixUserV1 USER{5, 5};

class ExtendedAttributeTest : public testing::FileSystemFixture {
 protected:
  kelvane_common::Result<cache::ExtendedAttributeCache::Ref, FileError> get_entry(InodeIdV1 inode, std::string name) {
    return run(file_system().get_extended_attribute(inode, std::move(name), USER));
  }
  // The attribute's value as a successful get returns it (nullopt: absent).
  std::optional<std::string> get(InodeIdV1 inode, std::string name) {
    auto entry = get_entry(inode, std::move(name));
    if (!entry) {
      ADD_FAILURE() << entry.error().debug_text();
      return std::nullopt;
    }
    return entry->read()->value;
  }
  kelvane_common::Result<Names, FileError> list(InodeIdV1 inode) {
    return run(file_system().list_extended_attributes(inode, USER));
  }
  std::size_t gets() { return requests(RequestCase::kGetExtendedAttribute); }
  std::size_t lists() { return requests(RequestCase::kListExtendedAttributes); }

  // An inode created here and not committed yet.
  InodeIdV1 uncommitted_file() {
    const InodeIdV1 inode(900);
    vfs::InodeAttributes attributes;
    attributes.inode_id = inode;
    attributes.inode_type = vfs::InodeType::File;
    attributes.backpointers.push_back({InodeIdV1::ROOT, "new"});
    EXPECT_TRUE(cache().insert_inode(inode, attributes, cache::CacheValidity::dirty(vfs::RequestNonce{1}), false,
                                     vfs::InodeType::File, std::nullopt));
    return inode;
  }
};

TEST_F(ExtendedAttributeTest, GetsAreAnsweredOnceByTheServerThenFromTheCache) {
  const InodeIdV1 f(model().make_file(1, "f"));
  model().set_xattr(f.value(), "user.a", "va");

  EXPECT_EQ(get(f, "user.a"), std::optional<std::string>("va"));
  EXPECT_EQ(get(f, "user.missing"), std::nullopt);
  EXPECT_EQ(gets(), 2u);
  // Both answers, the absent one too, are cached; a change at the server
  // made meanwhile is not seen.
  model().set_xattr(f.value(), "user.missing", "late");
  EXPECT_EQ(get(f, "user.a"), std::optional<std::string>("va"));
  EXPECT_EQ(get(f, "user.missing"), std::nullopt);
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(list(f), (Names{"user.a"})) << "the cached absence overrides the server's list";
}

TEST_F(ExtendedAttributeTest, NameLengthLimit) {
  const InodeIdV1 f(model().make_file(1, "f"));
  // Refused before any lookup, even for an inode nobody has.
  auto too_long = get_entry(InodeIdV1(12345), std::string(MAX_EXTENDED_ATTRIBUTE_NAME + 1, 'n'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), FileError::Kind::AttributeTooLong);
  EXPECT_EQ(gets(), 0u);
  EXPECT_EQ(cache().extended_attribute_cache.len(), 0u) << "nothing reserved";

  // The longest allowed name goes to the server, whatever it answers.
  (void)get_entry(f, std::string(MAX_EXTENDED_ATTRIBUTE_NAME, 'n'));
  EXPECT_EQ(gets(), 1u);
}

TEST_F(ExtendedAttributeTest, ServerErrorsAreReturnedAndNothingIsCached) {
  const InodeIdV1 gone(777);
  auto got = get_entry(gone, "user.a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), FileError::Kind::NoSuchFile);
  auto listed = list(gone);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), FileError::Kind::NoSuchFile);
  // The reservation was given back: an empty, evictable slot.
  const auto slot = cache().extended_attribute_cache.entry_state({gone, cache::ExtendedAttributeName("user.a")});
  EXPECT_TRUE(!slot || *slot == (cache::engine::EntryState{0, 0, false, true}));

  // The next get asks again.
  (void)get_entry(gone, "user.a");
  EXPECT_EQ(gets(), 2u);
}

TEST_F(ExtendedAttributeTest, AnInodeTheServerDoesNotKnowCostsNoRequest) {
  const InodeIdV1 fresh = uncommitted_file();
  EXPECT_EQ(get(fresh, "user.a"), std::nullopt);
  EXPECT_EQ(list(fresh), Names{});
  EXPECT_EQ(gets(), 0u);
  EXPECT_EQ(lists(), 0u);
}

TEST_F(ExtendedAttributeTest, ListsAskTheServerEveryTimeAndAddCachedAttributes) {
  const InodeIdV1 f(model().make_file(1, "f"));
  EXPECT_EQ(list(f), Names{});

  model().set_xattr(f.value(), "user.a", "1");
  EXPECT_EQ(get(f, "user.a"), std::optional<std::string>("1"));
  // An attribute this client set and has not committed yet: the server does
  // not list it, the cache does.
  ASSERT_FALSE(cache()
                   .extended_attribute_cache
                   .try_insert({f, cache::ExtendedAttributeName("user.local")},
                               cache::ExtendedAttributeEntry{"user.local", "v",
                                                             cache::CacheStatus::dirty(vfs::RequestNonce{1})})
                   .is_no_space());
  model().set_xattr(f.value(), "user.b", "2");
  EXPECT_EQ(list(f), (Names{"user.a", "user.b", "user.local"}));
  EXPECT_EQ(lists(), 2u);

  // Names from the server may be any bytes; they come back unchanged.
  const std::string invalid_utf8("user.\xff\xfe", 7);
  model().set_xattr(f.value(), invalid_utf8, "x");
  auto listed = list(f);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->contains(invalid_utf8));
  EXPECT_EQ(cache().extended_attribute_cache.len(), 2u) << "lists cache nothing";
}

class ExtendedAttributeConcurrency : public ExtendedAttributeTest {};

// A get whose answer comes after another task cached the attribute returns
// the cached entry and drops its own answer: the first insert wins.
TEST_F(ExtendedAttributeConcurrency, AGetThatFindsTheKeyFilledMeanwhileReturnsThatEntry) {
  const InodeIdV1 f(model().make_file(1, "f"));
  model().set_xattr(f.value(), "user.a", "old");
  server().add_fault(FaultRule::on(RequestCase::kGetExtendedAttribute, Fault::delayed(300ms)));
  auto slow = start(file_system().get_extended_attribute(f, "user.a", USER));
  ASSERT_TRUE(eventually([&] { return gets() == 1; }));

  // What a concurrent get of the same key leaves behind once it won.
  auto first = cache().extended_attribute_cache.try_insert(
      {f, cache::ExtendedAttributeName("user.a")},
      cache::ExtendedAttributeEntry{"user.a", "new", cache::CacheStatus::clean()});
  ASSERT_TRUE(first.is<cache::ExtendedAttributeCache::InsertResult::Inserted>()) << first.debug_text();
  auto late = finish_over_short_waits(slow);
  ASSERT_TRUE(late) << late.error().debug_text();
  EXPECT_EQ(late->read()->value, std::optional<std::string>("new"));
  EXPECT_EQ(late->value(), first.ref()->value()) << "the one entry";
  EXPECT_EQ(gets(), 1u);
}

class ExtendedAttributeAfterAFailedCommit : public testing::ReadOnlyFixture {};

// After a failed commit a change of an attribute, made as every change is
// (its entry changed under the entry's lock, then queued), is refused while
// it holds that lock. A get that found the entry before, and reads it once
// the lock goes, and a get made before the refusal's discard (held off here
// by a value lock this thread keeps) answer the server's value.
TEST_F(ExtendedAttributeAfterAFailedCommit, ARefusedChangeIsNeverSeen) {
  const InodeIdV1 file(model().make_file(directory_.value(), "file"));
  struct Case {
    std::string name;
    std::optional<std::string> changed_to;  // nothing: removed
  };
  const Case cases[] = {{"user.set", "refused"}, {"user.removed", std::nullopt}};
  for (const Case& c : cases) model().set_xattr(file.value(), c.name, "server");
  ASSERT_NO_FATAL_FAILURE(fail_commits());

  std::uint64_t nonce = 1000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = run(file_system().get_extended_attribute(file, c.name, std::nullopt));
    ASSERT_TRUE(checked.has_value());
    ASSERT_EQ(checked->read()->value, std::optional<std::string>("server"));
    const auto kept = keep_a_value_lock();
    {
      auto entry = checked->write();
      entry->value = c.changed_to;
      entry->status = cache::CacheStatus::dirty({++nonce});
      std::optional<kelvane_common::bytes::SharedBytes> value;
      if (c.changed_to) value = kelvane_common::bytes::SharedBytes::copy_from(std::as_bytes(std::span(*c.changed_to)));
      FileSystemTransaction change({nonce}, setxattr::SetExtendedAttribute{file, vfs::InodeType::File, c.name, value});
      const auto queued = file_system().transaction_scheduler()->queue_transaction(std::move(change), std::nullopt);
      ASSERT_FALSE(queued.has_value());
      EXPECT_EQ(queued.error().kind(), FileError::Kind::ReadOnly);
    }
    EXPECT_EQ(checked->read()->value, std::optional<std::string>("server"));
    auto again = run(file_system().get_extended_attribute(file, c.name, std::nullopt));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->read()->value, std::optional<std::string>("server"));
  }
}

}  // namespace
}  // namespace tamsel_client::operations
