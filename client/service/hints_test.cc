/*
 * Drives process_response_hints against a freshly built cache in each case and checks, for each
 * kind of hint, what lands in the attribute, directory-entry and file-data caches and which debug
 * lines appear under the network log target. The helpers assemble wire hints piece by piece:
 * located sets only the inode location, and attributes_hint and data_hint add the parts a case may
 * want to leave out. Most tests take the server-read ticket right before the call. The grant test
 * takes it before note_delegation_granted, to show that an older ticket blocks every kind of hint
 * and a fresh one does not.
 */
#include "client/service/hints.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "common/async/testing/run.h"
#include "common/log/log.h"

namespace tamsel_client::service::network {
namespace {

namespace wire = kelvane_common::proto::file_protocol;
using kelvane_common::types::InodeIdV1;

// The largest uint64 offset; the near-overflow cases count back from it.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// A cache rooted at InodeIdV1::ROOT. Each case builds its own, so nothing one case caches can be
// seen by the next.
cache::Cache build() {
  return *cache::CacheBuilder{}.build(InodeIdV1::ROOT, filesystem_status::FileSystemStatus::create().first);
}

// A hint that names an inode and carries no data. On its own it is the "no hint data" case.
wire::ResponseHint located(std::uint64_t inode) {
  wire::ResponseHint hint;
  hint.mutable_inode_location()->set_inode_id(inode);
  return hint;
}

// Both attributes and a journal nonce are needed for the hint to be applied. Each flag leaves one
// of them out to test that rule. Size 123 is what the later attribute test reads back.
wire::ResponseHint attributes_hint(std::uint64_t inode, bool with_attributes, bool with_nonce) {
  wire::ResponseHint hint = located(inode);
  auto* attributes = hint.mutable_inode_attributes();
  if (with_attributes) {
    attributes->mutable_attributes()->set_inode_id(inode);
    attributes->mutable_attributes()->set_size(123);
  }
  if (with_nonce) attributes->mutable_journal_nonce()->set_nonce(4);
  return hint;
}

// A missing offset is left unset rather than set to 0, so the "without offset" case reaches the
// server-sent-invalid branch.
wire::ResponseHint data_hint(std::uint64_t inode, std::optional<std::uint64_t> offset, std::string data) {
  wire::ResponseHint hint = located(inode);
  if (offset) hint.set_offset(*offset);
  hint.set_file_data(std::move(data));
  return hint;
}

// One hint per case, so a debug line or a cache entry can only come from that hint. Lines must
// match exactly, including the inode's debug form and the decimal offset.
TEST(ResponseHints, EachHintIsAppliedOrSkippedOnItsOwn) {
  struct Case {
    const char* label;
    wire::ResponseHint hint;
    std::vector<std::string> lines;  // the debug lines, exactly
    bool attributes_cached;          // inode 2 in the attribute cache afterwards
    bool data_cached;                // inode 2 in the file-data cache afterwards
  };
  // This hint has valid attributes and a nonce but no inode location. The expected result is that
  // it is dropped without any debug line.
  wire::ResponseHint unlocated = attributes_hint(2, true, true);
  unlocated.clear_inode_location();
  // The outer hint is located at inode 2, but the entry inside it has no inode_location. The log
  // names the outer inode.
  wire::ResponseHint entry_without_location = located(2);
  entry_without_location.mutable_directory_entries()->set_name("a");
  const std::vector<Case> cases = {
      {"attributes and nonce", attributes_hint(2, true, true), {}, true, false},
      {"attributes without nonce",
       attributes_hint(2, true, false),
       {"Skipped inode attributes hint for inode InodeId(0x2) - server sent invalid hint without attributes or nonce"},
       false, false},
      {"nonce without attributes",
       attributes_hint(2, false, true),
       {"Skipped inode attributes hint for inode InodeId(0x2) - server sent invalid hint without attributes or nonce"},
       false, false},
      {"no inode location", unlocated, {}, false, false},
      {"no hint data", located(2), {"Received response hint with no hint data"}, false, false},
      {"file data", data_hint(2, 0, std::string(100, 's')), {}, false, true},
      {"file data without offset",
       data_hint(2, std::nullopt, "x"),
       {"Skipped file data hint for inode InodeId(0x2) - server sent invalid hint without offset"},
       false, false},
      {"file data past the largest offset",
       data_hint(2, MAX - 2, "abcd"),
       {"Skipped file data hint for inode InodeId(0x2) - offset 18446744073709551613 plus length 4 passes the largest "
        "file offset"},
       false, false},
      {"directory entry without inode location",
       entry_without_location,
       {"Skipped directory entry hint for inode InodeId(0x2) - server sent an entry without inode_location"},
       false, false},
  };
  // A fresh cache and a fresh capture per case keep the expected lines and cache state from
  // leaking across cases.
  for (const auto& c : cases) {
    cache::Cache cache = build();
    ResponseHints hints;
    *hints.Add() = c.hint;
    kelvane_common::log::Capture capture;
    process_response_hints(cache, hints, cache.begin_server_read());
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      // Only records under the network target count, so cache-internal logging does not upset the
      // exact comparison.
      if (record.target == "tamsel_client::service::network") lines.push_back(record.message);
    }
    EXPECT_EQ(lines, c.lines) << c.label;
    EXPECT_EQ(cache.attribute_cache.get(InodeIdV1(2)).has_value(), c.attributes_cached) << c.label;
    // Any non-zero length in inode 2's shard counts as cached; the "past the largest offset" case
    // (MAX - 2 plus 4 bytes) must leave it empty.
    EXPECT_EQ(cache.file_data_cache->shard_for(InodeIdV1(2)).len() > 0, c.data_cached) << c.label;
  }
}

// A directory entry from the server is stored as a positive entry pointing at the hinted child
// (5), with clean validity.
TEST(ResponseHints, DirectoryEntriesAreCachedClean) {
  cache::Cache cache = build();
  ResponseHints hints;
  wire::ResponseHint hint = located(1);
  hint.mutable_directory_entries()->set_name("a");
  hint.mutable_directory_entries()->mutable_inode_location()->set_inode_id(5);
  *hints.Add() = hint;
  process_response_hints(cache, hints, cache.begin_server_read());
  auto ref = cache.dirent_cache.lookup(InodeIdV1(1), kelvane_common::types::DirectoryEntryName::from_text("a"));
  ASSERT_TRUE(ref.has_value());
  const auto value = ref->read();
  ASSERT_NE(value->as_positive(), nullptr);
  EXPECT_EQ(value->as_positive()->inode_id, InodeIdV1(5));
  EXPECT_TRUE(value->validity().is_clean());
}

// The same entry hint is sent under each name. It is cached only for names a directory can hold.
// Every rejected name produces one debug line quoting name.debug_text().
TEST(ResponseHints, DirectoryEntriesOnlyUnderNamesADirectoryCanHold) {
  using kelvane_common::types::DirectoryEntryName;
  struct Case {
    std::string name;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {std::string(256, 'n'), false},
      {std::string(4096, 'n'), false},
      {"...", true},
      {std::string(255, 'n'), true},
  };
  for (const auto& c : cases) {
    // The name is built from the raw bytes, so even a rejected name can be used as a key for the
    // negative check at the end.
    const DirectoryEntryName name(c.name);
    SCOPED_TRACE(name.debug_text());
    cache::Cache cache = build();
    ResponseHints hints;
    wire::ResponseHint hint = located(1);
    hint.mutable_directory_entries()->set_name(c.name);
    hint.mutable_directory_entries()->mutable_inode_location()->set_inode_id(5);
    *hints.Add() = hint;
    kelvane_common::log::Capture capture;
    process_response_hints(cache, hints, cache.begin_server_read());
    // Reads the cache engine directly by key, so a rejected name shows up as plainly absent.
    EXPECT_EQ(cache.dirent_cache.engine().get({InodeIdV1(1), name}).has_value(), c.cached);
    EXPECT_EQ(capture.contains("Skipped directory entry hint for inode InodeId(0x1) - server sent the name " +
                               name.debug_text() + ", which no directory can hold"),
              !c.cached);
  }
}

// A dirty user write of 10 bytes at offset 50 is placed first. Then a 100-byte server hint at
// offset 0 arrives. Bytes 50 to 59 must stay 'u' and the other 90 must become 's'.
TEST(ResponseHints, ServerDataFillsOnlyTheHolesOfTheFirstPage) {
  cache::Cache cache = build();
  auto metadata = *cache.file_data_cache->get_or_create_ref(InodeIdV1(2));
  const std::vector<std::byte> user(10, std::byte{'u'});
  asio::io_context io;
  auto reservations =
      kelvane_common::async::testing::run_to_completion(io, cache.file_data_cache->reserve_dirty(InodeIdV1(2), 50, 10));
  ASSERT_TRUE(reservations.has_value());
  cache.file_data_cache->insert(metadata, std::move(*reservations), 50, user, 100, cache::CacheStatus::dirty({1}),
                                cache::file::PopulationSource::DirtyWrite);
  ResponseHints hints;
  *hints.Add() = data_hint(2, 0, std::string(100, 's'));
  process_response_hints(cache, hints, cache.begin_server_read());
  const auto bytes = cache.read(metadata, 0, 100).first.to_vector();
  ASSERT_EQ(bytes.size(), 100u);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], (i >= 50 && i < 60) ? std::byte{'u'} : std::byte{'s'}) << i;
  }
}

// Inode 2 holds a local, dirty change, so its server attributes are refused. The second hint, for
// inode 3, must still go in, showing that a refused hint does not stop the rest.
TEST(ResponseHints, AttributesNeverReplaceALocalChangeAndLaterHintsStillApply) {
  cache::Cache cache = build();
  (void)cache.insert_inode(InodeIdV1(2), {}, cache::CacheValidity::dirty({1}), false, vfs::InodeType::File,
                           std::nullopt);
  ResponseHints hints;
  *hints.Add() = attributes_hint(2, true, true);
  *hints.Add() = attributes_hint(3, true, true);
  process_response_hints(cache, hints, cache.begin_server_read());
  EXPECT_TRUE(cache.attribute_cache.get(InodeIdV1(2))->read()->validity.is_dirty());
  EXPECT_EQ(cache.attribute_cache.get(InodeIdV1(3))->read()->attributes.size, 123u);
}

// A hint is the server's state when its request was sent: once a delegation
// was granted since, other clients' changes made before they gave it back
// may be missing from it, and under the delegation the caches answer
// without asking. None of the kinds goes in then; the same hints on a
// request sent after the grant do.
TEST(ResponseHints, HintsOfARequestSentBeforeAGrantAreNotApplied) {
  using kelvane_common::types::DirectoryEntryName;
  struct Case {
    const char* label;
    wire::ResponseHint hint;
    std::function<bool(const cache::Cache&)> cached;
  };
  wire::ResponseHint entry = located(1);
  entry.mutable_directory_entries()->set_name("a");
  entry.mutable_directory_entries()->mutable_inode_location()->set_inode_id(5);
  const std::vector<Case> cases = {
      {"attributes", attributes_hint(2, true, true),
       [](const cache::Cache& cache) { return cache.get_inode_ref(InodeIdV1(2)).has_value(); }},
      {"directory entry", entry,
       [](const cache::Cache& cache) {
         return cache.dirent_cache.lookup(InodeIdV1(1), DirectoryEntryName::from_text("a")).has_value();
       }},
      {"file data", data_hint(2, 0, "s"),
       [](const cache::Cache& cache) {
         // get_or_create_ref makes the read possible even when nothing is cached. Cached bytes
         // show up as non-empty covered ranges.
         const auto bytes = cache.read(*cache.file_data_cache->get_or_create_ref(InodeIdV1(2)), 0, 1).first;
         return !bytes.covered().ranges().empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cache::Cache cache = build();
    ResponseHints hints;
    *hints.Add() = c.hint;
    // The ticket is taken before the grant, which matches a request that was already in flight
    // when the delegation arrived.
    const cache::ServerReadTicket sent = cache.begin_server_read();
    // The grant is on the root alone, yet hints for inodes 1 and 2 are held back too.
    cache.note_delegation_granted(kelvane_common::types::InodeIdV1::ROOT);
    process_response_hints(cache, hints, sent);
    EXPECT_FALSE(c.cached(cache));
    // A ticket taken after the grant lets the very same hints in.
    process_response_hints(cache, hints, cache.begin_server_read());
    EXPECT_TRUE(c.cached(cache));
  }
}

// Worked numbers from the comment below: MAX - 32768 is 2^64 - 32769, so one byte there ends at
// 2^64 - 32768 and is kept. MAX - 32767 starts on the last page itself and is dropped. MAX and MAX
// - 1 are dropped as well.
TEST(ResponseHints, DataNearTheLargestOffsetNeverCrashes) {
  struct Case {
    std::uint64_t offset;
    bool kept;
  };
  // 2^64 - 32768 is the first offset of the last page; data must end by it.
  for (const Case& c : {Case{MAX, false}, Case{MAX - 1, false}, Case{MAX - 32767, false}, Case{MAX - 32768, true},
                        Case{MAX - 40000, true}}) {
    cache::Cache cache = build();
    ResponseHints hints;
    *hints.Add() = data_hint(2, c.offset, "a");
    process_response_hints(cache, hints, cache.begin_server_read());
    EXPECT_EQ(cache.file_data_cache->shard_for(InodeIdV1(2)).len() > 0, c.kept) << c.offset;
  }
}

}  // namespace
}  // namespace tamsel_client::service::network
