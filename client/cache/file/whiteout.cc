/*
 * Implements WhiteoutCache's operations on its map from start offset to (range, status). Each
 * operation walks the whole map in ascending start order. set_file_size and
 * clear_whiteout_on_write build a new map and swap it in at the end. Reads lay zeros from the map,
 * and flush turns each entry into one command of zeros.
 */
#include "client/cache/file/whiteout.h"

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

#include <fmt/format.h>

namespace tamsel_client::cache::file::whiteout {

namespace {

constexpr std::string_view LOG_TARGET = "tamsel_client::cache::file::whiteout";

using kelvane_common::types::FileOffset;

}  // namespace

void WhiteoutCache::set_file_size(std::uint64_t size) {
  Map trimmed;
  for (const auto& [start, entry] : whiteouts_) {
    // Entries starting at or past the size are dropped; the others keep their key and end at
    // min(end, size), so size 30 turns [20, 40) into [20, 30) and drops [30, 50).
    if (start.value() >= size) continue;
    const auto& [range, status] = entry;
    trimmed.emplace(start, std::pair{Range(range.start(), std::min(range.end(), size)), status});
  }
  whiteouts_ = std::move(trimmed);
}

void WhiteoutCache::apply_whiteouts_over(const Range& requested, std::uint64_t origin,
                                         kelvane_common::bytes::chain::ChainBuffer& output) const {
  for (const auto& [start, entry] : whiteouts_) {
    const Range& range = entry.first;
    // Overlap of the request and the whiteout, still in file offsets.
    const std::uint64_t overlap_start = std::max(requested.start(), range.start());
    const std::uint64_t overlap_end = std::min(requested.end(), range.end());
    // An empty overlap lays nothing; only a real one is worth a zero run.
    if (overlap_end <= overlap_start) continue;
    const Range overlap(overlap_start, overlap_end);
    KELVANE_LOG_TRACE(LOG_TARGET, "Applying overlap from whiteout {:?}", overlap);
    // The output position is the file offset minus origin: requested [100, 200) with origin 100
    // and whiteout [150, 300) lays 50 zeros at position 50.
    output.apply_over_internal(overlap.start() - origin,
                               kelvane_common::bytes::chain::ChainBufferItem::static_zero_data(overlap.len()));
  }
}

void WhiteoutCache::clear_whiteout_on_write(const Range& written) {
  Map cleared;
  for (const auto& [start, entry] : whiteouts_) {
    const auto& [range, status] = entry;
    // Subtracting the write can leave zero, one or two pieces: [0, 100) minus [40, 60) leaves [0,
    // 40) and [60, 100), keyed 0 and 60.
    const std::vector<Range> remaining = range.subtract(written);
    KELVANE_LOG_TRACE(LOG_TARGET, "comparing {:?} to {:?}, remaining={}", range, written,
                      kelvane_common::bytes::range::debug_text(remaining));
    for (const Range& piece : remaining) {
      if (piece.is_empty()) continue;
      const FileOffset key(piece.start());
      auto existing = cleared.find(key);
      if (existing == cleared.end()) {
        cleared.emplace(key, std::pair{piece, status});
        continue;
      }
      // On a key already taken, a clean piece never replaces the entry, and a Dirty piece replaces
      // it unless the existing one is Dirty and longer. E.g. Dirty [0, 100) and [10, 80) cut by
      // [0, 20) give [20, 100) and then [20, 80) on key 20, and the 80-byte piece is kept.
      if (!status.is_dirty()) continue;
      const auto& [existing_range, existing_status] = existing->second;
      if (existing_status.is_dirty() && existing_range.len() > piece.len()) continue;
      existing->second = std::pair{piece, status};
    }
  }
  KELVANE_LOG_TRACE(LOG_TARGET, "After write, whiteout cache from {} to {}", debug_text(),
                    WhiteoutCache(cleared).debug_text());
  whiteouts_ = std::move(cleared);
}

void WhiteoutCache::add_whiteout_commands(kelvane_common::types::InodeIdV1 inode_id, std::uint64_t file_size,
                                          std::vector<WriteCommand>& commands) const {
  for (const auto& [start, entry] : whiteouts_) {
    const Range& range = entry.first;
    // The command's offset is the key, so a key unequal to its range's start would zero the wrong
    // bytes.
    KELVANE_ENSURE(start.value() == range.start(), "assertion `left == right` failed\n  left: {}\n right: {}",
                   start.value(), range.start());
    KELVANE_ENSURE(file_size >= range.end(), "Whiteout cache item {:?} exceeds existing file length {}", range,
                   file_size);
    // Takes no attachment: it writes prepend_zeroes zeros at offset and sets the size to
    // file_size, e.g. [36864, 37864) in a 40000-byte file gives offset 36864, 1000 zeros, size
    // 40000.
    commands.emplace_back(
        operations::write::SerializableWriteFileData{
            .inode_id = inode_id,
            .offset = start,
            .new_file_size = file_size,
            .prepend_zeroes = range.len(),
            .data_len = 0,
        },
        std::nullopt);
  }
}

std::string WhiteoutCache::map_debug_text(const Map& whiteouts) {
  std::string out = "{";
  bool first = true;
  // Entries print in ascending key order as key: (range, status), separated by commas.
  for (const auto& [start, entry] : whiteouts) {
    if (!first) out += ", ";
    first = false;
    out += start.debug_text();
    out += ": ";
    out += kelvane_common::debug::pair(entry.first.debug_text(), entry.second.debug_text());
  }
  out += "}";
  return out;
}

std::string WhiteoutCache::debug_text() const {
  return kelvane_common::debug::Record("WhiteoutCache").field("whiteouts", map_debug_text(whiteouts_)).finish();
}

}  // namespace tamsel_client::cache::file::whiteout
