/*
 * Tests directory listing in DirectoryEntryCache: snapshot_and_synchronize_directory and
 * populate_from_readdir run against a scripted readdir service on a fake clock, and align_snapshot
 * is checked on its own. Each fixture builds an entry cache of a given capacity with 30 s entry
 * validity, plus an attribute cache that holds DIR as a directory. A test seeds the cache through
 * the insert helpers and queues server answers in a shared ReaddirScript. It then runs list() and
 * inspects the snapshot, the recorded calls, the cached values, the fully-cached mark and the
 * captured log. Time moves only when an answer's server_time advances the clock or when list()
 * jumps it to the next timer.
 */
#include "client/cache/directory/directory_snapshot.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/service/tamsel_service.h"
#include "client/service/testing/unimplemented_service.h"
#include "common/async/testing/run.h"
#include "common/log/log.h"
#include "common/time/clock.h"

namespace tamsel_client::cache::directory {
namespace {

using namespace std::chrono_literals;
using err::FileError;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using service::ReadDirectoryPage;
namespace time = kelvane_common::time;
namespace wire = kelvane_common::proto::file_protocol;

// DIR is the directory every listing reads; OTHER_DIR holds entries that must stay out of DIR's
// listing, or takes its own expiry.
constexpr InodeIdV1 DIR{0x20};
constexpr InodeIdV1 OTHER_DIR{0x21};
// Every listing passes this user, and MergesServerPages checks that each readdir call carries it.
const UnixUserV1 USER{1000, 100};

DirectoryEntryName name(const char* text) { return DirectoryEntryName::from_text(text); }

// A listed entry; `inode` 0 leaves the inode location out.
wire::DirectoryEntry listed(const char* entry_name, std::uint64_t inode, std::optional<std::uint64_t> offset = {}) {
  // A listed entry's own offset is kept on the wire but does not fix its snapshot position: "new",
  // listed at offset 12, lands at index 4 and so gets offset 4 + 3 = 7.
  wire::DirectoryEntry entry;
  entry.set_name(entry_name);
  // An inode of 0 leaves the location unset, which makes the cache skip the entry and leave the
  // directory unmarked.
  if (inode != 0) entry.mutable_inode_location()->set_inode_id(inode);
  if (offset) entry.set_offset(*offset);
  return entry;
}

// A truncated page with a next offset tells the listing where to continue; a truncated page
// without one is the error case in FailedListingsMarkNothing.
ReadDirectoryPage page(std::vector<wire::DirectoryEntry> entries, bool truncated = false,
                       std::optional<std::uint64_t> next_offset = {}) {
  ReadDirectoryPage out;
  for (auto& entry : entries) *out.add_entries() = std::move(entry);
  out.set_is_truncated(truncated);
  // Without `next_offset` the field stays unset rather than 0, so a truncated page built this way
  // has no continuation at all.
  if (next_offset) out.set_next_offset(*next_offset);
  return out;
}

// The server's answers to readdir, in order, and the calls it received.
struct ReaddirScript {
  // One scripted reply: either a page or a FileError, plus the time the fake clock moves before
  // the reply is returned.
  struct Answer {
    kelvane_common::Result<ReadDirectoryPage, FileError> page;
    time::Duration server_time{0};  // the fake clock moves this much while the server "works"
  };
  // The arguments of one read_directory call, kept so that tests can check inode, offset, verifier
  // and user.
  struct Call {
    InodeIdV1 inode;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> verifier;
    service::OptionalUser user;
  };
  // Consumed front to back, one answer per call; the calls are appended in the same order.
  std::deque<Answer> answers;
  std::vector<Call> calls;

  // Queues a page that returns at once, with no server time.
  void add(ReadDirectoryPage answer) { answers.push_back({std::move(answer)}); }
  // A nonzero server_time lets a single failing call push the elapsed retry time past five
  // minutes, as RestartsPastFiveMinutesLogAnErrorEachTime does with 301 s.
  void add_error(FileError::Kind kind, time::Duration server_time = time::Duration::zero()) {
    answers.push_back({kelvane_common::fail(FileError(kind)), server_time});
  }
  // An absent offset maps to all ones, so it stays distinct from an explicit 0; the expected {0,
  // 7} therefore shows that the first call sends offset 0.
  [[nodiscard]] std::vector<std::uint64_t> offsets() const {
    std::vector<std::uint64_t> out;
    for (const auto& call : calls) out.push_back(call.offset.value_or(~std::uint64_t{0}));
    return out;
  }
};

// Only read_directory and clone_box are overridden; any other service call falls through to
// UnimplementedService.
class ScriptedDirectoryService final : public service::testing::UnimplementedService {
 public:
  explicit ScriptedDirectoryService(std::shared_ptr<ReaddirScript> script) : script_(std::move(script)) {}
  // Clones copy script_, which is a shared_ptr, so calls made through any copy land in the test's
  // own script.
  [[nodiscard]] std::unique_ptr<service::TamselService> clone_box() const override {
    return std::make_unique<ScriptedDirectoryService>(*this);
  }

  service::ServiceResult<ReadDirectoryPage> read_directory(InodeIdV1 inode, std::optional<std::uint64_t> offset,
                                                           std::optional<std::uint64_t> verifier,
                                                           service::OptionalUser user) const override {
    // The local copy keeps the script alive inside the coroutine frame, whatever happens to this
    // service object while the call is suspended.
    auto script = script_;
    // The call is recorded before any answer is chosen, so even a call with nothing scripted is
    // counted.
    script->calls.push_back({inode, offset, verifier, user});
    // Running out of answers fails with a ServerError. FailedListingsMarkNothing checks the queue
    // is empty afterwards, which shows each listing stopped at its failing page.
    if (script->answers.empty()) co_return kelvane_common::fail(FileError::server_error("no scripted readdir answer"));
    auto answer = std::move(script->answers.front());
    script->answers.pop_front();
    // The clock moves before the reply, so the listing sees that much time elapsed across the
    // call.
    if (answer.server_time > time::Duration::zero()) time::fake_clock()->advance(answer.server_time);
    co_return std::move(answer.page);
  }

 private:
  std::shared_ptr<ReaddirScript> script_;
};

// Parks the awaited result in an optional, so the polling loop in list() can tell when the listing
// has finished.
template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

using ListResult = kelvane_common::Result<DirectorySnapshot, FileError>;

// Names in snapshot order, compared as raw bytes.
std::vector<std::string> names_of(const DirectorySnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& entry : snapshot.entries) out.emplace_back(entry.name.bytes());
  return out;
}

class DirectorySnapshotTest : public ::testing::Test {
 protected:
  // A capacity of 64 leaves room for every test; the subclasses pass 2 and 1 to force a full cache
  // and evictions. Entries stay valid for 30 s, which MergesServerPages uses to expire one entry
  // by advancing 31 s.
  explicit DirectorySnapshotTest(std::size_t capacity = 64)
      : cache_(*DirectoryEntryCache::create(capacity, 30s)),
        attributes_(*engine::CacheEngineBuilder::build_hash_map<InodeIdV1, InodeMetadata>(4)) {
    // AnswersFromTheCacheAloneWhenItCan compares each snapshot's directory_attributes with these
    // values; the entry never expires, so list() always finds DIR.
    directory_attributes_.inode_id = DIR;
    directory_attributes_.inode_type = vfs::InodeType::Directory;
    directory_attributes_.mode = 0755;
    (void)attributes_.try_insert(
        DIR, InodeMetadata{vfs::InodeType::Directory, directory_attributes_, CacheValidity::never_expires()});
  }

  // Runs one listing on the test thread; the fake clock jumps to each sleep
  // the listing waits on, and `sleeps_` records how long each was.
  ListResult list(bool known_to_server = true, bool stop_at_first_entry = false) {
    // The listing takes DIR's cached metadata by value; a missing entry fails the expectation
    // before the move that follows.
    auto directory = attributes_.get(DIR);
    EXPECT_TRUE(directory);
    std::optional<ListResult> result;
    std::exception_ptr failure;
    // Any exception that escapes the coroutine reaches the completion handler, and the loop below
    // rethrows it on the test thread.
    asio::co_spawn(io_,
                   store_into(cache_.snapshot_and_synchronize_directory(
                                  std::move(*directory), service::OwnedTamselServiceClient::create(
                                                             ScriptedDirectoryService(script_)),
                                  USER, known_to_server, stop_at_first_entry),
                              &result),
                   [&failure](std::exception_ptr e) { failure = e; });
    // Runs the io_context until it is idle, then jumps to the earliest timer. For example, a first
    // DirectoryModified leaves a timer 100 ms ahead, so sleeps_ gains 100 ms and the retry runs.
    for (;;) {
      kelvane_common::async::testing::drain(io_);
      if (failure) std::rethrow_exception(failure);
      if (result) return std::move(*result);
      const auto next = clock_->next_timer();
      // With no result and no timer pending, nothing could ever resume the listing, so the loop
      // throws instead of spinning.
      if (next == time::Instant::max()) throw std::logic_error("the listing waits on nothing");
      sleeps_.push_back(next - clock_->now());
      clock_->advance_to_next_timer();
    }
  }

  // Marks the directory through the same finalize path that a Deferred outcome uses. It takes the
  // partition's current token and an expiry of DEFAULT_DIRECTORY_EXPIRY from now.
  void mark_fully_cached(InodeIdV1 directory = DIR) {
    auto token = cache_.engine().get_partition(directory).token;
    ASSERT_TRUE(cache_.finalize_after_skipped_insert(
        PendingDirectoryCompletion{token, time::now() + DEFAULT_DIRECTORY_EXPIRY, directory}));
  }

  void insert(const char* entry_name, std::uint64_t inode, const CacheStatus& status) {
    ASSERT_TRUE(cache_.insert(DIR, name(entry_name), InodeIdV1(inode), status).ref());
  }
  // Inserts a dirty negative entry, so the name is hidden from listings even while the server
  // still lists it.
  void insert_deleted(const char* entry_name, std::uint64_t nonce) {
    ASSERT_TRUE(cache_.insert_no_entry(DIR, name(entry_name), CacheStatus::dirty(vfs::RequestNonce{nonce})).ref());
  }

  // The cached value of a name in DIR, whatever its validity.
  std::optional<DirectoryEntryValue> cached(const char* entry_name) {
    // Reads the engine directly rather than calling lookup, so expired and dirty values still show
    // here.
    auto ref = cache_.engine().get(DirectoryEntryCache::Key{DIR, name(entry_name)});
    if (!ref) return std::nullopt;
    return *ref->read();
  }

  // Declared first, so the fake clock is installed before the cache and the attribute engine are
  // built, and is destroyed after them.
  time::ScopedFakeClock clock_;
  // Collects log lines for contains and count_containing.
  kelvane_common::log::Capture log_;
  asio::io_context io_;
  DirectoryEntryCache cache_;
  engine::CacheEngine<InodeIdV1, InodeMetadata> attributes_;
  vfs::InodeAttributes directory_attributes_;
  // Shared with every service clone, so answers queued here reach whichever copy the client ends
  // up using.
  std::shared_ptr<ReaddirScript> script_ = std::make_shared<ReaddirScript>();
  std::vector<time::Duration> sleeps_;
};

// The snapshot holds the positive entries only: dirty "ab" is listed, while dirty-negative "gone"
// and clean-negative "absent" are not. Bytewise order puts "a" before "ab" before "b".
TEST_F(DirectorySnapshotTest, AnswersFromTheCacheAloneWhenItCan) {
  struct Case {
    const char* label;
    bool fully_cached;
    bool known_to_server;
  };
  for (const Case& c : {Case{"fully cached", true, true}, Case{"created locally, not marked", false, false}}) {
    SCOPED_TRACE(c.label);
    // Clears DIR's entries and its mark left over from the previous case.
    cache_.remove_inode(DIR);
    insert("b", 0x31, CacheStatus::clean());
    insert("ab", 0x32, CacheStatus::dirty(vfs::RequestNonce{4}));
    insert("a", 0x33, CacheStatus::clean());
    insert_deleted("gone", 5);
    ASSERT_TRUE(cache_.insert_no_entry(DIR, name("absent"), CacheStatus::clean()).ref());
    // Only the first case marks the directory; the second answers from the cache because
    // known_to_server is false.
    if (c.fully_cached) mark_fully_cached();

    auto result = list(c.known_to_server);
    ASSERT_TRUE(result) << result.error().debug_text();
    EXPECT_TRUE(script_->calls.empty());
    EXPECT_EQ(names_of(*result), (std::vector<std::string>{"a", "ab", "b"}));
    // Cached entries carry no attributes, and offsets run 3, 4, 5 by position.
    for (std::size_t i = 0; i < result->entries.size(); ++i) {
      EXPECT_EQ(result->entries[i].offset.value(), i + 3);
      EXPECT_FALSE(result->entries[i].attributes);
    }
    // Index 1 is "ab", the dirty local entry, which keeps its inode 0x32.
    EXPECT_EQ(result->entries[1].inode_id, InodeIdV1(0x32));
    // No sleep and no server time, so the gather instant equals the current time.
    EXPECT_EQ(result->gather_time, clock_->now());
    EXPECT_EQ(result->directory_attributes, directory_attributes_);
    EXPECT_TRUE(result->debug_text().starts_with("DirectorySnapshot { entry_count: 3, gather_time: Instant { "))
        << result->debug_text();
  }
}

TEST_F(DirectorySnapshotTest, MergesServerPagesWithLocalChangesAndMarksTheDirectory) {
  insert("expired", 0x30, CacheStatus::clean());
  // 31 s passes the 30 s validity of "expired", while the entries inserted afterwards stay valid.
  clock_->advance(31s);
  insert("local", 0x31, CacheStatus::dirty(vfs::RequestNonce{1}));  // the server does not know it yet
  insert("mine", 0x32, CacheStatus::dirty(vfs::RequestNonce{2}));   // the server lists an older inode
  insert_deleted("deleted", 3);                                      // the server still lists it
  insert("stale", 0x34, CacheStatus::clean());                       // gone at the server
  insert("kept", 0x35, CacheStatus::clean());
  // Every later expiry is checked relative to this instant.
  const auto gather = clock_->now();

  auto with_attributes = listed("new", 0x36, 12);
  with_attributes.mutable_attributes()->set_size(99);
  // Truncated with next offset 7, so the second call asks for offset 7; "." and ".." are dropped.
  script_->add(page({listed(".", 0x20), listed("..", 0x1), listed("deleted", 0x33), listed("expired", 0x30, 4),
                     listed("kept", 0x35)},
                    true, 7));
  script_->add(page({listed("mine", 0x99), std::move(with_attributes)}));

  auto result = list();
  ASSERT_TRUE(result) << result.error().debug_text();
  // The first call sends offset 0 and verifier 0.
  EXPECT_EQ(script_->offsets(), (std::vector<std::uint64_t>{0, 7}));
  for (const auto& call : script_->calls) {
    EXPECT_EQ(call.inode, DIR);
    EXPECT_EQ(call.verifier, std::optional<std::uint64_t>(0));
    EXPECT_EQ(call.user, std::optional<UnixUserV1>(USER));
  }
  // The snapshot holds the server's names, plus dirty "local", plus "stale", which is still cached
  // at gather time even though it leaves the cache afterwards. Locally deleted "deleted" is left
  // out.
  EXPECT_EQ(names_of(*result), (std::vector<std::string>{"expired", "kept", "local", "mine", "new", "stale"}));
  // Index 3 is "mine": it keeps the dirty inode 0x32 over the listed 0x99.
  EXPECT_EQ(result->entries[3].inode_id, InodeIdV1(0x32)) << "a local change wins over the listing";
  EXPECT_EQ(result->entries[4].offset.value(), 7u);
  ASSERT_TRUE(result->entries[4].attributes) << "the attributes the server listed stay with the entry";
  EXPECT_EQ(result->entries[4].attributes->size, 99u);
  EXPECT_FALSE(result->entries[3].attributes) << "a cached name carries none";
  EXPECT_EQ(result->gather_time, gather);

  EXPECT_FALSE(cached("stale")) << "a clean name the server no longer lists leaves the cache";
  EXPECT_TRUE(log_.contains(
      "[state] synchronize_directory_with_server: removed deleted entry DirectoryEntryName(\"stale\") from directory "
      "inode InodeId(0x20)"));
  EXPECT_EQ(cached("local")->validity(), CacheValidity::dirty(vfs::RequestNonce{1}));
  EXPECT_EQ(cached("mine")->as_positive()->inode_id, InodeIdV1(0x32));
  EXPECT_EQ(cached("deleted"), DirectoryEntryValue::negative(CacheValidity::dirty(vfs::RequestNonce{3})));
  EXPECT_TRUE(log_.contains("found dirty negative entry DirectoryEntryName(\"deleted\"), inode InodeId(0x20)"));
  EXPECT_TRUE(log_.contains("found invalid entry DirectoryEntryName(\"expired\"), inode InodeId(0x30)"));
  // "kept" was inserted at the gather instant, so its 30 s clean validity ends at gather + 30 s,
  // not at gather + 300 s.
  EXPECT_EQ(cached("kept")->validity(), CacheValidity::clean_until(gather + 30s, std::nullopt))
      << "a valid cached entry is never replaced by the listing";
  // "expired" is relearned from the listing and "new" is learned fresh; both are valid for 300 s.
  for (const char* learned : {"expired", "new"}) {
    SCOPED_TRACE(learned);
    ASSERT_TRUE(cached(learned));
    EXPECT_TRUE(cached(learned)->valid_at(gather + 299s));
  }
  EXPECT_EQ(cached("new")->validity(), CacheValidity::clean_until(gather + 300s, std::nullopt));
  EXPECT_FALSE(cached(".") || cached(".."));

  // The mark runs 300 s from the gather instant: it still holds at 299 s and is gone at 300 s.
  EXPECT_TRUE(cache_.is_fully_cached(DIR));
  clock_->advance(299s);
  EXPECT_TRUE(cache_.is_fully_cached(DIR));
  clock_->advance(1s);
  EXPECT_FALSE(cache_.is_fully_cached(DIR));
}

// A negative entry that no longer holds (expired, or a removal withdrawn
// because it will never be committed) leaves the name's absence unknown:
// the directory's fully-cached mark no longer answers for it, the server
// does.
TEST_F(DirectorySnapshotTest, ANegativeEntryThatNoLongerHoldsWithdrawsTheFullyCachedMark) {
  insert("a", 0x31, CacheStatus::clean());
  insert_deleted("gone", 5);
  mark_fully_cached();
  {
    auto ref = cache_.engine().get(DirectoryEntryCache::Key{DIR, name("gone")});
    ASSERT_TRUE(ref);
    // Withdrawing the dirty removal makes the absence of "gone" unknown, so the listing below must
    // ask the server despite the mark.
    ref->write()->withdraw_unsent();
  }
  script_->add(page({listed("a", 0x31), listed("gone", 0x32)}));

  auto result = list();
  ASSERT_TRUE(result) << result.error().debug_text();
  // Exactly one readdir call shows that the mark did not answer the listing on its own.
  EXPECT_EQ(script_->calls.size(), 1u);
  EXPECT_EQ(names_of(*result), (std::vector<std::string>{"a", "gone"}));
}

TEST(AlignSnapshotTest, PutsCachedAndListedEntriesInNameOrderOnce) {
  // Listed entries (inodes below 10) carry attributes, cached ones (10 and
  // up) none. Of a name listed twice the first stands.
  using Listed = std::vector<std::pair<std::string, std::uint64_t>>;
  // An entry's offset is set to its inode, so the aligned offsets checked below can only come from
  // position.
  auto entry = [](const std::string& text, std::uint64_t inode) {
    return vfs::DirectoryEntry{InodeIdV1(inode), DirectoryEntryName::from_text(text), kelvane_common::types::DirentOffset(inode),
                               std::nullopt};
  };
  struct Case {
    const char* label;
    Listed cached;
    std::vector<Listed> pages;
    Listed expected;  // name and inode, at offsets 3, 4, ...
  };
  // Per its comment, this name sorts after every ASCII name, so the bytes must compare unsigned.
  // In the out-of-order case it lands last, and "b" precedes "ba" because a prefix sorts first.
  const std::string high("\xc3\xa9");  // sorts after every ASCII name
  const Case cases[] = {
      {"cached only", {{"b", 10}, {"a", 11}}, {}, {{"a", 11}, {"b", 10}}},
      {"one page in order", {}, {{{"a", 1}, {"ab", 2}, {"b", 3}}}, {{"a", 1}, {"ab", 2}, {"b", 3}}},
      {"pages out of order, a prefix first, bytes unsigned",
       {},
       {{{high, 1}, {"ba", 2}}, {{"b", 3}, {"a", 4}}},
       {{"a", 4}, {"b", 3}, {"ba", 2}, {high, 1}}},
      {"a name listed again on a later page", {}, {{{"b", 1}, {"a", 2}}, {{"a", 3}, {"c", 4}}},
       {{"a", 2}, {"b", 1}, {"c", 4}}},
      {"cached names among listed ones", {{"d", 10}, {"a", 11}}, {{{"e", 1}}, {{"c", 2}, {"b", 3}}},
       {{"a", 11}, {"b", 3}, {"c", 2}, {"d", 10}, {"e", 1}}},
      {"empty pages", {}, {{}, {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cached entries, keyed by name, as align_snapshot receives them.
    DirectoryEntryCache::SnapshotMap cached;
    for (const auto& [text, inode] : c.cached) cached.emplace(DirectoryEntryName::from_text(text), entry(text, inode));
    DirectoryEntryCache::ListedPages pages;
    for (const auto& listed_page : c.pages) {
      // Each page is constructed for DIR before its entries are appended.
      auto& out = pages.emplace_back(DIR);
      for (const auto& [text, inode] : listed_page) {
        auto listed_entry = entry(text, inode);
        // The size is set to the inode so that the check below can see each listed entry's own
        // attributes survive the reordering.
        listed_entry.attributes.emplace().size = inode;
        out.push_back(listed_entry);
      }
    }
    // In the "listed again" case, "a" from the first page (inode 2) stands over its repeat on the
    // later page (inode 3).
    const auto aligned = DirectoryEntryCache::align_snapshot(DIR, std::move(cached), std::move(pages));
    ASSERT_EQ(aligned.size(), c.expected.size());
    for (std::size_t i = 0; i < aligned.size(); ++i) {
      EXPECT_EQ(aligned[i].name.bytes(), c.expected[i].first) << i;
      EXPECT_EQ(aligned[i].inode_id, InodeIdV1(c.expected[i].second)) << i;
      EXPECT_EQ(aligned[i].offset.value(), i + 3) << i;
      // Listed entries keep their attributes through the reordering.
      ASSERT_EQ(aligned[i].attributes.has_value(), c.expected[i].second < 10) << i;
      if (aligned[i].attributes) EXPECT_EQ(aligned[i].attributes->size, c.expected[i].second) << i;
    }
  }
}

TEST_F(DirectorySnapshotTest, DirectoryModifiedRestartsFromTheBeginningWithBackoff) {
  // Pages at offsets 0 and 5 succeed. The call at 9 starts seven DirectoryModified replies, and
  // the final full page lists "a" and "c".
  script_->add(page({listed("a", 0x31)}, true, 5));
  script_->add(page({listed("b", 0x32)}, true, 9));
  for (int i = 0; i < 7; ++i) script_->add_error(FileError::Kind::DirectoryModified);
  script_->add(page({listed("a", 0x31), listed("c", 0x33)}));

  auto result = list();
  ASSERT_TRUE(result) << result.error().debug_text();
  // "b", learned by an interrupted attempt, is cached when the last one
  // gathers; no longer listed, it leaves the cache but stays in this listing.
  EXPECT_EQ(names_of(*result), (std::vector<std::string>{"a", "b", "c"}));
  // The sleeps double from 100 ms and cap at 3.2 s from the sixth retry on. Their 9.5 s total
  // stays well below 300 s, so no error log.
  EXPECT_EQ(sleeps_, (std::vector<time::Duration>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms}));
  // Ten calls for ten answers: 0, 5, 9, then seven restarts from 0.
  EXPECT_EQ(script_->offsets(), (std::vector<std::uint64_t>{0, 5, 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(log_.contains(
      "[state] synchronize_directory_with_server: directory InodeId(0x20) modified during readdir at offset 9, "
      "retrying from beginning (attempt 1)"));
  EXPECT_TRUE(log_.contains("modified during readdir at offset 0, retrying from beginning (attempt 7)"));
  EXPECT_FALSE(log_.contains("retry exceeded 5 minutes"));
  // The gather instant is taken after all the sleeps, 9.5 s after the start.
  EXPECT_EQ(result->gather_time, clock_->now()) << "the last attempt gathers anew";
  EXPECT_TRUE(cache_.is_fully_cached(DIR));
  // "b" came from an interrupted attempt and is not in the final listing, so it leaves the cache.
  EXPECT_FALSE(cached("b"));
}

TEST_F(DirectorySnapshotTest, RestartsPastFiveMinutesLogAnErrorEachTime) {
  // 301 s of server time on the first failing call puts the elapsed time past five minutes before
  // the first retry.
  script_->add_error(FileError::Kind::DirectoryModified, 301s);
  script_->add_error(FileError::Kind::DirectoryModified);
  script_->add(page({listed("a", 0x31)}));

  auto result = list();
  ASSERT_TRUE(result) << result.error().debug_text();
  // Each restart sleeps on the backoff, so 100 ms after the first error and 200 ms after the
  // second.
  EXPECT_EQ(sleeps_, (std::vector<time::Duration>{100ms, 200ms}));
  EXPECT_EQ(log_.count_containing("retry exceeded 5 minutes"), 2u);
  EXPECT_TRUE(log_.contains(
      "[state] synchronize_directory_with_server: directory InodeId(0x20) readdir retry exceeded 5 minutes (1 "
      "attempts, 301s elapsed)"));
  // The second log counts the 100 ms sleep as well: 301 s + 0.1 s = 301.1 s.
  EXPECT_TRUE(log_.contains("retry exceeded 5 minutes (2 attempts, 301.1s elapsed)"));
}

TEST_F(DirectorySnapshotTest, FailedListingsMarkNothing) {
  struct Case {
    const char* label;
    std::vector<ReaddirScript::Answer> answers;
    FileError::Kind kind;
    std::string message;
  };
  std::vector<Case> cases;
  // A server error reaches the caller with its kind unchanged, here NoSuchFile.
  cases.push_back({"a server error passes through",
                   {{kelvane_common::fail(FileError(FileError::Kind::NoSuchFile))}},
                   FileError::Kind::NoSuchFile,
                   ""});
  cases.push_back({"truncated first page without next offset",
                   {{page({listed("a", 0x31)}, true)}},
                   FileError::Kind::ServerError,
                   "readdir of directory InodeId(0x20) at offset 0 returned a truncated page without a next offset"});
  cases.push_back({"truncated later page without next offset",
                   {{page({listed("a", 0x31)}, true, 4)}, {page({listed("b", 0x32)}, true)}},
                   FileError::Kind::ServerError,
                   "at offset 4 returned a truncated page without a next offset"});
  // The second page names offset 4 again, which is the offset it was asked for, so it fails
  // instead of looping.
  cases.push_back({"truncated page that asks for itself again",
                   {{page({listed("a", 0x31)}, true, 4)}, {page({listed("b", 0x32)}, true, 4)}},
                   FileError::Kind::ServerError,
                   "at offset 4 returned a truncated page that does not advance"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    cache_.remove_inode(DIR);
    // Replaces the queue with this case's answers; each case starts from a cleared directory.
    script_->answers.assign(std::make_move_iterator(c.answers.begin()), std::make_move_iterator(c.answers.end()));
    auto result = list();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
    EXPECT_FALSE(cache_.is_fully_cached(DIR));
    // An empty queue shows no further call was made after the failing page.
    EXPECT_TRUE(script_->answers.empty());
  }
}

TEST_F(DirectorySnapshotTest, EntryWithoutInodeLocationIsSkippedAndKeepsTheDirectoryUnmarked) {
  insert("cached", 0x31, CacheStatus::clean());
  // "cached" is listed without a location, while "broken" has no location and no cache entry.
  script_->add(page({listed("a", 0x32), listed("cached", 0), listed("broken", 0)}));

  auto result = list();
  ASSERT_TRUE(result) << result.error().debug_text();
  // "cached" appears through its cache entry, and "broken" is skipped altogether.
  EXPECT_EQ(names_of(*result), (std::vector<std::string>{"a", "cached"}));
  EXPECT_TRUE(cached("cached")) << "listed, so confirmed, even without a location";
  EXPECT_FALSE(cached("broken"));
  EXPECT_TRUE(cached("a"));
  // One skipped entry is enough to keep the directory unmarked.
  EXPECT_FALSE(cache_.is_fully_cached(DIR));
}

TEST_F(DirectorySnapshotTest, StopAtFirstEntry) {
  // A cached positive entry answers without the server.
  insert("z", 0x31, CacheStatus::clean());
  // A cached positive name answers the stop-first listing without any server call.
  auto cached_answer = list(true, true);
  ASSERT_TRUE(cached_answer);
  EXPECT_EQ(names_of(*cached_answer), std::vector<std::string>{"z"});
  EXPECT_TRUE(script_->calls.empty());

  // Otherwise the first server entry that is neither a dot, locally deleted
  // nor broken answers, without going into the cache.
  cache_.remove_inode(DIR);
  insert_deleted("deleted", 1);
  // "b" is the first listed entry that is not a dot, not locally deleted and not without a
  // location; the page's next offset 8 is never followed.
  script_->add(page({listed(".", 0x20), listed("..", 0x1), listed("deleted", 0x32), listed("broken", 0),
                     listed("b", 0x33, 40), listed("c", 0x34)},
                    true, 8));
  auto first = list(true, true);
  ASSERT_TRUE(first) << first.error().debug_text();
  EXPECT_EQ(names_of(*first), std::vector<std::string>{"b"});
  // Its position is index 0, so its offset is 3, not the listed 40.
  EXPECT_EQ(first->entries[0].offset.value(), 3u);
  EXPECT_EQ(script_->calls.size(), 1u);
  // A stop-first listing teaches the cache nothing, not even the entries on the page it read.
  EXPECT_FALSE(cached("b"));
  EXPECT_FALSE(cached("c"));

  // An empty directory answers empty.
  script_->calls.clear();
  cache_.remove_inode(DIR);
  script_->add(page({listed(".", 0x20), listed("..", 0x1)}));
  auto empty = list(true, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(script_->calls.size(), 1u);
}

TEST_F(DirectorySnapshotTest, NamesNoDirectoryCanHoldAreLeftOut) {
  // These are an empty name, names with '/' or NUL, 256 bytes (one over the 255 limit) and 4096
  // bytes.
  const std::vector<std::string> unholdable = {"", "a/b", "/", std::string("a\0b", 3), std::string(256, 'n'),
                                               std::string(4096, 'n')};
  auto listing = [&] {
    std::vector<wire::DirectoryEntry> entries = {listed(".", 0x20), listed("..", 0x1), listed("a", 0x31)};
    std::uint64_t inode = 0x40;
    for (const auto& bad : unholdable) {
      // The name is set as a std::string afterwards, because listed takes a const char*, which
      // cannot carry the embedded NUL.
      entries.push_back(listed("", inode++));
      entries.back().set_name(bad);
    }
    return page(std::move(entries));
  };
  auto expect_only_a = [&] {
    // Only "a" reaches DIR's partition; the dots and the unholdable names do not.
    EXPECT_EQ(cache_.engine().get_partition(DIR).entries.size(), 1u);
    EXPECT_TRUE(cached("a"));
    for (const auto& bad : unholdable) {
      EXPECT_TRUE(log_.contains("Skipped listed entry " + DirectoryEntryName(bad).debug_text() +
                                " of directory InodeId(0x20) - server sent a name no directory can hold"));
    }
    EXPECT_FALSE(log_.contains("DirectoryEntryName(\".\")")) << "the dots are listed by every server";
    // Unholdable names, unlike entries without a location, do not keep the directory unmarked.
    EXPECT_TRUE(cache_.is_fully_cached(DIR));
  };

  script_->add(listing());
  auto result = list();
  ASSERT_TRUE(result) << result.error().debug_text();
  EXPECT_EQ(names_of(*result), std::vector<std::string>{"a"});
  expect_only_a();

  cache_.remove_inode(DIR);
  log_.clear();
  // populate_from_readdir follows the same rules; "x" is not listed, so the page completes the
  // directory outright.
  EXPECT_TRUE(cache_.populate_from_readdir(DIR, listing(), name("x")).is<PopulateOutcome::MarkedComplete>());
  expect_only_a();

  // Nor does one answer a listing that stops at the first entry.
  cache_.remove_inode(DIR);
  auto only_bad = listing();
  // Removing index 2, which is "a", leaves only the dots and the unholdable names, so the
  // stop-first listing answers empty.
  only_bad.mutable_entries()->DeleteSubrange(2, 1);
  script_->add(std::move(only_bad));
  auto first = list(true, true);
  ASSERT_TRUE(first) << first.error().debug_text();
  EXPECT_TRUE(first->entries.empty());
}

class SmallDirectorySnapshotTest : public DirectorySnapshotTest {
 protected:
  // Two slots, both filled by the dirty OTHER_DIR entries in the test below.
  SmallDirectorySnapshotTest() : DirectorySnapshotTest(2) {}
};

// The cache has no room for the listed names, yet the snapshot is still complete; without them
// cached, the mark would cover a directory the cache does not hold.
TEST_F(SmallDirectorySnapshotTest, FullCacheListsCompletelyWithoutTheMark) {
  // Dirty entries elsewhere fill the cache and cannot be evicted.
  ASSERT_TRUE(cache_.insert(OTHER_DIR, name("x"), InodeIdV1(0x40), CacheStatus::dirty(vfs::RequestNonce{1})).ref());
  ASSERT_TRUE(cache_.insert(OTHER_DIR, name("y"), InodeIdV1(0x41), CacheStatus::dirty(vfs::RequestNonce{1})).ref());
  script_->add(page({listed("a", 0x31), listed("b", 0x32)}, true, 3));
  script_->add(page({listed("c", 0x33)}));

  auto result = list();
  ASSERT_TRUE(result) << result.error().debug_text();
  EXPECT_EQ(names_of(*result), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(cached("a"));
  EXPECT_FALSE(cache_.is_fully_cached(DIR));
}

class OneEntryDirectorySnapshotTest : public DirectorySnapshotTest {
 protected:
  // One slot, so each newly learned name evicts the one before it.
  OneEntryDirectorySnapshotTest() : DirectorySnapshotTest(1) {}
};

TEST_F(OneEntryDirectorySnapshotTest, NamesEvictedDuringAListingKeepTheDirectoryUnmarked) {
  // Each name evicts the one before it, so the directory's partition goes
  // and comes back at generation 0: had the directory been marked, a lookup
  // of "a" would answer "not found" without asking the server.
  script_->add(page({listed("a", 0x31)}, true, 4));
  script_->add(page({listed("b", 0x32)}));
  auto result = list();
  ASSERT_TRUE(result) << result.error().debug_text();
  EXPECT_EQ(names_of(*result), (std::vector<std::string>{"a", "b"}));
  // A lookup of "a" misses, so a caller must go back to the server rather than trust a mark.
  EXPECT_FALSE(cache_.lookup(DIR, name("a")));
  EXPECT_FALSE(cache_.is_fully_cached(DIR));

  // populate_from_readdir follows the same rule when eviction happens within a single page.
  cache_.remove_inode(DIR);
  (void)cache_.populate_from_readdir(DIR, page({listed("a", 0x31), listed("b", 0x32)}), name("x"));
  EXPECT_FALSE(cache_.lookup(DIR, name("a")));
  EXPECT_FALSE(cache_.is_fully_cached(DIR));
}

TEST_F(DirectorySnapshotTest, PopulateFromReaddirOutcomes) {
  struct Case {
    const char* label;
    ReadDirectoryPage page;
    const char* skip;
    const char* outcome;
    bool fully_cached;
  };
  std::vector<Case> cases;
  // A page that is complete and does not hold the skip name marks the directory at once.
  cases.push_back({"complete page", page({listed(".", 0x20), listed("a", 0x31), listed("b", 0x32)}), "x",
                   "MarkedComplete", true});
  // The page holds "x", so completion waits for the caller to insert it, and the directory is not
  // marked yet.
  cases.push_back({"complete page holding the looked-up name", page({listed("a", 0x31), listed("x", 0x33)}), "x",
                   "Deferred", false});
  cases.push_back({"truncated page", page({listed("a", 0x31)}, true, 1), "x", "NotComplete", false});
  cases.push_back(
      {"entry without inode location", page({listed("a", 0x31), listed("broken", 0)}), "x", "NotComplete", false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    cache_.remove_inode(DIR);
    auto outcome = cache_.populate_from_readdir(DIR, c.page, name(c.skip));
    EXPECT_TRUE(outcome.debug_text().starts_with(c.outcome)) << outcome.debug_text();
    EXPECT_EQ(cache_.is_fully_cached(DIR), c.fully_cached);
    // Every listed entry with a location goes into the cache, whichever outcome results.
    EXPECT_TRUE(cached("a")) << "inserted whatever the outcome";
    EXPECT_FALSE(cached("x")) << "the looked-up name is the caller's";
    EXPECT_FALSE(cached("broken"));
    // Every call records a recent prefetch for the directory, whichever outcome results.
    EXPECT_TRUE(cache_.has_recent_prefetch(DIR));
  }
}

TEST_F(DirectorySnapshotTest, PopulateFromReaddirDeferredCompletionAndExpiries) {
  auto with_nonce = listed("a", 0x31);
  // The journal nonce, epoch 2 and nonce 9, is carried into the entry's clean validity.
  with_nonce.mutable_journal_nonce()->set_epoch(2);
  with_nonce.mutable_journal_nonce()->set_nonce(9);
  auto outcome = cache_.populate_from_readdir(DIR, page({std::move(with_nonce), listed("x", 0x33)}), name("x"));
  ASSERT_NE(outcome.deferred(), nullptr);
  EXPECT_EQ(outcome.deferred()->directory, DIR);
  // The pending completion expires 300 s from now, the default directory expiry.
  EXPECT_EQ(outcome.deferred()->until, clock_->now() + 300s);
  EXPECT_EQ(cached("a")->validity(), CacheValidity::clean_until(clock_->now() + 300s, vfs::JournalNonce{2, 9}));
  // The caller's own insert of the skipped name comes before finalize, as the Deferred contract
  // requires.
  insert("x", 0x33, CacheStatus::clean());
  EXPECT_TRUE(cache_.finalize_after_skipped_insert(*outcome.deferred()));
  EXPECT_TRUE(cache_.is_fully_cached(DIR));

  // A custom expiry bounds the mark.
  cache_.set_cache_expiry(OTHER_DIR, 10s);
  ASSERT_TRUE(cache_.populate_from_readdir(OTHER_DIR, page({listed("a", 0x31)}), name("x"))
                  .is<PopulateOutcome::MarkedComplete>());
  clock_->advance(9s);
  EXPECT_TRUE(cache_.is_fully_cached(OTHER_DIR));
  clock_->advance(1s);
  EXPECT_FALSE(cache_.is_fully_cached(OTHER_DIR));
}

}  // namespace
}  // namespace tamsel_client::cache::directory
