// Directory listing: the cursor that addresses a page of a listing, and the
// page itself.
//
// A directory is listed through a directory handle. The first page (asked
// for without a cursor) takes a snapshot of the whole directory, loads the
// attributes its entries lack and stores the snapshot with the handle; every
// later page is cut from that stored snapshot, so a listing stays consistent
// with its first page however the directory changes meanwhile. A cursor is
// an index into the snapshot's entry list and means something only for the
// snapshot that produced it.
//
// The listing operations themselves are members of TamselFileSystem
// (`open_directory`, `list_directory`, `close_directory`,
// `validate_directory_empty`), defined in directory.cc.
//
// Threading: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cache/directory/snapshot_entries.h"
#include "client/err/file_error.h"
#include "client/vfs/directory_entry.h"
#include "common/result.h"

namespace tamsel_client::operations::readdir {

// The attribute loads of one first page that may be in flight at once.
inline constexpr std::size_t MAX_CONCURRENT_ATTRIBUTE_LOADS = 32;

// The position of a page in a listing's snapshot. Exchanged with JavaScript
// as decimal text.
class DirectoryCursor {
 public:
  constexpr DirectoryCursor() = default;
  constexpr explicit DirectoryCursor(std::uint64_t index) : index_(index) {}

  // An optional single "+" then one or more ASCII digits whose value fits in
  // 64 bits (leading zeros allowed); anything else is InvalidArguments.
  [[nodiscard]] static kelvane_common::Result<DirectoryCursor, err::FileError> decode(std::string_view text);
  // The index in decimal, without sign or padding.
  [[nodiscard]] std::string encode() const;

  [[nodiscard]] constexpr std::uint64_t index() const { return index_; }

  friend constexpr auto operator<=>(DirectoryCursor, DirectoryCursor) = default;

 private:
  std::uint64_t index_ = 0;
};

// One page of a listing: copies of the snapshot's entries, attributes
// included, and the cursor text of the next page while entries remain.
struct DirectoryPage {
  std::vector<vfs::DirectoryEntry> entries;
  std::optional<std::string> next_cursor;
};

// The page [start, end) of `entries` for a cursor and a limit: start is the
// cursor clamped to the entry count, end is start + limit clamped likewise
// (without overflow); the next cursor is end while start + limit stays below
// the count.
[[nodiscard]] DirectoryPage cut_page(const cache::directory::SnapshotEntries& entries, std::uint64_t cursor,
                                     std::uint64_t limit);

}  // namespace tamsel_client::operations::readdir
