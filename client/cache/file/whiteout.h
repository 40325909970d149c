// WhiteoutCache: the byte ranges of one file that must read as zeros before
// the service has heard of it (deallocated ranges, ranges cut off by a
// truncation).
//
// Reads lay zeros over them, clean data from the service is never written
// into them, a user write cuts them back, a size change trims them, and a
// flush sends each one as a write of zeros without data.
//
// Invariants: every key is the start of its range; whiteouts of different
// starts may overlap.
//
// Thread safety: a plain value. It lives in a file's block-map metadata and
// is only touched under that entry's lock.
#pragma once

#include "client/cache/values.h"
#include "client/vfs/serializable_write.h"
#include "common/bytes/chain.h"
#include "common/bytes/range.h"
#include "common/types/inode_id.h"
#include "common/types/offsets.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsel_client::cache::file::whiteout {

using kelvane_common::bytes::range::Range;

// One flush command with its optional attachment (whiteouts have none).
using WriteCommand =
    std::pair<operations::write::SerializableWriteFileData, std::optional<kelvane_common::bytes::chain::ChainBuffer>>;

class WhiteoutCache {
 public:
  using Map = std::map<kelvane_common::types::FileOffset, std::pair<Range, CacheStatus>>;

  WhiteoutCache() = default;
  explicit WhiteoutCache(Map whiteouts) : whiteouts_(std::move(whiteouts)) {}

  [[nodiscard]] const Map& whiteouts() const noexcept { return whiteouts_; }
  [[nodiscard]] Map& whiteouts() noexcept { return whiteouts_; }

  // Drops the whiteouts that start at or past `size` and cuts the others
  // back to it.
  void set_file_size(std::uint64_t size);

  // Lays a zero run over `output` for every part of `requested` a whiteout
  // covers; position 0 of `output` stands for file offset `origin`.
  void apply_whiteouts_over(const Range& requested, std::uint64_t origin,
                            kelvane_common::bytes::chain::ChainBuffer& output) const;

  // Cuts `written` out of every whiteout. Where two pieces start at the same
  // offset, a longer Dirty one is kept over a shorter one.
  void clear_whiteout_on_write(const Range& written);

  // Appends one zero-prepending command per whiteout, in ascending order.
  // A key that is not its range's start, or a whiteout reaching past
  // `file_size`, is a broken invariant.
  void add_whiteout_commands(kelvane_common::types::InodeIdV1 inode_id, std::uint64_t file_size,
                             std::vector<WriteCommand>& commands) const;

  // "WhiteoutCache { whiteouts: {FileOffset(0): (Range(0, 10), Dirty(RequestNonce(3)))} }"
  [[nodiscard]] std::string debug_text() const;
  [[nodiscard]] static std::string map_debug_text(const Map& whiteouts);

  friend bool operator==(const WhiteoutCache&, const WhiteoutCache&) = default;

 private:
  Map whiteouts_;
};

}  // namespace tamsel_client::cache::file::whiteout
