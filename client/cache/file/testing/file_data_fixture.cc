/*
 * Implements the test helpers. failure_of turns a broken invariant into its message, and
 * ServiceFileModel replays write commands onto a byte vector. dirty_write, read_bytes and flush
 * drive a FileDataCache through reserve, insert, read and the snapshot, batch and acknowledge
 * sequence. flush takes every batch before it applies any, then applies and acknowledges them in
 * order.
 */
#include "client/cache/file/testing/file_data_fixture.h"

#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamsel_client::cache::file::testing {

std::vector<std::byte> bytes_of(std::size_t length, std::uint8_t value) {
  return std::vector<std::byte>(length, std::byte{value});
}

std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const kelvane_common::error::BrokenInvariant& e) {
    return e.what();
  }
  return "no failure";
}

void ServiceFileModel::apply(const whiteout::WriteCommand& command) {
  const auto& [write, attachment] = command;
  const std::uint64_t offset = write.offset.value();
  std::vector<std::byte> data;
  if (attachment) {
    auto written = attachment->write_into(data);
    ASSERT_TRUE(written.has_value());
  }
  // The attachment must hold exactly data_len bytes; a whiteout command has none and data_len 0.
  ASSERT_EQ(data.size(), write.data_len);
  // Zeros fill [offset, offset + prepend_zeroes) and the data follows them, e.g. offset 36864 with
  // 1000 zeros and no data zeroes 36864..37864.
  const std::uint64_t end = offset + write.prepend_zeroes + data.size();
  if (bytes_.size() < end) bytes_.resize(end);
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), write.prepend_zeroes, std::byte{0});
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset + write.prepend_zeroes));
  // new_file_size is applied last, so it can cut off data just written or extend the file with
  // zeros.
  bytes_.resize(write.new_file_size);
}

void dirty_write(FileDataCache& cache, asio::io_context& io, const DataRef& metadata, std::uint64_t offset,
                 const std::vector<std::byte>& bytes, std::uint64_t nonce) {
  const InodeIdV1 inode = metadata.key().inode_id;
  auto reservations =
      kelvane_common::async::testing::run_to_completion(io, cache.reserve_dirty(inode, offset, bytes.size()));
  ASSERT_TRUE(reservations.has_value());
  // The file never shrinks here: size 100 with 100 bytes written at 50 gives 150; with no cached
  // size the write's end is the size.
  const std::uint64_t size = std::max(cached_size(metadata).value_or(0), offset + bytes.size());
  cache.insert(metadata, std::move(*reservations), offset, bytes, size, CacheStatus::dirty(vfs::RequestNonce{nonce}),
               PopulationSource::DirtyWrite);
}

std::vector<int> read_bytes(const FileDataCache& cache, const DataRef& metadata, std::uint64_t start,
                            std::uint64_t length) {
  auto [chain, size] = cache.read(metadata, start, length);
  const std::vector<std::byte> bytes = chain.to_vector();
  std::vector<int> out(bytes.size(), -1);
  // Bytes that no item covers keep -1.
  for (const auto& item : chain.items()) {
    const auto range = item.get_absolute_range();
    for (std::uint64_t i = range.start(); i < range.end(); ++i) out[i] = std::to_integer<int>(bytes[i]);
  }
  return out;
}

std::optional<std::uint64_t> cached_size(const DataRef& metadata) {
  auto guard = metadata.read();
  return guard->metadata()->current_file_size;
}

std::optional<std::vector<std::vector<whiteout::WriteCommand>>> flush(const FileDataCache& cache,
                                                                       const DataRef& metadata,
                                                                       ServiceFileModel& service,
                                                                       std::size_t max_attachments) {
  const auto info = cache.snapshot_for_flush(metadata);
  // No snapshot info means the file had nothing to flush.
  if (!info) return std::nullopt;
  std::vector<std::vector<whiteout::WriteCommand>> batches;
  std::vector<std::pair<FileOffset, FileOffset>> ranges;
  FileOffset start(0);
  while (auto batch = cache.take_flush_batch(metadata, start, max_attachments)) {
    // Each batch records the range it covered, [start, next_offset), so it can be acknowledged on
    // its own; the next batch starts where this one ended.
    ranges.emplace_back(start, batch->next_offset);
    start = batch->next_offset;
    batches.push_back(std::move(batch->commands));
    // Stops a flush whose next_offset never reaches the end.
    if (batches.size() > 10000) {
      ADD_FAILURE() << "flush does not end";
      break;
    }
  }
  // Batches are applied and marked clean in taking order under the snapshot's nonce, only after
  // all were taken.
  for (std::size_t i = 0; i < batches.size(); ++i) {
    service.apply_all(batches[i]);
    cache.mark_flush_range_clean(metadata, info->nonce, ranges[i].first, ranges[i].second);
  }
  return batches;
}

}  // namespace tamsel_client::cache::file::testing
