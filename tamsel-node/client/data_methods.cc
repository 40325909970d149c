#include "tamsel-node/client/data_methods.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "client/cache/file/page.h"
#include "client/operations/file_system.h"
#include "common/error/broken_invariant.h"
#include "common/types/offsets.h"
#include "tamsel-node/binding/values.h"
#include "tamsel-node/types/options.h"

namespace tamsel_node::client {

using binding::BindingResult;
using binding::NapiError;
using kelvane_common::fail;
using kelvane_common::bytes::chain::ChainBuffer;
using kelvane_common::bytes::chain::ChainBufferItemKind;

std::optional<ReadBlock> ReadBlock::allocate(std::size_t length) {
  ReadBlock block;
  if (length == 0) return block;
  auto* bytes = static_cast<std::byte*>(std::calloc(length, 1));
  if (bytes == nullptr) return std::nullopt;
  block.data_.reset(bytes);
  block.size_ = length;
  return block;
}

void flatten_into(const ChainBuffer& chain, ReadBlock& block) {
  kelvane_common::error::ensure(block.size() >= chain.len(),
                                "assertion failed: destination.len() >= self.len() as usize");
  for (const auto& piece : chain.items()) {
    if (piece.item.kind() == ChainBufferItemKind::StaticZeroData) continue;  // calloc's zeros
    std::byte* out = block.data() + piece.offset;
    piece.item.visit([&](std::span<const std::byte> bytes) {
      std::memcpy(out, bytes.data(), bytes.size());
      out += bytes.size();
    });
  }
}

BindingResult<ReadInode::Arguments> ReadInode::read_arguments(napi_env env, const std::array<napi_value, 4>& values) {
  auto inode = read_inode_id(env, values[0]);
  if (!inode) return fail(std::move(inode).error());
  auto offset = read_unsigned_64(env, values[1]);
  if (!offset) return fail(std::move(offset).error());
  auto length = binding::read_uint32(env, values[2]);
  if (!length) return fail(std::move(length).error());
  auto user = read_user(env, values[3]);
  if (!user) return fail(std::move(user).error());
  return Arguments(*inode, *offset, *length, std::move(*user));
}

asio::awaitable<MethodResult<ReadBlock>> ReadInode::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, offset, length, user] = std::move(arguments);
  // The chain's views keep cache pages resident: they end with this frame.
  auto chain = co_await file_system_of(*client).read(inode, kelvane_common::types::FileOffset(offset), length,
                                                     tamsel_client::cache::file::PopulationSource::UserRequest,
                                                     std::move(user));
  if (!chain) co_return fail(TamselClient::map_error(std::move(chain).error()));
  const auto size = static_cast<std::size_t>(chain->len());
  auto block = ReadBlock::allocate(size);
  if (!block) co_return fail(NapiError::generic_failure(fmt::format("Cannot allocate {} bytes for readInode", size)));
  flatten_into(*chain, *block);
  co_return std::move(*block);
}

namespace {

void free_block(napi_env /*env*/, void* data, void* /*hint*/) { std::free(data); }

BindingResult<napi_value> copied_buffer(napi_env env, const ReadBlock& block) {
  napi_value buffer = nullptr;
  void* ignored = nullptr;
  napi_status status = napi_create_buffer_copy(env, block.size(), block.data(), &ignored, &buffer);
  if (status != napi_ok) {
    return fail(NapiError::from_call(env, status, fmt::format("Failed to create a Buffer of {} bytes", block.size())));
  }
  return buffer;
}

}  // namespace

BindingResult<napi_value> ReadInode::to_js(napi_env env, ReadBlock block) {
  if (block.size() <= LARGEST_COPIED_READ) return copied_buffer(env, block);
  napi_value buffer = nullptr;
  napi_status status = napi_create_external_buffer(env, block.size(), block.data(), free_block, nullptr, &buffer);
  if (status == napi_ok) {
    (void)block.release();  // the Buffer's finalizer frees it
    return buffer;
  }
  // Refused before anything took the block (a host without external
  // buffers): it is still ours to copy and free.
  if (status == napi_no_external_buffers_allowed) return copied_buffer(env, block);
  // Any other failure may have run the finalizer already; leaking the block
  // is the only safe choice left.
  (void)block.release();
  return fail(NapiError::from_call(env, status, fmt::format("Failed to create a Buffer of {} bytes", block.size())));
}

constexpr const char* NOT_A_BUFFER = "Given napi value is not a buffer";
constexpr const char* NOT_AN_ARRAY = "Given napi value is not an array";

BindingResult<WriteData::Arguments> WriteData::read_arguments(napi_env env, const std::array<napi_value, 4>& values) {
  auto inode = read_inode_id(env, values[0]);
  if (!inode) return fail(std::move(inode).error());
  auto offset = read_unsigned_64(env, values[1]);
  if (!offset) return fail(std::move(offset).error());
  bool is_buffer = false;
  napi_status status = napi_is_buffer(env, values[2], &is_buffer);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, NOT_A_BUFFER));
  if (!is_buffer) return fail(NapiError::invalid_arg(NOT_A_BUFFER));
  void* data = nullptr;
  std::size_t length = 0;
  status = napi_get_buffer_info(env, values[2], &data, &length);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, NOT_A_BUFFER));
  auto user = read_user(env, values[3]);
  if (!user) return fail(std::move(user).error());
  // The bytes as they are now: the caller may transfer or detach the
  // Buffer's memory before the write runs, and a reference does not stop
  // that.
  const auto* bytes = static_cast<const std::byte*>(data);
  std::vector<std::byte> copy(bytes, bytes + length);
  return Arguments(*inode, *offset, std::move(copy), std::move(*user));
}

asio::awaitable<FileResult<void>> WriteData::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, offset, bytes, user] = std::move(arguments);
  co_return co_await file_system_of(*client).write(inode, kelvane_common::types::FileOffset(offset), bytes,
                                                   std::move(user));
}

BindingResult<Prefetch::Arguments> Prefetch::read_arguments(napi_env env, const std::array<napi_value, 1>& values) {
  bool is_array = false;
  napi_status status = napi_is_array(env, values[0], &is_array);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, NOT_AN_ARRAY));
  if (!is_array) return fail(NapiError{napi_array_expected, NOT_AN_ARRAY});
  std::uint32_t length = 0;
  status = napi_get_array_length(env, values[0], &length);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, NOT_AN_ARRAY));
  std::vector<std::string> paths;
  paths.reserve(length);
  for (std::uint32_t index = 0; index < length; ++index) {
    napi_value element = nullptr;
    status = napi_get_element(env, values[0], index, &element);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to read an array element"));
    auto path = binding::read_string(env, element);
    if (!path) return fail(std::move(path).error());
    paths.push_back(std::move(*path));
  }
  return Arguments(std::move(paths));
}

asio::awaitable<FileResult<void>> Prefetch::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  co_await file_system_of(*client).prefetch_paths(std::move(std::get<0>(arguments)));
  co_return FileResult<void>();
}

BindingResult<Checkout::Arguments> Checkout::read_arguments(napi_env env, const std::array<napi_value, 2>& values) {
  auto inode = read_inode_id(env, values[0]);
  if (!inode) return fail(std::move(inode).error());
  auto options = types::CheckoutOptions::from_napi_value(env, values[1]);
  if (!options) return fail(std::move(options).error());
  return Arguments(*inode, options->force, std::move(options->user));
}

asio::awaitable<FileResult<void>> Checkout::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, force, user] = std::move(arguments);
  co_return co_await file_system_of(*client).checkout(inode, force, std::move(user));
}

BindingResult<Checkin::Arguments> Checkin::read_arguments(napi_env env, const std::array<napi_value, 2>& values) {
  auto inode = read_inode_id(env, values[0]);
  if (!inode) return fail(std::move(inode).error());
  auto user = read_user(env, values[1]);
  if (!user) return fail(std::move(user).error());
  return Arguments(*inode, std::move(*user));
}

asio::awaitable<FileResult<void>> Checkin::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, user] = std::move(arguments);
  co_return co_await file_system_of(*client).checkin(inode, std::move(user));
}

}  // namespace tamsel_node::client
