#include "client/operations/read.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "client/operations/attributes.h"
#include "client/operations/file_system.h"
#include "client/statistics/timer_metric.h"
#include "client/vfs/limits.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"

namespace tamsel_client::operations::read {

namespace {

using kelvane_common::bytes::SharedBytes;
using kelvane_common::bytes::chain::ChainBuffer;
using kelvane_common::bytes::chain::ChainBufferItem;
using kelvane_common::bytes::range::Range;
using kelvane_common::error::broken_invariant;
using statistics::TimerMetric;
using ReadResult = kelvane_common::Result<ChainBuffer, err::FileError>;

constexpr std::string_view LOG_TARGET = "tamsel_client::operations::read";

TimerMetric start_timer(std::string_view name, PopulationSource source) {
  return TimerMetric(kelvane_common::metrics::register_histogram(
      name, {kelvane_common::metrics::Label{"source", std::string(cache::file::page::label(source))}}));
}

// The bytes a read yields of `requested_len` at `offset` in a file of
// `size`; without a size, all of them.
std::uint64_t read_length(std::optional<std::uint64_t> size, std::uint64_t offset, std::uint64_t requested_len) {
  if (!size) return requested_len;
  if (*size <= offset) return 0;
  return std::min(requested_len, *size - offset);
}

// Whether one filled range holds all of [0, read_len).
bool holds_prefix(const ChainBuffer& output, std::uint64_t read_len) {
  if (read_len == 0) return true;
  const auto ranges = output.covered().ranges();
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& range) { return range.start() == 0 && range.end() >= read_len; });
}

}  // namespace

asio::awaitable<ReadResult> read(const cache::Cache& cache, const service::TamselService& service,
                                 const leaderless::LeaderlessSender& leaderless_reads,
                                 kelvane_common::types::InodeIdV1 inode, kelvane_common::types::FileOffset offset,
                                 std::uint64_t requested_len, PopulationSource source,
                                 std::optional<kelvane_common::types::UnixUserV1> user) {
  if (requested_len > std::numeric_limits<std::uint64_t>::max() - offset.value()) {
    co_return kelvane_common::fail(err::FileError(err::FileError::Kind::InvalidArguments));
  }
  // No file has bytes past the largest file: a read there is cut, as one past
  // the end of any file.
  requested_len =
      offset.value() >= vfs::MAX_FILE_SIZE ? 0 : std::min(requested_len, vfs::MAX_FILE_SIZE - offset.value());

  std::uint64_t attributes_size = 0;
  bool known_to_server = true;
  // The size this client changed the file to and has not committed yet.
  std::optional<std::uint64_t> unsent_size;
  {
    const TimerMetric getattr_timer = start_timer("client.operations.read.getattr_us", source);
    auto loaded = co_await get_or_load_attributes(cache, service, inode, user);
    if (!loaded) co_return kelvane_common::fail(std::move(loaded).error());
    const auto metadata = loaded->read();
    if (metadata->inode_type != vfs::InodeType::File) {
      co_return kelvane_common::fail(err::FileError(err::FileError::Kind::CannotReadNonFile));
    }
    attributes_size = metadata->attributes.size;
    known_to_server = metadata->known_to_server;
    // A file the server has never seen holds no bytes there to cut off.
    if (known_to_server && metadata->validity.is_dirty()) unsent_size = attributes_size;
  }

  // The block map's recorded size clips the read, nothing else does, but for
  // a size this client changed and has not committed yet: the block map,
  // with nothing dirty in it after a truncation, may have been dropped
  // meanwhile, and the server still holds the bytes the truncation cut off.
  const std::uint64_t wanted_len = read_length(unsent_size, offset.value(), requested_len);

  std::optional<TimerMetric> cache_read_timer = start_timer("client.operations.read.cache_read_us", source);
  auto reservation = co_await cache.file_data_cache->reserve_metadata(inode);
  const std::optional<cache::file::DataRef> block_map =
      cache.file_data_cache->get_or_create_ref(inode, std::move(reservation));
  if (!block_map) broken_invariant("Cannot fail creating metadata ref with reservation");
  auto [output, recorded_size] = cache.read(*block_map, offset.value(), wanted_len);
  cache_read_timer.reset();

  const std::uint64_t read_len = read_length(recorded_size, offset.value(), wanted_len);

  if (holds_prefix(output, read_len)) {
    KELVANE_LOG_TRACE(LOG_TARGET,
                      "read (satisfied from cache): inode_id={}, offset={}, requested_len={}, "
                      "attributes_size={}, read_len={}, output_buffer_len={}",
                      inode.to_string(), offset.to_string(), requested_len, attributes_size, read_len, output.len());
  } else {
    if (known_to_server) {
      const std::uint64_t fetch_len = read_len;
      KELVANE_LOG_TRACE(LOG_TARGET,
                        "read (going to network): inode_id={}, offset={}, requested_len={}, "
                        "attributes_size={}, read_len={}, fetch_len={}, output_buffer_len={}, "
                        "output_buffer={}",
                        inode.to_string(), offset.to_string(), requested_len, attributes_size, read_len, fetch_len,
                        output.len(), output.debug_text());
      std::optional<TimerMetric> server_timer = start_timer("client.operations.read.read_from_server_us", source);
      const cache::ServerReadTicket asked = cache.begin_server_read();
      const bool leaderless = leaderless_reads.borrow();
      auto response = co_await service.read_inode(inode, offset.value(), fetch_len, leaderless, user);
      server_timer.reset();
      if (!response) co_return kelvane_common::fail(std::move(response).error());

      const std::span<const std::byte> answer = std::as_bytes(response->get());
      KELVANE_ENSURE(answer.size() <= fetch_len, "assertion failed: read_response.get().len() <= fetch_size");
      {
        const TimerMetric insert_timer = start_timer("client.operations.read.cache_insert_us", source);
        // Bytes read before a delegation was granted are this read's answer
        // only; they do not stay in the cache.
        (void)cache.insert_server_file_data(*block_map, offset.value(), answer, source, asked);
      }
      const std::size_t used = std::min<std::size_t>(read_len, answer.size());
      if (used > 0) {
        // The result views the received bytes (the attachment keeps its
        // lease alive) instead of copying them once more.
        auto received = std::make_shared<const kelvane_common::network::raw::ArcAttachment>(std::move(*response));
        const std::span<const std::byte> bytes = std::as_bytes(received->get()).first(used);
        output.apply_under_internal(0, ChainBufferItem::bytes(SharedBytes(std::move(received), bytes)));
      }
      KELVANE_LOG_TRACE(LOG_TARGET,
                        "read (satisfied from network): inode_id={}, offset={}, requested_len={}, "
                        "attributes_size={}, read_len={}, fetch_len={}, output_buffer_len={}, "
                        "network_read_len={}, buffer={}",
                        inode.to_string(), offset.to_string(), requested_len, attributes_size, read_len, fetch_len,
                        output.len(), answer.size(), output.debug_text());
    }
    // Whatever neither the cache nor the server supplied reads as zeros.
    output.apply_under_internal(0, ChainBufferItem::static_zero_data(read_len));
  }

  KELVANE_ENSURE(output.covered().covers(Range(0, read_len)),
                 "assertion failed: output_buffer.is_range_full(0, adjusted_read_size as u64)");
  KELVANE_ENSURE(output.len() == read_len, "assertion `left == right` failed\n  left: {}\n right: {}", output.len(),
                 read_len);
  co_return std::move(output);
}

}  // namespace tamsel_client::operations::read

namespace tamsel_client::operations {

asio::awaitable<kelvane_common::Result<kelvane_common::bytes::chain::ChainBuffer, err::FileError>> TamselFileSystem::read(
    InodeIdV1 inode, kelvane_common::types::FileOffset offset, std::uint64_t requested_len,
    cache::file::PopulationSource source, OptionalUser user) const {
  co_return co_await read::read(cache_, service_.get(), leaderless_reads_, inode, offset, requested_len, source,
                                std::move(user));
}

}  // namespace tamsel_client::operations
