// Test support for the namespace changes (unlink, rename, the unlinked
// directory) over the local file server: a client directory that the
// handshake names, the root delegated to the client, and views of one name
// or inode as the client caches it and as the server holds it.
//
// `expect_views_agree` is the check that follows a sync: every name of every
// directory the server holds that the client still caches must be the same
// entry, and every inode the client caches must have the server's type,
// back-pointers and (but for directories) link count; names the test says are gone must be gone on both
// sides.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/operations/testing/file_system_fixture.h"

namespace tamsel_client::operations::testing {

class NamespaceFixture : public FileSystemFixture {
 protected:
  using InodeIdV1 = kelvane_common::types::InodeIdV1;
  using DirectoryEntryName = kelvane_common::types::DirectoryEntryName;

  static DirectoryEntryName name_of(std::string name) { return DirectoryEntryName(std::move(name)); }

  // `name_client_directory`: whether the handshake names a client directory;
  // `cache_sizes`: the capacities of the client's caches; `choose_processor`:
  // as for FileSystemFixture.
  explicit NamespaceFixture(bool name_client_directory = true, cache::CacheBuilder cache_sizes = {},
                            kelvane_common::tx::manager::ProcessorChooser choose_processor = {})
      : FileSystemFixture({}, 1, {}, cache_sizes, std::move(choose_processor)) {
    client_directory_ = model().make_directory(1, "client");
    if (name_client_directory) name_client_directory_in_handshake();
  }

  // Later handshakes name the client directory; the current connections
  // are closed and one request handshakes again.
  void name_client_directory_in_handshake() {
    kelvane_common::proto::file_protocol::MountResponse response;
    response.set_client_directory_inode_id(client_directory_);
    server().set_mount_response(response);
    server().close_connections();
    // Any request reconnects, and the handshake fills the cell.
    auto handle = service();  // borrowed by the request until it ends
    auto answered = start(handle->get_attributes(InodeIdV1::ROOT, std::nullopt));
    (void)finish_over_short_waits(answered);
    EXPECT_EQ(file_system().client_directory(), InodeIdV1(client_directory_));
  }

  // Requests of the variant that reached the server, faulted ones included.
  std::size_t requests_seen(RequestCase variant) {
    std::size_t count = 0;
    for (const auto& record : server().requests()) count += record.variant == variant ? 1 : 0;
    return count;
  }

  void expect_views_agree(const std::vector<std::pair<std::uint64_t, std::string>>& gone = {}) {
    for (const auto& [parent, name] : gone) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(server_entry(parent, name)) << "still at the server";
      auto cached = cached_entry(InodeIdV1(parent), name);
      EXPECT_TRUE(!cached || !cached->is_positive()) << "still in the client's cache";
    }
    std::set<std::uint64_t> seen;
    std::vector<std::uint64_t> pending = {1};
    while (!pending.empty()) {
      const std::uint64_t inode = pending.back();
      pending.pop_back();
      if (!seen.insert(inode).second) continue;
      auto held = model().inode(inode);
      ASSERT_TRUE(held) << "a dangling entry names inode " << inode;
      if (auto metadata = cached_metadata(InodeIdV1(inode)); metadata && !metadata->is_deleted) {
        SCOPED_TRACE(metadata->attributes.debug_text());
        // Directories' own counts follow their subdirectories at the server
        // only: the client leaves them as they are.
        if (metadata->attributes.inode_type != vfs::InodeType::Directory) {
          EXPECT_EQ(metadata->attributes.nlink, held->attributes.nlink());
        }
        EXPECT_EQ(links_of(metadata->attributes), links_of(vfs::InodeAttributes::from_wire(held->attributes)));
        EXPECT_EQ(metadata->attributes.inode_type, vfs::InodeAttributes::from_wire(held->attributes).inode_type);
      }
      for (const auto& [name, child] : held->entries) {
        if (auto cached = cached_entry(InodeIdV1(inode), name)) {
          ASSERT_TRUE(cached->is_positive()) << name << " in " << inode << " is cached as absent";
          EXPECT_EQ(cached->as_positive()->inode_id, InodeIdV1(child)) << name << " in " << inode;
        }
        pending.push_back(child);
      }
    }
  }

  // The back-pointers as sorted (parent, name) pairs.
  static std::vector<std::pair<std::uint64_t, std::string>> links_of(const vfs::InodeAttributes& attributes) {
    std::vector<std::pair<std::uint64_t, std::string>> links;
    for (const auto& link : attributes.backpointers) links.emplace_back(link.parent_inode_id.value(), link.entry_name);
    std::sort(links.begin(), links.end());
    return links;
  }

  std::uint64_t client_directory_ = 0;
};

// Directories each under a delegation of their own, with none above them: a
// write remembers the delegation it found its file under, and a change of
// names must make it look again.
class AcrossDelegationsFixture : public NamespaceFixture {
 protected:
  // Writes "more" at the start of `file`.
  kelvane_common::Result<void, err::FileError> write(std::uint64_t file) {
    const std::string data = "more";
    return run(file_system().write(InodeIdV1(file), kelvane_common::types::FileOffset(0),
                                   std::as_bytes(std::span(data)), std::nullopt));
  }
  void checkout(std::uint64_t inode) {
    auto taken = run(file_system().checkout(InodeIdV1(inode), false, std::nullopt));
    ASSERT_TRUE(taken) << taken.error().debug_text();
  }
  std::optional<InodeIdV1> covering(std::uint64_t inode) {
    return delegation_manager()->cached_covering_delegation(InodeIdV1(inode));
  }

  // Checks out `a` and `b`; a write of `file` then finds it under `a`.
  void check_out_and_write_under_a(std::uint64_t a, std::uint64_t b, std::uint64_t file) {
    ASSERT_NO_FATAL_FAILURE(checkout(a));
    ASSERT_NO_FATAL_FAILURE(checkout(b));
    ASSERT_TRUE(write(file));
    ASSERT_EQ(covering(file), InodeIdV1(a));
  }

  // Gives `b` back, after which a write of `file` (no longer under `a`) is
  // ReadOnly; then syncs.
  void give_back_and_expect_writes_refused(std::uint64_t b, std::uint64_t file) {
    auto returned = run(file_system().checkin(InodeIdV1(b), std::nullopt));
    ASSERT_TRUE(returned) << returned.error().debug_text();
    auto refused = write(file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), err::FileError::Kind::ReadOnly);
    sync();
  }
};

}  // namespace tamsel_client::operations::testing
