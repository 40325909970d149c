// FlushDataAccumulator: cuts one flush batch of one file out of its page
// snapshots.
//
// Data commands are chains of views on page snapshots (nothing is copied),
// each at most MAX_WRITE_SIZE bytes and each carried as one attachment.
// Bytes contiguous with the open command extend it; other bytes begin a new
// command. The open command counts as one attachment, and a new command is
// begun only when it and the open one both fit the budget, so a batch never
// needs more attachments than `max_attachments`. Whiteout commands (added
// by the whiteout cache straight into `commands()`) need no attachment and
// are not counted.
//
// Thread safety: a plain value, used by one flush step at a time.
#pragma once

#include "client/cache/file/whiteout.h"
#include "common/bytes/chain.h"
#include "common/bytes/cow.h"
#include "common/types/inode_id.h"
#include "common/types/offsets.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsel_client::cache::file::accumulators {

using whiteout::WriteCommand;

inline constexpr std::uint64_t MAX_WRITE_SIZE = 1048576;
// A flush batch takes no further page once it carries more data than this
// (so one page may carry it past 1 MiB by at most a page).
inline constexpr std::uint64_t MAX_BATCH_DATA = MAX_WRITE_SIZE - 1;

class FlushDataAccumulator {
 public:
  FlushDataAccumulator(kelvane_common::types::InodeIdV1 inode_id, std::uint64_t current_file_size,
                       std::size_t max_attachments)
      : inode_id_(inode_id), current_file_size_(current_file_size), max_attachments_(max_attachments) {}

  // Offers the page-relative bytes [start, end) of the snapshot of the page
  // at `page_start`; returns how many of them (from `start` on) were taken.
  std::uint64_t add_data(kelvane_common::types::FileOffset page_start, std::uint64_t start, std::uint64_t end,
                         const kelvane_common::bytes::cow::SnapshottedCowBuffer& snapshot);
  // Begins a new command at file offset `offset` with the snapshot's bytes
  // [start, end); pieces beyond the first MAX_WRITE_SIZE become finished
  // commands at once.
  void add_range_from_scratch(kelvane_common::types::FileOffset offset, std::uint64_t start, std::uint64_t end,
                              const kelvane_common::bytes::cow::SnapshottedCowBuffer& snapshot);
  // Appends a finished data command of `chain` at `offset`.
  void push_data_command(kelvane_common::types::FileOffset offset, kelvane_common::bytes::chain::ChainBuffer chain);
  // Closes the open command and returns every command in order: the
  // whiteout commands first, then the data commands in ascending offset.
  [[nodiscard]] std::vector<WriteCommand> into_vec() &&;

  [[nodiscard]] std::vector<WriteCommand>& commands() noexcept { return accumulated_commands_; }
  [[nodiscard]] const std::vector<WriteCommand>& commands() const noexcept { return accumulated_commands_; }
  [[nodiscard]] bool has_current_command() const noexcept { return current_command_.has_value(); }
  [[nodiscard]] std::uint64_t total_length() const noexcept { return total_length_; }
  [[nodiscard]] std::size_t max_attachments() const noexcept { return max_attachments_; }
  [[nodiscard]] std::size_t accumulated_attachment_count() const noexcept { return accumulated_attachment_count_; }
  [[nodiscard]] std::uint64_t current_file_size() const noexcept { return current_file_size_; }

  // "FlushDataAccumulator { inode_id: .., current_file_size: .., current_command: .., ... }"
  [[nodiscard]] std::string debug_text() const;

 private:
  [[nodiscard]] operations::write::SerializableWriteFileData data_command(kelvane_common::types::FileOffset offset,
                                                                          std::uint64_t data_len) const;

  kelvane_common::types::InodeIdV1 inode_id_;
  std::uint64_t current_file_size_;
  std::optional<std::pair<kelvane_common::types::FileOffset, kelvane_common::bytes::chain::ChainBuffer>>
      current_command_;
  std::vector<WriteCommand> accumulated_commands_;
  std::uint64_t total_length_ = 0;
  std::size_t max_attachments_;
  std::size_t accumulated_attachment_count_ = 0;
};

}  // namespace tamsel_client::cache::file::accumulators
