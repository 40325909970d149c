// SnapshotEntries: the entries of a directory snapshot, held densely.
//
// A snapshot of a large directory lives as long as its handle and may hold
// hundreds of thousands of entries, each with attributes. A list of
// vfs::DirectoryEntry spends about 330 bytes an entry on that (the optional
// attributes are reserved in every entry, and each back-pointer list is a
// heap block of its own); here an entry is one fixed record of about 130
// bytes, its name lives in one shared byte buffer, and only what a record
// cannot hold inline goes to a side list: a symbolic link's target, extended
// attributes, and back-pointers other than the one an entry of this
// directory usually carries (this directory, under the entry's own name).
//
// Entries go in with `push_back` and come out as vfs::DirectoryEntry values,
// equal to what went in: `operator[]`, the iterators and `slice` build them
// on demand, so a caller pays for full entries only for those it reads.
//
// Threading: a plain value; a const one may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/vfs/directory_entry.h"
#include "client/vfs/inode_attributes.h"
#include "common/types/inode_id.h"

namespace tamsel_client::cache::directory {

class SnapshotEntries {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = vfs::DirectoryEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = vfs::DirectoryEntry;

    const_iterator() = default;
    vfs::DirectoryEntry operator*() const { return (*entries_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    friend class SnapshotEntries;
    const_iterator(const SnapshotEntries* entries, std::size_t index) : entries_(entries), index_(index) {}

    const SnapshotEntries* entries_ = nullptr;
    std::size_t index_ = 0;
  };

  SnapshotEntries() = default;
  // Entries of `directory`: a back-pointer to it under an entry's own name
  // costs nothing.
  explicit SnapshotEntries(kelvane_common::types::InodeIdV1 directory) : directory_(directory) {}

  // Room for `entries` more entries with `name_bytes` more bytes of names.
  void reserve(std::size_t entries, std::size_t name_bytes);
  void push_back(const vfs::DirectoryEntry& entry);
  // Appends entry `index` of `other` (cheaper than through a full entry).
  void push_back_from(const SnapshotEntries& other, std::size_t index);

  [[nodiscard]] std::size_t size() const { return records_.size(); }
  [[nodiscard]] bool empty() const { return records_.empty(); }
  // The bytes of all names held (those of erased entries included).
  [[nodiscard]] std::size_t name_bytes() const { return names_.size(); }

  [[nodiscard]] vfs::DirectoryEntry operator[](std::size_t index) const;
  [[nodiscard]] std::string_view name(std::size_t index) const;
  [[nodiscard]] kelvane_common::types::InodeIdV1 inode_id(std::size_t index) const;
  [[nodiscard]] bool has_attributes(std::size_t index) const;

  void set_offset(std::size_t index, kelvane_common::types::DirentOffset offset);
  void set_attributes(std::size_t index, const vfs::InodeAttributes& attributes);
  // Removes the entries at `indices` (any order, repeats allowed); the
  // others keep their order.
  void erase(std::vector<std::size_t> indices);

  // Entries [start, end) as full entries.
  [[nodiscard]] std::vector<vfs::DirectoryEntry> slice(std::size_t start, std::size_t end) const;

  [[nodiscard]] const_iterator begin() const { return const_iterator(this, 0); }
  [[nodiscard]] const_iterator end() const { return const_iterator(this, records_.size()); }

 private:
  // What a record cannot hold inline.
  struct Extras {
    std::optional<std::string> symlink_target;
    std::vector<vfs::InodeBackpointer> backpointers;
    std::vector<vfs::InlinedXattr> inlined_xattrs;
  };

  static constexpr std::uint32_t NO_EXTRAS = UINT32_MAX;

  // Flags of a record.
  static constexpr std::uint8_t HAS_ATTRIBUTES = 1;
  static constexpr std::uint8_t HAS_RDEV = 2;
  // The attributes' only back-pointer is (this directory, the entry's name).
  static constexpr std::uint8_t OWN_BACKPOINTER = 4;

  struct Record {
    std::uint64_t inode_id = 0;
    std::uint64_t offset = 0;
    std::uint64_t name_at = 0;
    std::uint32_t name_size = 0;
    std::uint32_t extras = NO_EXTRAS;
    // The attributes, when HAS_ATTRIBUTES.
    std::uint64_t attributes_inode_id = 0;
    std::uint64_t size = 0;
    std::uint64_t rdev = 0;
    std::int64_t seconds[4] = {};  // ctime, atime, mtime, btime
    std::uint32_t nanos[4] = {};
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
    std::uint32_t nlink = 0;
    std::uint8_t flags = 0;
    vfs::InodeType inode_type = vfs::InodeType::File;
    vfs::OwnerMode owner_mode = vfs::OwnerMode::Normal;
    vfs::SubdirectoryDelegations subdirectory_delegations = vfs::SubdirectoryDelegations::Allowed;
  };

  void pack_attributes(Record& record, const vfs::InodeAttributes& attributes, std::string_view name);
  [[nodiscard]] std::string_view name_of(const Record& record) const;
  [[nodiscard]] vfs::InodeAttributes unpack_attributes(const Record& record) const;

  kelvane_common::types::InodeIdV1 directory_;
  std::vector<Record> records_;
  std::string names_;
  std::vector<Extras> extras_;
};

}  // namespace tamsel_client::cache::directory
