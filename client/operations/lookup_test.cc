/*
 * Drives lookups and readlink through a file-system fixture whose model server can be scripted for
 * each request kind. The fixture counts LOOKUP, READDIR and GETATTR requests, which shows the path
 * each lookup took. The tests check that a first lookup sends one batch and seeds the caches, that
 * later misses are cheap, and that cached or uncommitted state answers with no request. They also
 * cover permission checks and the retry and disagreement paths between cache, listing and point
 * lookup. Cases that retry run on a fake clock, whose short timers the fixture advances until the
 * lookup completes.
 */
#include "client/operations/lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/scripted_service.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using lookup::LookupResult;
using service::testing::Reply;
using Kind = err::FileError::Kind;

// The three request kinds whose counts show which path a lookup took.
constexpr auto LOOKUP = fp::RequestOperation::kLookupInode;
constexpr auto READDIR = fp::RequestOperation::kReadDirectory;
constexpr auto GETATTR = fp::RequestOperation::kGetAttributes;

DirectoryEntryName name_of(const char* text) { return DirectoryEntryName::from_text(text); }

class LookupTest : public testing::FileSystemFixture {
 protected:
  explicit LookupTest(testing::FileSystemModelOptions options = {}) : FileSystemFixture(options) {}

  // Runs the lookup to completion; an error is returned, not thrown.
  kelvane_common::Result<LookupResult, err::FileError> lookup(std::uint64_t parent, const char* name,
                                                              std::optional<UnixUserV1> user = std::nullopt) {
    return run(file_system().lookup_inode(InodeIdV1(parent), name_of(name), user));
  }
  // For lookups that wait out retries on the fake clock.
  kelvane_common::Result<LookupResult, err::FileError> lookup_over_retries(std::uint64_t parent, const char* name) {
    // Started rather than run, so that the fixture can advance the fake clock through each short
    // retry wait until the lookup finishes.
    auto future = start(file_system().lookup_inode(InodeIdV1(parent), name_of(name), std::nullopt));
    return finish_over_short_waits(future);
  }
  // Zero growth in this total proves that a lookup was answered with no request at all.
  std::size_t all_requests() { return requests(LOOKUP) + requests(READDIR) + requests(GETATTR); }
  // Requests the server saw, scripted answers included.
  std::size_t seen(service::testing::RequestCase variant) {
    std::size_t count = 0;
    for (const auto& record : server().requests()) count += record.variant == variant ? 1 : 0;
    return count;
  }
  // Caches attributes that never expire, so that no request loads them.
  void cache_attributes(vfs::InodeAttributes attributes) {
    // Id and type are copied out before `attributes` is moved into the insert.
    const InodeIdV1 inode = attributes.inode_id;
    const vfs::InodeType type = attributes.inode_type;
    ASSERT_TRUE(cache().insert_inode(inode, std::move(attributes), cache::CacheValidity::never_expires(), true, type,
                                     std::nullopt));
  }
};

// A not-found result maps to inode id 0, which never equals a real child's id in these tests.
InodeIdV1 child_of(const LookupResult& result) {
  auto attributes = result.attributes();
  return attributes ? attributes->key() : InodeIdV1(0);
}

TEST_F(LookupTest, FirstLookupSendsOneBatchAndSeedsTheCachesForTheNext) {
  const auto d = model().make_directory(1, "d");
  const auto a = model().make_file(d, "a", "hello");
  const auto b = model().make_file(d, "b", "bee");
  model().make_file(d, "c");

  // The first lookup in `d` finds nothing cached, so it sends the point lookup and the listing
  // together.
  auto found = lookup(d, "a");
  ASSERT_TRUE(found) << found.error().debug_text();
  ASSERT_TRUE(found->is_found());
  EXPECT_EQ(child_of(*found), InodeIdV1(a));
  // 5 is the length of "hello": the child's attributes came with the lookup answer.
  EXPECT_EQ(found->unwrap_attributes().read()->attributes.size, 5u);
  EXPECT_EQ(requests(LOOKUP), 1u);
  EXPECT_EQ(requests(READDIR), 1u);
  EXPECT_EQ(requests(GETATTR), 1u) << "only the parent's attributes were loaded";
  EXPECT_TRUE(cache().dirent_cache.is_fully_cached(InodeIdV1(d))) << "the whole listing came in one page";

  // A listed sibling, with its attributes, and a name the listing proves
  // missing, all without a request.
  const auto before = all_requests();
  auto sibling = lookup(d, "b");
  ASSERT_TRUE(sibling && sibling->is_found());
  EXPECT_EQ(child_of(*sibling), InodeIdV1(b));
  // 3 is the length of "bee": the sibling's attributes were seeded from the listing page.
  EXPECT_EQ(sibling->unwrap_attributes().read()->attributes.size, 3u);
  auto missing = lookup(d, "zz");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->is_found());
  EXPECT_FALSE(missing->attributes().has_value());
  EXPECT_TRUE(missing->entry().read()->validity().is_clean());
  EXPECT_EQ(all_requests(), before);

  // The results hold their entries until they are dropped.
  const cache::directory::DirectoryEntryCache::Key key{InodeIdV1(d), name_of("a")};
  // Exactly one reference is held, by `found`, and none by the cache itself.
  EXPECT_EQ(cache().dirent_cache.engine().entry_state(key)->references, 1u);
  EXPECT_EQ(cache().attribute_cache.entry_state(InodeIdV1(a))->references, 1u);
  // Assigning an error destroys the LookupResult, which releases both of its references.
  found = kelvane_common::fail(err::FileError(Kind::InvalidArguments));
  EXPECT_EQ(cache().dirent_cache.engine().entry_state(key)->references, 0u);
  EXPECT_EQ(cache().attribute_cache.entry_state(InodeIdV1(a))->references, 0u);
  EXPECT_EQ(cache().dirent_cache.engine().entry_state(key)->reservations, 0u);
}

TEST_F(LookupTest, RecentListingMakesLaterMissesCheapPointLookups) {
  testing::FileSystemModelOptions options;
  options.directory_page_size = 1;  // a truncated page never proves the directory complete
  model().set_options(options);
  const auto d = model().make_directory(1, "d");
  model().make_file(d, "a");
  model().make_file(d, "b");

  // The first lookup sends the batch; with a page of one entry the directory is not proved
  // complete.
  ASSERT_TRUE(lookup(d, "b"));
  EXPECT_FALSE(cache().dirent_cache.is_fully_cached(InodeIdV1(d)));
  auto missing = lookup(d, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->is_found());
  // Two LOOKUPs: one in the batch and one sent alone, because the listing was recent.
  EXPECT_EQ(requests(LOOKUP), 2u);
  EXPECT_EQ(requests(READDIR), 1u) << "the second lookup sent no listing";
  // The answer is cached: asking again costs nothing.
  ASSERT_TRUE(lookup(d, "nope"));
  EXPECT_EQ(requests(LOOKUP), 2u);
}

TEST_F(LookupTest, DotEntriesOfAListingAreNeverInstalled) {
  testing::FileSystemModelOptions options;
  options.dot_entries = true;
  model().set_options(options);
  const auto d = model().make_directory(1, "d");
  model().make_file(d, "a");
  ASSERT_TRUE(lookup(d, "a"));
  // Neither pseudo-entry may become a directory-entry cache entry.
  EXPECT_FALSE(cache().dirent_cache.engine().get({InodeIdV1(d), name_of(".")}));
  EXPECT_FALSE(cache().dirent_cache.engine().get({InodeIdV1(d), name_of("..")}));
}

TEST_F(LookupTest, ValidNegativeEntriesAnswerWithoutARequest) {
  const auto d = model().make_directory(1, "d");
  // The parent's attributes are cached so that `lookup_inode` needs no GETATTR for the permission
  // check.
  cache_attributes(testing::directory_attributes(InodeIdV1(d), InodeIdV1::ROOT, "d"));
  const struct {
    const char* name;
    cache::CacheStatus status;
  } cases[] = {{"clean", cache::CacheStatus::clean()}, {"dirty", cache::CacheStatus::dirty({7})}};
  for (const auto& c : cases) {
    (void)cache().dirent_cache.insert_no_entry(InodeIdV1(d), name_of(c.name), c.status);
    auto result = lookup(d, c.name);
    ASSERT_TRUE(result) << c.name;
    EXPECT_FALSE(result->is_found()) << c.name;
    // The nested catch checks the exact message, then rethrows so that EXPECT_THROW sees the type.
    EXPECT_THROW(
        {
          try {
            (void)result->unwrap_attributes();
          } catch (const kelvane_common::error::BrokenInvariant& e) {
            EXPECT_STREQ(e.what(), "EntryNotFound does not have attributes");
            throw;
          }
        },
        kelvane_common::error::BrokenInvariant);
  }
  // Neither case reached the server, not even for the parent.
  EXPECT_EQ(all_requests(), 0u);
}

// A directory made here and not yet committed has only the names this client
// gave it: a name it lacks is answered without the server until the commit.
TEST_F(LookupTest, AnUncommittedDirectoryAnswersMissingNamesWithoutARequest) {
  delegate_root();
  vfs::CreateInodeParams directory;
  directory.inode_type = vfs::InodeType::Directory;
  directory.mode = 0755;
  auto made = run(file_system().create(InodeIdV1::ROOT, name_of("new"), directory, std::nullopt));
  ASSERT_TRUE(made) << made.error().debug_text();
  const auto d = made->inode_id.value();
  vfs::CreateInodeParams file = directory;
  file.inode_type = vfs::InodeType::File;
  ASSERT_TRUE(run(file_system().create(made->inode_id, name_of("kept"), file, std::nullopt)));

  const auto before = all_requests();
  // Each missing name is answered from the uncommitted directory's cache, and "absent" asked twice
  // hits its stored negative entry.
  for (const char* name : {"absent", "other", "absent"}) {
    auto result = lookup(d, name);
    ASSERT_TRUE(result) << name << ": " << result.error().debug_text();
    EXPECT_FALSE(result->is_found()) << name;
  }
  // A name this client created is found in the cache as well.
  auto kept = lookup(d, "kept");
  ASSERT_TRUE(kept && kept->is_found());
  EXPECT_EQ(all_requests(), before);

  // Committed, the directory is the server's too: a new name is asked there.
  sync();
  const auto lookups = requests(LOOKUP);
  auto later = lookup(d, "later");
  ASSERT_TRUE(later) << later.error().debug_text();
  EXPECT_FALSE(later->is_found());
  EXPECT_EQ(requests(LOOKUP), lookups + 1);
}

// Names live only in directories: a lookup in anything else is NotDirectory,
// as the server answers, also in a file made here that the server does not
// know yet (whose misses the cache would answer alone).
TEST_F(LookupTest, ALookupInANonDirectoryIsNotDirectoryOnEveryPath) {
  delegate_root();
  const auto committed = model().make_file(1, "committed", "x");
  vfs::CreateInodeParams file;
  file.inode_type = vfs::InodeType::File;
  file.mode = 0644;
  auto uncommitted = run(file_system().create(InodeIdV1::ROOT, name_of("uncommitted"), file, std::nullopt));
  ASSERT_TRUE(uncommitted) << uncommitted.error().debug_text();
  // One parent the server knows and one it does not; both must fail the same way before any lookup
  // is tried.
  for (const std::uint64_t parent : {committed, uncommitted->inode_id.value()}) {
    SCOPED_TRACE(parent);
    auto result = lookup(parent, "inside");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), err::FileError::Kind::NotDirectory);
  }
}

TEST_F(LookupTest, SearchNeedsTheExecuteBitOfTheUsersClass) {
  const InodeIdV1 d(0x50);
  // Mode 0710, owner 5, group 6: a user with uid 5 gets the owner's execute bit, uid 7 in group 6
  // gets the group's execute bit, and uid 7 in group 7 falls to the other bits, which are 0.
  cache_attributes(testing::directory_attributes(d, InodeIdV1::ROOT, "d", 0710, 5, 6));
  (void)cache().dirent_cache.insert_no_entry(d, name_of("x"), cache::CacheStatus::clean());
  const struct {
    UnixUserV1 user;
    bool allowed;
  } cases[] = {{{5, 9}, true}, {{7, 6}, true}, {{7, 7}, false}};
  for (const auto& c : cases) {
    auto result = lookup(d.value(), "x", c.user);
    EXPECT_EQ(result.has_value(), c.allowed) << c.user.uid << ":" << c.user.gid;
    if (!c.allowed) EXPECT_EQ(result.error().kind(), Kind::InsufficientPermissions);
  }
  EXPECT_TRUE(lookup(d.value(), "x", std::nullopt)) << "no user, no mode-bit check";
  // The cached parent and the cached negative entry answered every case.
  EXPECT_EQ(all_requests(), 0u);
}

TEST_F(LookupTest, ACleanEntryWhoseInodeTheServerLostIsExpiredAndAskedAgain) {
  const auto d = model().make_directory(1, "d");
  (void)cache().dirent_cache.insert(InodeIdV1(d), name_of("gone"), InodeIdV1(0x999), cache::CacheStatus::clean());
  kelvane_common::log::Capture capture;
  auto result = lookup_over_retries(d, "gone");
  ASSERT_TRUE(result) << result.error().debug_text();
  EXPECT_FALSE(result->is_found());
  EXPECT_EQ(capture.count_containing("lookup_inode_skip_permissions: read inconsistency detected, retrying..."), 1u);
  // Only the retry reached the point lookup; the first attempt stopped at the attributes.
  EXPECT_EQ(requests(LOOKUP), 1u);
}

TEST_F(LookupTest, ADirtyEntryWhoseInodeTheServerLostIsKeptUntilItIsCommitted) {
  const auto d = model().make_directory(1, "d");
  const InodeIdV1 parent(d);
  (void)cache().dirent_cache.insert(parent, name_of("mine"), InodeIdV1(0x999), cache::CacheStatus::dirty({3}));
  auto future = start(file_system().lookup_inode(parent, name_of("mine"), std::nullopt));
  // Three retry timers in a row show the lookup keeps failing without ever asking the server.
  for (int retry = 0; retry < 3; ++retry) {
    ASSERT_TRUE(advance_when_next_timer_is(std::chrono::milliseconds(1))) << retry;
  }
  {
    auto entry = cache().dirent_cache.lookup(parent, name_of("mine"));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->read()->is_dirty());
  }
  EXPECT_EQ(requests(LOOKUP), 0u);
  // Once the change is committed the entry is an ordinary clean one.
  cache().dirent_cache.mark_clean({3}, parent, name_of("mine"));
  auto result = finish_over_short_waits(future);
  ASSERT_TRUE(result) << result.error().debug_text();
  EXPECT_FALSE(result->is_found());
  EXPECT_EQ(requests(LOOKUP), 1u);
}

TEST_F(LookupTest, AListingThatShowsTheNameWinsOverAPointLookupThatMissesIt) {
  const auto d = model().make_directory(1, "d");
  const auto a = model().make_file(d, "a", "xyz");
  // The scripted point lookup answers with an empty response, meaning not found, while the model's
  // listing still shows "a".
  server().set_responder(LOOKUP, [](const fp::RequestOperation&) {
    Reply reply;
    (void)reply.response.mutable_lookup_response();
    return reply;
  });
  kelvane_common::log::Capture capture;
  auto result = lookup(d, "a");
  ASSERT_TRUE(result) << result.error().debug_text();
  ASSERT_TRUE(result->is_found());
  EXPECT_EQ(child_of(*result), InodeIdV1(a));
  // 3 is the length of "xyz": the listing's attributes were used for the child.
  EXPECT_EQ(result->unwrap_attributes().read()->attributes.size, 3u);
  EXPECT_TRUE(capture.contains("Using the readdir-positive entry instead of installing a negative dentry."));
}

TEST_F(LookupTest, AListedEntryWithoutLocationMakesTheLookupTryAgain) {
  const auto d = model().make_directory(1, "d");
  server().set_responder(LOOKUP, [](const fp::RequestOperation&) {
    Reply reply;
    (void)reply.response.mutable_lookup_response();
    return reply;
  });
  server().set_responder(READDIR, [](const fp::RequestOperation&) {
    Reply reply;
    auto* page = reply.response.mutable_read_directory_response();
    // The listing shows the name with no location, so there is no usable view and the attempt must
    // retry.
    page->add_entries()->set_name("a");  // no location
    return reply;
  });
  kelvane_common::log::Capture capture;
  auto result = lookup_over_retries(d, "a");
  ASSERT_TRUE(result) << result.error().debug_text();
  EXPECT_FALSE(result->is_found()) << "the retry trusts the point lookup";
  EXPECT_EQ(capture.count_containing("the readdir entry was incomplete; retrying lookup."), 1u);
  EXPECT_EQ(seen(READDIR), 1u);
  // The retry sent a point lookup alone because the first batch left a recent listing; the empty
  // answer is then taken as not found.
  EXPECT_EQ(seen(LOOKUP), 2u) << "a batch of two, then one point lookup";
}

TEST_F(LookupTest, PointLookupAnswersAreCheckedBeforeTheyAreInstalled) {
  testing::FileSystemModelOptions options;
  options.directory_page_size = 1;  // the directory never becomes fully cached
  model().set_options(options);
  const auto d = model().make_directory(1, "d");
  model().make_file(d, "a");
  model().make_file(d, "b");
  // Shape 0 answers empty, a valid negative. Shape 1 sets only an offset with no inode id, which
  // is malformed.
  std::atomic<int> shape{0};
  server().set_responder(LOOKUP, [&](const fp::RequestOperation&) {
    Reply reply;
    auto* response = reply.response.mutable_lookup_response();
    if (shape == 1) response->set_offset(4);
    return reply;
  });
  const struct {
    int shape;
    const char* name;
    std::optional<Kind> error;
  } cases[] = {{0, "empty", std::nullopt}, {1, "offset-only", Kind::GenericFailure}};
  for (const auto& c : cases) {
    shape = c.shape;
    auto result = lookup(d, c.name);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), *c.error);
      EXPECT_NE(result.error().debug_text().find("unexpected lookup response: LookupResponse"), std::string::npos);
      const auto state = cache().dirent_cache.engine().entry_state({InodeIdV1(d), name_of(c.name)});
      // A malformed answer leaves no value cached and no reservation held.
      EXPECT_TRUE(!state || (!state->has_value && state->reservations == 0)) << "nothing cached, nothing held";
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_FALSE(result->is_found());
    }
  }
}

class LookupWithoutAttributesTest : public LookupTest {
 protected:
  static testing::FileSystemModelOptions options() {
    testing::FileSystemModelOptions options;
    // The model answers lookups without attributes, so the child's attributes must be fetched on
    // their own.
    options.lookup_attributes = false;
    return options;
  }
  LookupWithoutAttributesTest() : LookupTest(options()) {}
};

TEST_F(LookupWithoutAttributesTest, AnAnswerWithoutAttributesLoadsThemSeparately) {
  const auto d = model().make_directory(1, "d");
  const auto a = model().make_file(d, "a", "12");
  auto result = lookup(d, "a");
  ASSERT_TRUE(result && result->is_found());
  EXPECT_EQ(child_of(*result), InodeIdV1(a));
  EXPECT_EQ(result->unwrap_attributes().read()->attributes.size, 2u);
  // Two GETATTRs: the parent's, for the permission check, and then the child's, because the answer
  // carried no attributes.
  EXPECT_EQ(requests(GETATTR), 2u) << "the parent's, then the child's";
}

class ReadlinkTest : public LookupTest {
 protected:
  kelvane_common::Result<std::string, err::FileError> readlink(std::uint64_t inode,
                                                               std::optional<UnixUserV1> user = std::nullopt) {
    return run(file_system().readlink(InodeIdV1(inode), user));
  }
};

TEST_F(ReadlinkTest, ATargetCostsOneAttributeFetchThenComesFromTheCache) {
  const auto link = model().make_symlink(1, "l", "../some/where");
  // The first call fetches the link's attributes once; the second is served from the cache.
  EXPECT_EQ(readlink(link), "../some/where");
  EXPECT_EQ(readlink(link), "../some/where");
  EXPECT_EQ(requests(GETATTR), 1u);
}

TEST_F(ReadlinkTest, OnlyReadableLinksWithATargetAnswer) {
  const auto file = model().make_file(1, "f");
  const auto directory = model().make_directory(1, "d");
  // Mode 0700 owned by 5:5, so only that user may read the link.
  vfs::InodeAttributes private_link = testing::file_attributes(InodeIdV1(0x60), {{InodeIdV1::ROOT, "p"}}, 0700, 5, 5);
  private_link.inode_type = vfs::InodeType::Symlink;
  private_link.symlink_target = "t";
  cache_attributes(private_link);
  vfs::InodeAttributes empty_link = private_link;
  empty_link.inode_id = InodeIdV1(0x61);
  empty_link.symlink_target.reset();
  cache_attributes(empty_link);

  const struct {
    std::uint64_t inode;
    std::optional<UnixUserV1> user;
    Kind error;
    bool logged;
  } cases[] = {
      {file, std::nullopt, Kind::InvalidArguments, false},
      {directory, std::nullopt, Kind::InvalidArguments, false},
      {0x60, UnixUserV1{6, 6}, Kind::InsufficientPermissions, false},
      {0x61, std::nullopt, Kind::InvalidArguments, true},
      {0x62, std::nullopt, Kind::NoSuchFile, false},
  };
  // The cases are a file and a directory (wrong type), user 6:6 on the private link (no read
  // permission), a symlink with no target (logged), and inode 0x62, which nothing cached here and
  // whose load reports NoSuchFile.
  for (const auto& c : cases) {
    kelvane_common::log::Capture capture;
    auto result = readlink(c.inode, c.user);
    ASSERT_FALSE(result) << c.inode;
    EXPECT_EQ(result.error().kind(), c.error) << c.inode;
    EXPECT_EQ(capture.contains("is a symlink but has no target (attributes: "), c.logged) << c.inode;
  }
  // The owner's read bit lets 5:5 read the same link.
  EXPECT_EQ(readlink(0x60, UnixUserV1{5, 5}), "t");
}

}  // namespace
}  // namespace tamsel_client::operations
