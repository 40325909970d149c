// Test support for the file-data cache: a cache with helpers that write,
// read and flush through the public operations, and a model of the
// service's copy of a file that flush commands are applied to.
//
// Thread safety: one fixture per test; the cache itself may be used from
// any thread.
#pragma once

#include "client/cache/file/file_data_cache.h"
#include "common/async/testing/run.h"

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamsel_client::cache::file::testing {

[[nodiscard]] std::vector<std::byte> bytes_of(std::size_t length, std::uint8_t value);

// The message of the broken invariant `action` raises, or "no failure".
[[nodiscard]] std::string failure_of(const std::function<void()>& action);

// The service's copy of one file: applies write commands as the service
// would (zeros, then data, then the new size).
class ServiceFileModel {
 public:
  void apply(const whiteout::WriteCommand& command);
  void apply_all(const std::vector<whiteout::WriteCommand>& commands) {
    for (const auto& command : commands) apply(command);
  }
  [[nodiscard]] const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// Reserves and writes a user's bytes as a dirty insert at `nonce`; the file
// grows to cover them.
void dirty_write(FileDataCache& cache, asio::io_context& io, const DataRef& metadata, std::uint64_t offset,
                 const std::vector<std::byte>& bytes, std::uint64_t nonce);

// The cached bytes of [start, start + length): -1 for a byte the cache does
// not hold.
[[nodiscard]] std::vector<int> read_bytes(const FileDataCache& cache, const DataRef& metadata, std::uint64_t start,
                                          std::uint64_t length);

[[nodiscard]] std::optional<std::uint64_t> cached_size(const DataRef& metadata);

// Runs one flush to the end: takes every batch with `max_attachments`,
// applies them to `service` and acknowledges each. Returns the batches'
// commands, or nothing when the file had nothing to flush.
std::optional<std::vector<std::vector<whiteout::WriteCommand>>> flush(const FileDataCache& cache,
                                                                       const DataRef& metadata,
                                                                       ServiceFileModel& service,
                                                                       std::size_t max_attachments = 254);

}  // namespace tamsel_client::cache::file::testing
