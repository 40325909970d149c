/*
 * Builds the write commands of one flush batch for one file out of page snapshots, chaining
 * contiguous bytes into views of at most MAX_WRITE_SIZE each. add_data is the entry point. It
 * extends the one open command when the bytes follow it, or closes that command through
 * push_data_command and starts another through add_range_from_scratch. Each finished command costs
 * one attachment against max_attachments, and the open command has its slot checked before it is
 * started. into_vec consumes the accumulator, closes the open command and checks the size and
 * budget invariants.
 */
#include "client/cache/file/accumulators.h"

#include "common/bytes/view.h"
#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

#include <algorithm>
#include <memory>

namespace tamsel_client::cache::file::accumulators {

namespace {

using kelvane_common::bytes::chain::ChainBuffer;
using kelvane_common::bytes::cow::SnapshottedCowBuffer;
using kelvane_common::bytes::view::BufferView;
using kelvane_common::types::FileOffset;

// Builds one shared SnapshottedCowBuffer per call, so that every BufferView made in that call
// holds the same object through its SparseBuffer base.
std::shared_ptr<const kelvane_common::bytes::sparse::SparseBuffer> share(const SnapshottedCowBuffer& snapshot) {
  return std::make_shared<const SnapshottedCowBuffer>(snapshot);
}

}  // namespace

// Every data command carries the file size given at construction as its new_file_size and has no
// prepended zeroes.
operations::write::SerializableWriteFileData FlushDataAccumulator::data_command(FileOffset offset,
                                                                                std::uint64_t data_len) const {
  return {
      .inode_id = inode_id_,
      .offset = offset,
      .new_file_size = current_file_size_,
      .prepend_zeroes = 0,
      .data_len = data_len,
  };
}

std::uint64_t FlushDataAccumulator::add_data(FileOffset page_start, std::uint64_t start, std::uint64_t end,
                                             const SnapshottedCowBuffer& snapshot) {
  if (start == end) return 0;
  const std::uint64_t file_start = page_start.value() + start;
  std::uint64_t taken = 0;
  if (!current_command_) {
    // Starting a command takes its one attachment slot, so a budget of zero takes no bytes at all.
    if (accumulated_attachment_count_ >= max_attachments_) return 0;
    add_range_from_scratch(FileOffset(file_start), start, end, snapshot);
    taken = end - start;
  } else if (current_command_->first.value() + current_command_->second.len() == file_start) {
    const auto buffer = share(snapshot);
    std::uint64_t position = start;
    while (position < end) {
      ChainBuffer& chain = current_command_->second;
      if (chain.len() < MAX_WRITE_SIZE) {
        // Fills the open command up to MAX_WRITE_SIZE. For example, after 31 pages of 32 KiB the
        // chain holds 1015808 bytes, and the next page's full 32768 bytes bring it to exactly 1
        // MiB.
        const std::uint64_t step = std::min(MAX_WRITE_SIZE - chain.len(), end - position);
        chain.append(chain.len(), BufferView(buffer, position, position + step));
        position += step;
        continue;
      }
      // The open command is full and bytes remain: a new command needs its
      // own attachment beside the one being closed.
      if (max_attachments_ < accumulated_attachment_count_ + 2) break;
      // The next command begins right after the full one. Pushing the full one counts its
      // attachment, and the new open command uses the slot that the check above left.
      const FileOffset next(current_command_->first.value() + chain.len());
      push_data_command(current_command_->first, std::move(chain));
      current_command_.emplace(next, ChainBuffer());
    }
    // Bytes left behind by the break are not taken, so the caller sees a short count and stops
    // offering.
    taken = position - start;
  } else {
    // Distant bytes close the open command and open another, so two slots must be free. With a
    // budget of 2 and nothing pushed, 0 + 1 < 2 passes; with a budget of 1 it fails.
    if (accumulated_attachment_count_ + 1 >= max_attachments_) return 0;
    auto [offset, chain] = std::move(*current_command_);
    current_command_.reset();
    push_data_command(offset, std::move(chain));
    add_range_from_scratch(FileOffset(file_start), start, end, snapshot);
    taken = end - start;
  }
  // Only add_data adds to total_length_; a direct call to add_range_from_scratch does not.
  total_length_ += taken;
  return taken;
}

void FlushDataAccumulator::add_range_from_scratch(FileOffset offset, std::uint64_t start, std::uint64_t end,
                                                  const SnapshottedCowBuffer& snapshot) {
  if (start == end) return;
  const auto buffer = share(snapshot);
  std::uint64_t position = start;
  // Whole MAX_WRITE_SIZE pieces are pushed while more than that remains, and the last piece stays
  // open. For example, 2.5 MiB gives two pushed 1 MiB commands and an open 0.5 MiB one. Offsets
  // are the file offset plus the distance from `start`.
  while (end - position > MAX_WRITE_SIZE) {
    KELVANE_ENSURE(
        max_attachments_ >= accumulated_attachment_count_ + 2,
        "add_range_from_scratch: pushing intermediate chunk would exceed attachment limit (accumulated={}, max={}). "
        "Page-sourced ranges should never exceed MAX_WRITE_SIZE.",
        accumulated_attachment_count_, max_attachments_);
    push_data_command(FileOffset(offset.value() + (position - start)),
                      ChainBuffer::with_buffer(BufferView(buffer, position, position + MAX_WRITE_SIZE)));
    position += MAX_WRITE_SIZE;
  }
  current_command_.emplace(FileOffset(offset.value() + (position - start)),
                           ChainBuffer::with_buffer(BufferView(buffer, position, end)));
}

void FlushDataAccumulator::push_data_command(FileOffset offset, ChainBuffer chain) {
  const std::uint64_t length = chain.len();
  accumulated_commands_.emplace_back(data_command(offset, length), std::move(chain));
  ++accumulated_attachment_count_;
}

std::vector<WriteCommand> FlushDataAccumulator::into_vec() && {
  // The open command is closed here so that it is counted and checked like the rest. Its end must
  // not pass the construction file size, which add_data never checks.
  if (current_command_) {
    auto [offset, chain] = std::move(*current_command_);
    current_command_.reset();
    KELVANE_ENSURE(offset.value() + chain.len() <= current_file_size_,
                   "Write cache item offset={}, len={} exceeds existing file length {}", offset.value(), chain.len(),
                   current_file_size_);
    push_data_command(offset, std::move(chain));
  }
  KELVANE_ENSURE(accumulated_attachment_count_ <= max_attachments_,
                 "into_vec: attachment count {} exceeds max_attachments {}", accumulated_attachment_count_,
                 max_attachments_);
  // Moving the vector out leaves the accumulator spent; the && qualifier makes callers move it
  // first.
  return std::move(accumulated_commands_);
}

std::string FlushDataAccumulator::debug_text() const {
  namespace debug = kelvane_common::debug;
  const std::string current = debug::optional(current_command_, [](const auto& command) {
    return debug::pair(command.first.debug_text(), command.second.debug_text());
  });
  const std::string commands = debug::list(accumulated_commands_, [](const WriteCommand& command) {
    return debug::pair(command.first.debug_text(),
                       debug::optional(command.second, [](const ChainBuffer& chain) { return chain.debug_text(); }));
  });
  return debug::Record("FlushDataAccumulator")
      .field("inode_id", inode_id_.debug_text())
      .field("current_file_size", current_file_size_)
      .field("current_command", current)
      .field("accumulated_commands", commands)
      .field("total_length", total_length_)
      .field("max_attachments", max_attachments_)
      .field("accumulated_attachment_count", accumulated_attachment_count_)
      .finish();
}

}  // namespace tamsel_client::cache::file::accumulators
