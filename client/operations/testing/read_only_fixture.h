// A client over the local file server that holds the directory "d" until a
// second client takes it by force: its next commit is then refused
// (DelegationConflict), its connection turns read-only, and from then on
// every change it makes is applied to the caches under the change's locks
// and refused when it queues, while it still holds them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "client/operations/file_system.h"
#include "client/operations/testing/namespace_fixture.h"

namespace tamsel_client::operations::testing {

class ReadOnlyFixture : public NamespaceFixture {
 protected:
  using UnixUserV1 = kelvane_common::types::UnixUserV1;
  static constexpr UnixUserV1 ROOT_USER{0, 0};

  void SetUp() override {
    directory_ = InodeIdV1(model().make_directory(1, "d"));
    ASSERT_TRUE(run(file_system().checkout(directory_, false, ROOT_USER)));
  }

  // Another client takes "d" by force; the sync of a change of "d" made
  // after it is refused.
  void fail_commits() {
    auto other = make_client();
    ASSERT_TRUE(run(other.checkout(directory_, true, std::nullopt)));
    other.close();
    ASSERT_TRUE(run(file_system().setattr(directory_, 040700, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, ROOT_USER)));
    const auto synced = run(file_system().transaction_scheduler()->sync(std::nullopt, false));
    ASSERT_FALSE(synced.has_value());
    ASSERT_EQ(synced.error().kind(), err::FileError::Kind::DelegationConflict);
  }

  // The attributes of `inode` the client answers.
  cache::InodeMetadataRef attributes_of(InodeIdV1 inode) {
    auto loaded = run(file_system().get_or_load_attributes(inode, std::nullopt));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *std::move(loaded) : cache::InodeMetadataRef();
  }
  // The server's.
  vfs::InodeAttributes server_attributes(InodeIdV1 inode) {
    return vfs::InodeAttributes::from_wire(model().inode(inode.value())->attributes);
  }

  // The bytes a read of [0, length) answers, without the zeros it ends
  // with: a read of a file this client has no size for is not cut at the
  // server's end, and reads zeros past it.
  std::string read(InodeIdV1 file, std::uint64_t length) {
    auto read = run(file_system().read(file, kelvane_common::types::FileOffset(0), length,
                                       cache::file::PopulationSource::UserRequest, std::nullopt));
    EXPECT_TRUE(read.has_value()) << read.error().debug_text();
    if (!read) return {};
    const auto bytes = read->to_vector();
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
  }

  // A value lock this thread keeps: work a refusal parks until its thread
  // holds no value lock (the discard of what the change left in the caches)
  // waits while it lives, so readers run in the window before it. It is a
  // directory entry's, of a directory nothing here lists: the changes and
  // reads under it take the locks of the other caches' engines, which a
  // thread must not take while it holds a value lock of the same engine.
  auto keep_a_value_lock() {
    if (!kept_) {
      auto inserted = cache().dirent_cache.insert(InodeIdV1(1ULL << 40), name_of("kept"), InodeIdV1((1ULL << 40) + 1),
                                                  cache::CacheStatus::clean());
      if (inserted.ref() != nullptr) kept_ = std::move(inserted).take_ref();
    }
    EXPECT_TRUE(kept_.has_value());
    return kept_->read();
  }

  InodeIdV1 directory_{0};

 private:
  std::optional<cache::directory::DirectoryEntryCache::Ref> kept_;
};

}  // namespace tamsel_client::operations::testing
