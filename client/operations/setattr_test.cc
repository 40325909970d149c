/*
 * Tests attribute changes at two levels. The TryUpdateAttributes cases call
 * TamselFileSystem::try_update_attributes directly on a hand-built attribute copy. They check
 * which callers may change what, how modes, ids, sizes and times are stored, and the truncate-up
 * amount returned. The fixture tests run TamselFileSystem::setattr against a modelled server: a
 * change lands dirty in the attribute cache, reaches the server only at sync, needs a delegation
 * of the parent directory, and leaves nothing behind when refused. Further tests cover concurrent
 * changes of one inode, refused changes after a failed commit, and the retry loop on read
 * inconsistencies.
 */
#include "client/operations/setattr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "client/operations/file_system.h"
#include "client/operations/testing/file_system_fixture.h"
#include "client/operations/testing/read_only_fixture.h"
#include "client/operations/testing/scripted_service.h"
#include "client/vfs/limits.h"
#include "common/async/testing/runtime_fixture.h"
#include "common/log/log.h"

namespace tamsel_client::operations {
namespace {

using kelvane_common::types::FileOffset;
using kelvane_common::types::InodeIdV1;
using kelvane_common::types::UnixUserV1;
using setattr::AttributeChange;
using Kind = err::FileError::Kind;

// Callers as uid and gid pairs, judged against the file that file_attributes builds, owned by uid
// 10 and gid 20.
constexpr UnixUserV1 ROOT{0, 0};
constexpr UnixUserV1 OWNER{10, 20};          // owner, in the file's group
constexpr UnixUserV1 OWNER_ELSEWHERE{10, 30};  // owner, outside the file's group
constexpr UnixUserV1 GROUP_MEMBER{11, 20};
constexpr UnixUserV1 STRANGER{12, 30};
// 65536 + 10 = 65546, which differs from 10. A uid compared at its full width therefore makes this
// caller a stranger, not the owner.
constexpr UnixUserV1 WIDE_OWNER{65536 + 10, 20};  // owner's uid in its low 16 bits only

// The three times are ordered BEFORE < GIVEN < NOW, so each check can tell an untouched time, a
// time given by the change and the attempt's clock reading apart.
const vfs::Timestamp BEFORE = vfs::Timestamp::from_parts(1000, 0);
const vfs::Timestamp NOW = vfs::Timestamp::from_parts(2000, 5);
const vfs::Timestamp GIVEN = vfs::Timestamp::from_parts(1500, 7);

// Builds a file owned by 10:20 with size 100 and all four times at BEFORE. inode_type keeps its
// default, which the size cases below accept as a regular file.
vfs::InodeAttributes file_attributes(std::uint32_t mode, std::uint32_t nlink = 1) {
  vfs::InodeAttributes attributes;
  attributes.inode_id = InodeIdV1(0x42);
  attributes.size = 100;
  attributes.uid = 10;
  attributes.gid = 20;
  attributes.mode = mode;
  attributes.nlink = nlink;
  attributes.atime = attributes.mtime = attributes.ctime = attributes.btime = BEFORE;
  return attributes;
}

// Unpacks an AttributeChange into try_update_attributes' separate arguments, always with the fixed
// clock reading NOW.
kelvane_common::Result<std::optional<std::uint64_t>, err::FileError> apply(vfs::InodeAttributes& attributes,
                                                                          const AttributeChange& change,
                                                                          const UnixUserV1& caller) {
  return TamselFileSystem::try_update_attributes(attributes, change.mode, change.uid, change.gid, change.size,
                                                 change.atime, change.mtime, change.ctime, NOW, caller);
}

// The rules over a file owned by 10:20; an allowed change is applied.
TEST(TryUpdateAttributes, PermissionOutcomes) {
  // When error is set, the change must fail with that kind. Otherwise stored_mode, if given, is
  // the mode expected afterwards. An nlink of 0 makes the file unlinked.
  struct Case {
    std::string name;
    std::uint32_t mode;
    AttributeChange change;
    UnixUserV1 caller;
    std::optional<Kind> error;
    std::optional<std::uint32_t> stored_mode = std::nullopt;
    std::uint32_t nlink = 1;
  };
  // Worked example for the type-bits case: 0100644 keeps 0100000, the bits outside 07777, and
  // takes 0600 from 0x10000 | 040600, whose bits above 07777 are dropped, giving 0100600.
  // OWNER_ELSEWHERE asking for 02755 loses 02000 and stores 0755.
  const std::vector<Case> cases = {
      {"unlinked, even for root", 0644, {.mode = 0600}, ROOT, Kind::NoSuchFile, std::nullopt, 0},
      {"unlinked, empty change", 0644, {}, STRANGER, Kind::NoSuchFile, std::nullopt, 0},
      {"empty change needs no write bit", 0444, {}, STRANGER, std::nullopt},
      {"given ctime alone needs nothing", 0444, {.ctime = GIVEN}, STRANGER, std::nullopt},
      {"owner sets mode", 0644, {.mode = 0600}, OWNER, std::nullopt, 0600},
      {"group member may not set mode", 0664, {.mode = 0666}, GROUP_MEMBER, Kind::AttributeUpdateNotPermitted},
      {"stranger may not set mode", 0666, {.mode = 0600}, STRANGER, Kind::AttributeUpdateNotPermitted},
      {"owner outside group loses set-group-ID", 0644, {.mode = 02755}, OWNER_ELSEWHERE, std::nullopt, 0755},
      {"owner in group keeps set-group-ID", 0644, {.mode = 02755}, OWNER, std::nullopt, 02755},
      {"root keeps set-group-ID", 0644, {.mode = 02755}, ROOT, std::nullopt, 02755},
      // As chmod: the permission bits change, the inode's type bits stay.
      {"mode changes the permission bits only", 0100644, {.mode = 0x10000 | 040600}, ROOT, std::nullopt, 0100600},
      {"mode without type bits keeps the file's", 0100644, {.mode = 0755}, OWNER, std::nullopt, 0100755},
      {"uid compared at full width", 0644, {.mode = 0600}, WIDE_OWNER, Kind::AttributeUpdateNotPermitted},
      {"stranger touches now with the other write bit", 0646,
       {.atime = TimeChange::now(), .mtime = TimeChange::now()}, STRANGER, std::nullopt},
      {"stranger touches now without it", 0644, {.mtime = TimeChange::now()}, STRANGER,
       Kind::InsufficientPermissions},
      {"group member touches now with the group write bit", 0664, {.atime = TimeChange::now()}, GROUP_MEMBER,
       std::nullopt},
      {"stranger may not give a time", 0666, {.atime = TimeChange::at(GIVEN)}, STRANGER,
       Kind::AttributeUpdateNotPermitted},
      {"owner gives a time without a write bit", 0444, {.mtime = TimeChange::at(GIVEN)}, OWNER, std::nullopt},
      {"owner gives itself and its group", 0644, {.uid = 10, .gid = 20}, OWNER, std::nullopt},
      {"owner moves to its own gid", 0644, {.gid = 30}, OWNER_ELSEWHERE, std::nullopt},
      {"owner gives the file away", 0644, {.uid = 13}, OWNER, Kind::AttributeUpdateNotPermitted},
      {"owner picks a group not its own", 0644, {.gid = 40}, OWNER, Kind::AttributeUpdateNotPermitted},
      {"owner outside group restates its uid", 0644, {.uid = 10}, OWNER_ELSEWHERE,
       Kind::AttributeUpdateNotPermitted},
      {"stranger takes the file", 0666, {.uid = 12, .gid = 30}, STRANGER, Kind::AttributeUpdateNotPermitted},
      {"root gives anything", 0644, {.uid = 70000, .gid = 80000}, ROOT, std::nullopt},
      {"owner sizes with its write bit", 0644, {.size = 10}, OWNER, std::nullopt},
      {"stranger sizes without one", 0644, {.size = 10}, STRANGER, Kind::InsufficientPermissions},
      {"size checks the write bit of the new mode", 0644, {.mode = 0444, .size = 10}, OWNER,
       Kind::InsufficientPermissions},
      {"root sizes a read-only file", 0444, {.size = 10}, ROOT, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attributes = file_attributes(c.mode, c.nlink);
    auto outcome = apply(attributes, c.change, c.caller);
    // A refused case stops here. The copy may hold part of the change, so its fields are not
    // checked.
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), *c.error);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().debug_text();
    // Unless the case names a stored mode, the mode must be the one the file started with.
    EXPECT_EQ(attributes.mode, c.stored_mode.value_or(c.mode));
    // Ids are kept whole.
    EXPECT_EQ(attributes.uid, c.change.uid.value_or(10));
    EXPECT_EQ(attributes.gid, c.change.gid.value_or(20));
    // An absent ctime becomes NOW, so even an empty change moves ctime. A given ctime is stored as
    // is.
    EXPECT_EQ(attributes.ctime, c.change.ctime.value_or(NOW));
  }
}

TEST(TryUpdateAttributes, SizesAndTimes) {
  // Growing gives the added length and a new modification time.
  auto grown = file_attributes(0644);
  // The truncate-up amount is 4096 - 100 = 3996. Only mtime moves to NOW; atime stays at BEFORE.
  auto outcome = apply(grown, {.size = 4096}, OWNER);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::optional<std::uint64_t>(3996));
  EXPECT_EQ(grown.size, 4096u);
  EXPECT_EQ(grown.mtime, NOW);
  EXPECT_EQ(grown.atime, BEFORE);

  // Equal and smaller sizes add nothing but still set the modification time.
  for (std::uint64_t size : {100u, 3u, 0u}) {
    auto attributes = file_attributes(0644);
    auto same = apply(attributes, {.size = size}, OWNER);
    ASSERT_TRUE(same);
    // The result is nullopt rather than zero: no truncate-up amount is returned when the size does
    // not grow.
    EXPECT_EQ(*same, std::nullopt);
    EXPECT_EQ(attributes.size, size);
    EXPECT_EQ(attributes.mtime, NOW);
  }

  // Up to the largest size, without any arithmetic surprise.
  auto huge = file_attributes(0644);
  // try_update_attributes itself accepts UINT64_MAX and returns UINT64_MAX - 100 without wrapping.
  // The MAX_FILE_SIZE bound is enforced by setattr, as ARefusedChangeLeavesNothingBehind shows.
  auto far = apply(huge, {.size = UINT64_MAX}, OWNER);
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, std::optional<std::uint64_t>(UINT64_MAX - 100));

  // Only a regular file has a size, even for root and even unchanged.
  for (const auto& [type, kind] : std::vector<std::pair<vfs::InodeType, Kind>>{
           {vfs::InodeType::Directory, Kind::IsADirectory},
           {vfs::InodeType::Symlink, Kind::InvalidArguments},
           {vfs::InodeType::Fifo, Kind::InvalidArguments},
           {vfs::InodeType::CharacterDevice, Kind::InvalidArguments},
           {vfs::InodeType::BlockDevice, Kind::InvalidArguments},
           {vfs::InodeType::Socket, Kind::InvalidArguments},
       }) {
    SCOPED_TRACE(vfs::debug_text(type));
    // 100 restates the size, 0 shrinks it and 4096 grows it. Each is refused for a non-regular
    // inode, even for root.
    for (std::uint64_t size : {100u, 0u, 4096u}) {
      auto attributes = file_attributes(0644);
      attributes.inode_type = type;
      auto refused = apply(attributes, {.size = size}, ROOT);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), kind);
    }
    auto attributes = file_attributes(0644);
    attributes.inode_type = type;
    // A mode change on the same inode is accepted, so the refusals above come from the size alone.
    EXPECT_TRUE(apply(attributes, {.mode = 0600}, ROOT));
  }

  // A given mtime wins over the size's; atime now; a given ctime is kept.
  auto timed = file_attributes(0644);
  // A size of 5 would set mtime to NOW, but the given mtime overrides it. atime takes NOW and the
  // given ctime is kept.
  ASSERT_TRUE(apply(timed,
                    {.size = 5, .atime = TimeChange::now(), .mtime = TimeChange::at(GIVEN), .ctime = GIVEN},
                    OWNER));
  EXPECT_EQ(timed.mtime, GIVEN);
  EXPECT_EQ(timed.atime, NOW);
  EXPECT_EQ(timed.ctime, GIVEN);
}

// Runs setattr over the modelled server on the 100-byte file of 'x' that SetUp creates inside
// directory d.
class SetattrOverServer : public testing::FileSystemFixture {
 protected:
  void SetUp() override {
    directory_ = InodeIdV1(model().make_directory(1, "d"));
    file_ = InodeIdV1(model().make_file(directory_.value(), "f", std::string(100, 'x')));
  }

  // Checks the inode out from the service and records its delegation. Without this, setattr of the
  // file is refused as ReadOnly, as WithoutADelegationTheFileIsReadOnly shows.
  void delegate(InodeIdV1 inode) {
    auto checked_out = run(service()->checkout(inode, false, std::nullopt));
    ASSERT_TRUE(checked_out) << checked_out.error().debug_text();
    delegation_manager()->note_active_delegation_from_server(inode);
  }

  // Runs setattr on file_ to completion and returns the cached metadata reference it yields.
  kelvane_common::Result<cache::InodeMetadataRef, err::FileError> setattr(const AttributeChange& change,
                                                                         const UnixUserV1& caller) {
    return run(file_system().setattr(file_, change.mode, change.uid, change.gid, change.size, change.atime,
                                     change.mtime, change.ctime, caller));
  }

  // Hands the file to OWNER with mode 0644, and commits that.
  void own_file() {
    auto owned = setattr({.mode = 0100644, .uid = OWNER.uid, .gid = OWNER.gid}, ROOT);
    ASSERT_TRUE(owned) << owned.error().debug_text();
    sync();
  }

  // Copies the file's cache entry. A missing entry fails the test and yields default metadata.
  cache::InodeMetadata cached() {
    auto ref = cache().attribute_cache.get(file_);
    EXPECT_TRUE(ref.has_value());
    return ref ? *ref->read() : cache::InodeMetadata{};
  }

  // The server model's attributes in protocol form, where times are split into seconds and
  // nanoseconds.
  kelvane_common::proto::file_protocol::InodeAttributes at_server() { return model().inode(file_.value())->attributes; }

  InodeIdV1 directory_;
  InodeIdV1 file_;
};

TEST_F(SetattrOverServer, ChangesLandDirtyAndTheSyncCommitsThem) {
  delegate(directory_);
  // The journal position before the change. An unchanged nonce afterwards shows that nothing was
  // committed.
  const auto journal = model().journal_position();
  auto changed = setattr({.mode = 0100600,
                          .uid = 70000,
                          .gid = 80000,
                          .atime = TimeChange::at(GIVEN),
                          .mtime = TimeChange::at(GIVEN)},
                         ROOT);
  ASSERT_TRUE(changed) << changed.error().debug_text();
  {
    const auto attributes = changed->read()->attributes;
    EXPECT_EQ(attributes.mode, 0100600u);
    EXPECT_EQ(attributes.uid, 70000u);
    EXPECT_EQ(attributes.gid, 80000u);
    EXPECT_EQ(attributes.atime, GIVEN);
    EXPECT_EQ(attributes.mtime, GIVEN);
  }
  EXPECT_TRUE(cached().validity.is_dirty());
  // Nothing reached the server yet.
  EXPECT_EQ(model().journal_position().nonce(), journal.nonce());
  // The server still has root as owner: the uid 70000 lives only in the dirty cache entry.
  EXPECT_EQ(at_server().uid(), 0u);

  sync();
  const auto server = at_server();
  EXPECT_EQ(server.mode(), 0100600u);
  EXPECT_EQ(server.uid(), 70000u);
  EXPECT_EQ(server.gid(), 80000u);
  // The protocol keeps a time as seconds plus nanoseconds, so each part is checked against
  // GIVEN's.
  EXPECT_EQ(server.mtime(), GIVEN.seconds());
  EXPECT_EQ(server.atime_nanos(), GIVEN.nanos());
  EXPECT_FALSE(cached().validity.is_dirty());
  // The sync leaves no reference to the directory's delegation held.
  EXPECT_EQ(delegation_manager()->delegation_references(directory_), 0u);
}

TEST_F(SetattrOverServer, WithoutADelegationTheFileIsReadOnly) {
  const auto journal = model().journal_position();
  // No delegate call is made here, so setattr answers ReadOnly. Neither the cache entry nor the
  // journal changes, even after a sync.
  auto refused = setattr({.mode = 0100600}, ROOT);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ReadOnly);
  EXPECT_FALSE(cached().validity.is_dirty());
  EXPECT_EQ(cached().attributes.mode, 0100644u);
  sync();
  EXPECT_EQ(model().journal_position().nonce(), journal.nonce());
}

TEST_F(SetattrOverServer, ARefusedChangeLeavesNothingBehind) {
  delegate(directory_);
  // own_file makes OWNER the owner with mode 0100644, so the callers below are judged against
  // 10:20.
  own_file();
  const auto before = cached();
  const auto journal = model().journal_position();
  for (const auto& [change, caller, kind] : std::vector<std::tuple<AttributeChange, UnixUserV1, Kind>>{
           {{.mode = 0100666}, GROUP_MEMBER, Kind::AttributeUpdateNotPermitted},
           {{.size = 4096}, STRANGER, Kind::InsufficientPermissions},
           // No file offset reaches these (JavaScript's -1 and 2^63): the
           // server would refuse the commit.
           {{.size = std::numeric_limits<std::uint64_t>::max()}, ROOT, Kind::InvalidArguments},
           {{.size = vfs::MAX_FILE_SIZE + 1}, ROOT, Kind::InvalidArguments},
       }) {
    auto refused = setattr(change, caller);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), kind);
  }
  // Every refusal leaves the cached metadata equal to the snapshot taken before the loop.
  EXPECT_EQ(cached(), before);
  sync();
  EXPECT_EQ(model().journal_position().nonce(), journal.nonce());
  EXPECT_EQ(delegation_manager()->delegation_references(directory_), 0u);
}

TEST_F(SetattrOverServer, AnEmptyChangeSetsTheChangeTimeForAnyone) {
  delegate(directory_);
  own_file();
  // Less than the scheduler's sync interval: a timed sync woken by the clock
  // could commit the change before the test sees it dirty.
  clock().advance(std::chrono::milliseconds(1));
  const auto before = cached().attributes;
  auto touched = setattr({}, STRANGER);  // no write bit for others in 0644
  ASSERT_TRUE(touched) << touched.error().debug_text();
  const auto after = cached();
  EXPECT_TRUE(after.validity.is_dirty());
  // The clock moved 1ms after own_file set ctime, so the new ctime compares strictly greater.
  EXPECT_GT(after.attributes.ctime, before.ctime);
  // Every attribute other than ctime must equal its value from before the change.
  auto expected = before;
  expected.ctime = after.attributes.ctime;
  EXPECT_EQ(after.attributes, expected);

  sync();
  EXPECT_EQ(at_server().ctime(), after.attributes.ctime.seconds());
  // A size of 100 at the server shows that the empty change committed no truncation.
  EXPECT_EQ(at_server().size(), 100u);
}

TEST_F(SetattrOverServer, GrowingAFileZeroesTheAddedRangeAtTheServerToo) {
  delegate(directory_);
  own_file();
  auto grown = setattr({.size = 4096}, OWNER);
  ASSERT_TRUE(grown) << grown.error().debug_text();
  EXPECT_EQ(cached().attributes.size, 4096u);

  // The cache reads the added range as zeros before any sync.
  auto data_ref = cache().file_data_cache->get_or_create_ref(file_);
  ASSERT_TRUE(data_ref);
  // Reading 3996 bytes from offset 100 covers exactly the grown range, from 100 up to 4096.
  auto [bytes, known_size] = cache().file_data_cache->read(*data_ref, 100, 3996);
  EXPECT_EQ(known_size, std::optional<std::uint64_t>(4096));
  EXPECT_EQ(bytes.len(), 3996u);
  EXPECT_FALSE(bytes.has_gaps());  // no read from the server needed
  EXPECT_EQ(bytes.to_vector(), std::vector<std::byte>(3996, std::byte{0}));
  data_ref.reset();

  sync();
  const auto server = model().inode(file_.value());
  EXPECT_EQ(server->attributes.size(), 4096u);
  // The server holds the original 100 'x' bytes followed by 3996 zero bytes.
  EXPECT_EQ(server->bytes, std::string(100, 'x') + std::string(3996, '\0'));
  EXPECT_FALSE(cached().validity.is_dirty());
}

TEST_F(SetattrOverServer, ShrinkingAndRestatingTheSizeAreAuthoritative) {
  delegate(directory_);
  own_file();
  // 100 restates the size and 10 shrinks it. Both are committed as given, and each sets a new
  // mtime.
  for (std::uint64_t size : {100u, 10u}) {
    SCOPED_TRACE(size);
    // Moving the clock 5 seconds ahead of the last change lets the new mtime compare greater than
    // the previous one.
    clock().advance(std::chrono::seconds(5));
    const auto before = cached().attributes;
    auto sized = setattr({.size = size}, OWNER);
    ASSERT_TRUE(sized) << sized.error().debug_text();
    EXPECT_GT(cached().attributes.mtime, before.mtime);
    sync();
    const auto server = model().inode(file_.value());
    EXPECT_EQ(server->attributes.size(), size);
    EXPECT_EQ(server->bytes, std::string(size, 'x'));
    EXPECT_EQ(server->attributes.mtime(), cached().attributes.mtime.seconds());
  }
}

// A shrink leaves nothing dirty in the file's block map, while the server
// still holds the bytes it cut off until the sync, and cached pages may hold
// them too. Whatever drops the block map meanwhile (an invalidation, a
// delegation granted, an eviction of the block map alone), a read shows none
// of those bytes, before the commit and after it.
TEST_F(SetattrOverServer, BytesCutOffByAShrinkAreNotReadBackBeforeOrAfterItsCommit) {
  // Reads up to 100 bytes from offset 0 as text. A failed read fails the test and gives an empty
  // string.
  auto read_text = [&] {
    auto read = run(file_system().read(file_, FileOffset(0), 100, cache::file::PopulationSource::UserRequest,
                                       std::nullopt));
    EXPECT_TRUE(read) << read.error().debug_text();
    const auto bytes = read ? read->to_vector() : std::vector<std::byte>();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // The block map is dropped in four ways: a full invalidation, a delegation granted on the root,
  // a delegation granted on the file itself, and removal of the file's metadata key from its
  // shard.
  const std::vector<std::pair<std::string, std::function<void()>>> droppers{
      {"invalidation", [&] { (void)cache().invalidate(); }},
      {"delegation granted", [&] { cache().note_delegation_granted(kelvane_common::types::InodeIdV1::ROOT); }},
      {"delegation of the file granted", [&] { cache().note_delegation_granted(file_); }},
      {"block map evicted",
       [&] { (void)cache().file_data_cache->shard_for(file_).remove({file_, cache::file::DataKey::metadata()}); }},
  };
  delegate(directory_);
  own_file();
  // size starts at 100 and drops by 20 for each dropper, giving 80, 60, 40 and finally 20.
  std::uint64_t size = 100;
  for (const auto& [name, drop_block_map] : droppers) {
    // This read, before the cut, caches pages that still hold the bytes about to be cut off.
    ASSERT_EQ(read_text().substr(0, size), std::string(size, 'x'));  // its pages cached
    size -= 20;
    // Each cut is checked twice: first while still dirty, then after the sync has committed it.
    for (const bool committed : {false, true}) {
      SCOPED_TRACE(name + (committed ? ", committed" : ", not committed"));
      if (committed) {
        sync();
      } else {
        auto cut = setattr({.size = size}, OWNER);
        ASSERT_TRUE(cut) << cut.error().debug_text();
      }
      drop_block_map();
      const std::string text = read_text();
      EXPECT_EQ(text.substr(0, size), std::string(size, 'x'));
      // Past the end, a read that no recorded size cuts yields zeros.
      EXPECT_EQ(text.find_first_not_of('\0', size), std::string::npos) << text.size();
    }
  }
}

TEST_F(SetattrOverServer, AFarTruncateUpRecordsItsRangeWithoutWalkingIt) {
  delegate(directory_);
  own_file();
  // The size is 2^40 bytes. setattr accepts it, so it lies within MAX_FILE_SIZE.
  constexpr std::uint64_t FAR = std::uint64_t{1} << 40;
  auto grown = setattr({.size = FAR}, OWNER);
  ASSERT_TRUE(grown) << grown.error().debug_text();
  auto data_ref = cache().file_data_cache->get_or_create_ref(file_);
  ASSERT_TRUE(data_ref);
  // Asking for 100 bytes at FAR - 10 returns only 10, all zeros, because the recorded size FAR
  // cuts the read short.
  auto [bytes, known_size] = cache().file_data_cache->read(*data_ref, FAR - 10, 100);
  EXPECT_EQ(known_size, std::optional<std::uint64_t>(FAR));
  EXPECT_EQ(bytes.to_vector(), std::vector<std::byte>(10, std::byte{0}));
  data_ref.reset();

  sync();
  // Asked of the server itself: the model's full copy of the file would
  // hold every byte.
  auto server = run(service()->get_attributes(file_, std::nullopt));
  ASSERT_TRUE(server) << server.error().debug_text();
  EXPECT_EQ(server->attributes.size, FAR);
}

class SetattrConcurrency : public SetattrOverServer {};

TEST_F(SetattrConcurrency, ChangesOfOneInodeEndAtTheServerAsTheCacheHasThem) {
  delegate(directory_);
  own_file();
  std::vector<std::future<kelvane_common::Result<cache::InodeMetadataRef, err::FileError>>> running;
  // The 24 changes are started together. i % 3 picks one of three: a mode of 0100600 with low bits
  // i & 07, a size of 50 + i * 1000 (i = 1 gives 1050, i = 22 gives 22050), or an atime of now.
  for (std::uint32_t i = 0; i < 24; ++i) {
    const AttributeChange change = i % 3 == 0   ? AttributeChange{.mode = 0100600 | (i & 07)}
                                   : i % 3 == 1 ? AttributeChange{.size = 50 + i * 1000}
                                                : AttributeChange{.atime = TimeChange::now()};
    running.push_back(start(file_system().setattr(file_, change.mode, change.uid, change.gid, change.size,
                                                  change.atime, change.mtime, change.ctime, OWNER)));
  }
  for (auto& task : running) {
    auto done = task.get();
    ASSERT_TRUE(done) << done.error().debug_text();
  }
  // Whatever order the changes ran in, the cache's final state is the reference the server must
  // match after the sync.
  const auto last = cached().attributes;
  sync();
  const auto server = at_server();
  EXPECT_EQ(server.mode(), last.mode);
  EXPECT_EQ(server.size(), last.size);
  // The server's stored bytes, and not only its recorded size, must match the cached size.
  EXPECT_EQ(model().inode(file_.value())->bytes.size(), last.size);
  EXPECT_FALSE(cached().validity.is_dirty());
  EXPECT_EQ(delegation_manager()->delegation_references(directory_), 0u);
}

class SetattrAfterAFailedCommit : public testing::ReadOnlyFixture {};

// After a failed commit every change applies itself to the caches under its
// locks and is refused as it queues. A reader that found the attributes
// valid before such a change took their lock, and reads them once it let go
// (getAttributes waiting for the lock, say), reads them as it found them,
// never the refused change; so do later readers and reads of the bytes.
TEST_F(SetattrAfterAFailedCommit, AReaderThatCheckedTheAttributesBeforeARefusedChangeNeverSeesIt) {
  const std::string committed = "committed";
  // One change per file: a mode, an owner, a growth to 98304 bytes, a shrink to 1 byte, and a
  // given mtime.
  const AttributeChange changes[] = {
      {.mode = 0100600},
      {.uid = 7, .gid = 8},
      {.size = 98304},
      {.size = 1},
      {.mtime = TimeChange::at(GIVEN)},
  };
  std::vector<InodeIdV1> files;
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    files.emplace_back(model().make_file(directory_.value(), "f" + std::to_string(i), committed));
  }
  // From here on commits fail, and each setattr below is expected to answer ReadOnly.
  ASSERT_NO_FATAL_FAILURE(fail_commits());

  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    const AttributeChange& change = changes[i];
    const InodeIdV1 file = files[i];
    // This reference is taken before the change and stands for the reader that checked the
    // attributes first.
    const cache::InodeMetadataRef checked = attributes_of(file);
    const auto refused = run(file_system().setattr(file, change.mode, change.uid, change.gid, change.size,
                                                   change.atime, change.mtime, change.ctime, ROOT_USER));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::ReadOnly);

    const vfs::InodeAttributes server = server_attributes(file);
    const vfs::InodeAttributes read_after = checked.read()->attributes;
    const vfs::InodeAttributes loaded_after = attributes_of(file).read()->attributes;
    // Both the early reference and a fresh load must show the server's attributes, untouched by
    // the refused change.
    for (const vfs::InodeAttributes& seen : {read_after, loaded_after}) {
      EXPECT_EQ(seen.size, server.size);
      EXPECT_EQ(seen.mode, server.mode);
      EXPECT_EQ(seen.uid, server.uid);
      EXPECT_EQ(seen.gid, server.gid);
      EXPECT_EQ(seen.mtime, server.mtime);
    }
    // Reading twice the committed length lets a refused growth show as extra bytes and a refused
    // shrink as missing ones.
    EXPECT_EQ(read(file, 2 * committed.size()), committed);
  }
}

class SetattrRetry : public kelvane_common::async::testing::RuntimeFixture {};

TEST_F(SetattrRetry, AReadInconsistencyIsRetriedEveryMillisecondUntilAnotherOutcome) {
  constexpr InodeIdV1 F{0x12};
  testing::ScriptedService service;
  // Builds the cache and file system directly over a scripted service, so the test controls every
  // attributes answer and the retry timers.
  auto cache = cache::CacheBuilder{}.build(InodeIdV1::ROOT, filesystem_status::FileSystemStatus::create().first);
  auto fs = TamselFileSystem::create(*std::move(cache), service::OwnedTamselServiceClient::create(service), nullptr,
                                     delegation::DelegationManager::create(),
                                     leaderless::make_leaderless_flag().first, std::make_shared<ClientDirectory>());
  // Every attributes request for F fails with ReadInconsistencyTryAgain until the script is
  // changed below.
  service.fail_attributes(F, err::FileError(Kind::ReadInconsistencyTryAgain));
  kelvane_common::log::Capture capture;
  auto outcome = start(fs->setattr(F, 0600, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, ROOT));
  constexpr auto DELAY = std::chrono::milliseconds(1);
  // Each retry waits exactly 1ms. The first two retry timers are advanced through here, and both
  // retries fail again.
  ASSERT_TRUE(advance_when_next_timer_is(DELAY));
  ASSERT_TRUE(advance_when_next_timer_is(DELAY));
  // Waits until the third retry's timer is armed, so the script changes before that retry runs.
  ASSERT_TRUE(kelvane_common::async::testing::eventually(
      [&] { return clock().next_timer() == clock().now() + std::chrono::nanoseconds(DELAY); }));
  service.fail_attributes(F, err::FileError(Kind::NoSuchFile));
  clock().advance(DELAY);

  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::NoSuchFile);
  // There are four calls in all: the first, two retries that failed again, and a third retry
  // answered with NoSuchFile. The three retries log the message three times.
  EXPECT_EQ(service.state().get_attributes_calls, 4);
  EXPECT_EQ(capture.count_containing("setattr: read inconsistency detected, retrying..."), 3u);
}

}  // namespace
}  // namespace tamsel_client::operations
