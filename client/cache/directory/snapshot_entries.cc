/*
 * Packs directory entries into fixed records whose names share one byte buffer, with a side list
 * for attribute parts that a record cannot hold. push_back and push_back_from append a record and
 * its name bytes. pack_attributes fills the record's attribute fields and flags and, when needed,
 * one side entry whose index the record keeps. operator[] and slice rebuild full entries through
 * unpack_attributes. A back-pointer that is exactly (the list's directory, the entry's name) is
 * kept only as a flag and rebuilt from directory_ when read. Records refer to names and side
 * entries by offset and index, so erasing or replacing a record leaves its name bytes and side
 * entry behind.
 */
#include "client/cache/directory/snapshot_entries.h"

#include <algorithm>
#include <utility>

#include "common/error/broken_invariant.h"

namespace tamsel_client::cache::directory {

using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::DirentOffset;
using kelvane_common::types::InodeIdV1;

void SnapshotEntries::reserve(std::size_t entries, std::size_t name_bytes) {
  // Adds to the present sizes, so a call made after earlier pushes still leaves room for the given
  // counts beyond them.
  records_.reserve(records_.size() + entries);
  names_.reserve(names_.size() + name_bytes);
}

void SnapshotEntries::push_back(const vfs::DirectoryEntry& entry) {
  const std::string_view name = entry.name.bytes();
  // The record keeps the length in 32 bits, so this is checked before the narrowing cast below.
  KELVANE_ENSURE(name.size() <= UINT32_MAX, "a directory entry name of {} bytes", name.size());
  Record record;
  record.inode_id = entry.inode_id.value();
  record.offset = entry.offset.value();
  // Names are found later by offset and length into names_, not by pointer, so growing the buffer
  // keeps earlier records valid.
  record.name_at = names_.size();
  record.name_size = static_cast<std::uint32_t>(name.size());
  names_.append(name);
  // Without attributes the record keeps flags 0 and NO_EXTRAS, which has_attributes and operator[]
  // read as absent attributes.
  if (entry.attributes) pack_attributes(record, *entry.attributes, name);
  records_.push_back(record);
}

void SnapshotEntries::push_back_from(const SnapshotEntries& other, std::size_t index) {
  Record record = other.records_[index];
  // The copied offset pointed into other's buffer; the name is copied here and the offset re-based
  // onto this buffer.
  record.name_at = names_.size();
  names_.append(other.name(index));
  // Side-entry indices belong to one list, so the side entry is copied and re-indexed here.
  if (record.extras != NO_EXTRAS) {
    extras_.push_back(other.extras_[record.extras]);
    record.extras = static_cast<std::uint32_t>(extras_.size() - 1);
  }
  // Example: a record flagged in a list for directory 0x20 and copied into a list for 0x21 would
  // otherwise read back a back-pointer to 0x21.
  if ((record.flags & OWN_BACKPOINTER) != 0 && other.directory_ != directory_) {
    // Only this record's directory makes its back-pointer implicit.
    record.flags &= static_cast<std::uint8_t>(~OWN_BACKPOINTER);
    if (record.extras == NO_EXTRAS) {
      extras_.emplace_back();
      record.extras = static_cast<std::uint32_t>(extras_.size() - 1);
    }
    auto& backpointers = extras_[record.extras].backpointers;
    // The flag is set only when the attributes had no other back-pointer, so placing this one
    // first keeps the order unpack_attributes would have produced.
    backpointers.insert(backpointers.begin(), vfs::InodeBackpointer{other.directory_, std::string(other.name(index))});
  }
  records_.push_back(record);
}

std::string_view SnapshotEntries::name(std::size_t index) const { return name_of(records_[index]); }

std::string_view SnapshotEntries::name_of(const Record& record) const {
  // The view points into names_ and stays valid only until the next append to it.
  return std::string_view(names_).substr(record.name_at, record.name_size);
}

InodeIdV1 SnapshotEntries::inode_id(std::size_t index) const { return InodeIdV1(records_[index].inode_id); }

bool SnapshotEntries::has_attributes(std::size_t index) const {
  return (records_[index].flags & HAS_ATTRIBUTES) != 0;
}

vfs::DirectoryEntry SnapshotEntries::operator[](std::size_t index) const {
  const Record& record = records_[index];
  vfs::DirectoryEntry entry{InodeIdV1(record.inode_id), DirectoryEntryName(name(index)), DirentOffset(record.offset),
                            std::nullopt};
  if ((record.flags & HAS_ATTRIBUTES) != 0) entry.attributes = unpack_attributes(record);
  return entry;
}

void SnapshotEntries::set_offset(std::size_t index, DirentOffset offset) { records_[index].offset = offset.value(); }

void SnapshotEntries::set_attributes(std::size_t index, const vfs::InodeAttributes& attributes) {
  Record& record = records_[index];
  // Whatever the record held beyond its fields is replaced; its old side
  // entry, if any, is left unused.
  record.extras = NO_EXTRAS;
  // Clearing the flags also drops HAS_RDEV and OWN_BACKPOINTER, so nothing of the old attributes
  // carries into the new ones.
  record.flags = 0;
  pack_attributes(record, attributes, name(index));
}

void SnapshotEntries::erase(std::vector<std::size_t> indices) {
  // Sorting and removing duplicates lets one forward pass match each index once: {3, 1, 3} becomes
  // {1, 3}, and of four records 0 and 2 are kept in order. Indices at or past size() match no
  // record.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::size_t kept = 0;
  auto next = indices.begin();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (next != indices.end() && *next == i) {
      ++next;
      continue;
    }
    // Only records move; names and side entries stay where they are, which is why name_bytes still
    // counts erased names.
    records_[kept++] = records_[i];
  }
  records_.resize(kept);
}

std::vector<vfs::DirectoryEntry> SnapshotEntries::slice(std::size_t start, std::size_t end) const {
  std::vector<vfs::DirectoryEntry> entries;
  // end is clamped to size(), and an empty range gives an empty vector: on two entries, slice(2,
  // 5) and slice(1, 0) both return nothing.
  end = std::min(end, records_.size());
  if (start >= end) return entries;
  entries.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) entries.push_back((*this)[i]);
  return entries;
}

void SnapshotEntries::pack_attributes(Record& record, const vfs::InodeAttributes& attributes, std::string_view name) {
  record.flags |= HAS_ATTRIBUTES;
  record.attributes_inode_id = attributes.inode_id.value();
  record.size = attributes.size;
  // HAS_RDEV tells a stored 0 apart from no rdev, since the field itself defaults to 0.
  if (attributes.rdev) {
    record.flags |= HAS_RDEV;
    record.rdev = *attributes.rdev;
  }
  const vfs::Timestamp* times[4] = {&attributes.ctime, &attributes.atime, &attributes.mtime, &attributes.btime};
  for (int i = 0; i < 4; ++i) {
    record.seconds[i] = times[i]->seconds();
    record.nanos[i] = times[i]->nanos();
  }
  record.uid = attributes.uid;
  record.gid = attributes.gid;
  record.mode = attributes.mode;
  record.nlink = attributes.nlink;
  record.inode_type = attributes.inode_type;
  record.owner_mode = attributes.owner_mode;
  record.subdirectory_delegations = attributes.subdirectory_delegations;

  // Only a single back-pointer to this directory under this very name becomes the flag; any other
  // set, even one that includes it, goes whole to the side entry in its order.
  const bool own_backpointer = attributes.backpointers.size() == 1 &&
                               attributes.backpointers.front().parent_inode_id == directory_ &&
                               attributes.backpointers.front().entry_name == name;
  if (own_backpointer) record.flags |= OWN_BACKPOINTER;
  // A side entry is made only when something is left that the record cannot hold; otherwise extras
  // stays NO_EXTRAS.
  if (attributes.symlink_target || attributes.inlined_xattrs.size() != 0 ||
      (!own_backpointer && !attributes.backpointers.empty())) {
    Extras extras;
    extras.symlink_target = attributes.symlink_target;
    if (!own_backpointer) extras.backpointers = attributes.backpointers;
    extras.inlined_xattrs = attributes.inlined_xattrs;
    // Keeps every real index below NO_EXTRAS, the value that means no side entry.
    KELVANE_ENSURE(extras_.size() < NO_EXTRAS, "more than {} snapshot entries with extras", extras_.size());
    extras_.push_back(std::move(extras));
    record.extras = static_cast<std::uint32_t>(extras_.size() - 1);
  }
}

vfs::InodeAttributes SnapshotEntries::unpack_attributes(const Record& record) const {
  vfs::InodeAttributes attributes;
  attributes.inode_id = InodeIdV1(record.attributes_inode_id);
  attributes.inode_type = record.inode_type;
  attributes.size = record.size;
  attributes.uid = record.uid;
  attributes.gid = record.gid;
  attributes.mode = record.mode;
  if ((record.flags & HAS_RDEV) != 0) attributes.rdev = record.rdev;
  attributes.nlink = record.nlink;
  vfs::Timestamp* times[4] = {&attributes.ctime, &attributes.atime, &attributes.mtime, &attributes.btime};
  for (int i = 0; i < 4; ++i) *times[i] = vfs::Timestamp::from_parts(record.seconds[i], record.nanos[i]);
  attributes.owner_mode = record.owner_mode;
  attributes.subdirectory_delegations = record.subdirectory_delegations;
  // The implicit back-pointer comes first and the side entry's ones are appended, undoing the
  // split that pack_attributes made.
  if ((record.flags & OWN_BACKPOINTER) != 0) {
    attributes.backpointers.push_back(
        vfs::InodeBackpointer{directory_, std::string(name_of(record))});
  }
  if (record.extras != NO_EXTRAS) {
    const Extras& extras = extras_[record.extras];
    attributes.symlink_target = extras.symlink_target;
    attributes.backpointers.insert(attributes.backpointers.end(), extras.backpointers.begin(),
                                   extras.backpointers.end());
    attributes.inlined_xattrs = extras.inlined_xattrs;
  }
  return attributes;
}

}  // namespace tamsel_client::cache::directory
