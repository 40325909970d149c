/*
 * Binds the client's file-data, open-file, checkout, extended-attribute and immutability
 * operations to JavaScript, one struct per method. Each struct's `read_arguments` turns napi
 * values into an `Arguments` tuple, its `run` coroutine hands that tuple to the client's file
 * system, and its `to_js` turns the result back into a napi value, so the three are used in that
 * order. Reads flatten the file system's chain of pieces into one `ReadBlock`. Blocks in the
 * pooled size range come from a process-wide, mutex-guarded `BlockPool` and go back to it through
 * the finalizer of the external Buffer that took them over.
 */
#include "tamsel-node/client/data_methods.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>
#include <mutex>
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

namespace {

// The blocks of POOLED_BLOCK_SIZE bytes that wait for reuse, most recently
// given back last. Safe from any thread: the runtime's workers take blocks,
// finalizers on JavaScript threads give them back.
class BlockPool {
 public:
  // Reserving the full capacity up front means the `push_back` under the lock never reallocates,
  // since `give` stops adding at POOLED_BLOCKS.
  BlockPool() { free_.reserve(POOLED_BLOCKS); }

  // A kept block, or nothing.
  std::byte* take() {
    std::lock_guard lock(mutex_);
    // An empty pool yields null, which `allocate` treats as a miss and answers with a fresh block.
    if (free_.empty()) return nullptr;
    // Last in, first out: the block handed back most recently is the one handed out next.
    std::byte* block = free_.back();
    free_.pop_back();
    return block;
  }

  // Keeps the block while fewer than POOLED_BLOCKS are kept, and frees it otherwise.
  void give(std::byte* block) {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < POOLED_BLOCKS) {
        free_.push_back(block);
        return;
      }
    }
    // The free runs after the lock's scope has closed, so threads taking or giving blocks do not
    // wait on the allocator.
    std::free(block);
  }

 private:
  std::mutex mutex_;
  std::vector<std::byte*> free_;
};

// Never destroyed: finalizers may still run while the process exits, and
// the kept memory goes with the process.
BlockPool& block_pool() {
  // A function-local static is initialised exactly once, even when the first calls race from
  // several threads.
  static auto* pool = new BlockPool();
  return *pool;
}

// The finalizer hint of a pooled block (any other block's hint is null).
char pooled_tag;

}  // namespace

// A pooled block is always POOLED_BLOCK_SIZE bytes, whatever `size_` says, so any pooled block can
// go back to the pool and serve a later read of any length in the range.
void ReadBlock::Free::operator()(std::byte* bytes) const {
  if (pooled) {
    block_pool().give(bytes);
  } else {
    std::free(bytes);
  }
}

// Chooses between the pool and a plain allocation by length. For example, 40000 bytes (over 32768
// and at most 1048576) takes or makes a 1 MiB pooled block. 32768 bytes or 2 MiB each get a plain
// allocation of exactly that length.
std::optional<ReadBlock> ReadBlock::allocate(std::size_t length, bool zeroed) {
  ReadBlock block;
  // A zero-length read gets a block with null data, size 0 and `zeroed()` false, and nothing is
  // allocated.
  if (length == 0) return block;
  if (length > LARGEST_COPIED_READ && length <= POOLED_BLOCK_SIZE) {
    std::byte* memory = block_pool().take();
    const bool reused = memory != nullptr;
    if (!reused) {
      // Fresh pooled blocks are always allocated at the full POOLED_BLOCK_SIZE, so any later
      // request in the pooled range fits them.
      memory = static_cast<std::byte*>(zeroed ? std::calloc(POOLED_BLOCK_SIZE, 1) : std::malloc(POOLED_BLOCK_SIZE));
      if (memory == nullptr) return std::nullopt;
    }
    block.data_ = std::unique_ptr<std::byte, Free>(memory, Free{true});
    block.size_ = length;
    // A reused block still holds an earlier read's bytes, so it reports not zeroed even when
    // zeroing was asked for. This makes `flatten` clear its holes with memset.
    block.zeroed_ = zeroed && !reused;
    return block;
  }
  void* memory = zeroed ? std::calloc(length, 1) : std::malloc(length);
  if (memory == nullptr) return std::nullopt;
  // The default `Free` has `pooled` false, so this memory goes back through std::free.
  block.data_.reset(static_cast<std::byte*>(memory));
  block.size_ = length;
  block.zeroed_ = zeroed;
  return block;
}

// The hint is only an identity: the address of `pooled_tag` marks a pooled block. It travels
// through the napi finalizer to `dispose`.
void* ReadBlock::release_hint() const { return data_.get_deleter().pooled ? &pooled_tag : nullptr; }

// Rebuilds the deleter from the hint, so a finalized Buffer's block returns to the pool or is
// freed exactly as the unique_ptr would have done it.
void ReadBlock::dispose(std::byte* bytes, void* hint) { Free{hint == &pooled_tag}(bytes); }

// Zero runs and gaps are counted first, because that count picks calloc over malloc. For example,
// a 100000-byte chain with 60000 bytes of zero runs and gaps asks for zeroed memory (60000 >
// 50000).
std::optional<ReadBlock> flatten(const ChainBuffer& chain) {
  const auto length = static_cast<std::size_t>(chain.len());
  std::size_t zero_bytes = 0;
  for (const auto& piece : chain.items()) {
    if (piece.item.kind() == ChainBufferItemKind::StaticZeroData) zero_bytes += piece.item.len();
  }
  for (const auto& gap : chain.gaps()) zero_bytes += gap.len();
  // Mostly zeros (a file written here and not committed): calloc's fresh
  // pages cost no memory traffic. Otherwise every byte is written once, by
  // the copy or by the zeroing of a hole.
  auto block = ReadBlock::allocate(length, zero_bytes > length / 2);
  // Allocation failure is passed up as nothing; `run` turns it into a GenericFailure.
  if (!block) return block;
  const bool zeroed = block->zeroed();
  const auto zero = [&](std::size_t start, std::size_t end) {
    // When the block is already zero, no memset is done. The `end > start` check makes adjacent
    // pieces or a start behind `written_to` a no-op.
    if (!zeroed && end > start) std::memset(block->data() + start, 0, end - start);
  };
  std::size_t written_to = 0;  // the end of the last piece
  for (const auto& piece : chain.items()) {
    const auto start = static_cast<std::size_t>(piece.offset);
    const auto end = start + static_cast<std::size_t>(piece.item.len());
    // Clears any space between the end of the previous piece and the start of this one.
    zero(written_to, start);
    written_to = end;
    if (piece.item.kind() == ChainBufferItemKind::StaticZeroData) {
      zero(start, end);
      continue;
    }
    std::byte* out = block->data() + start;
    // The piece may arrive as several spans; they are written back to back from the piece's
    // offset.
    piece.item.visit([&](std::span<const std::byte> bytes) {
      std::memcpy(out, bytes.data(), bytes.size());
      out += bytes.size();
    });
  }
  return block;
}

BindingResult<ReadInode::Arguments> ReadInode::read_arguments(napi_env env, const std::array<napi_value, 4>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(offset, read_safe_integer(env, values[1], "offset"));
  // Length is capped at MAXIMUM_UINT32, so the cast to uint32 below cannot truncate.
  TAMSEL_READ(length, binding::read_unsigned(env, values[2], "length", binding::MAXIMUM_UINT32));
  TAMSEL_READ(user, read_user(env, values[3]));
  return Arguments(*inode, *offset, static_cast<std::uint32_t>(*length), std::move(*user));
}

asio::awaitable<MethodResult<ReadBlock>> ReadInode::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, offset, length, user] = std::move(arguments);
  // The chain's views keep cache pages resident: they end with this frame.
  auto chain = co_await file_system_of(*client).read(inode, kelvane_common::types::FileOffset(offset), length,
                                                     tamsel_client::cache::file::PopulationSource::UserRequest,
                                                     std::move(user));
  // File-system errors go through TamselClient::map_error before reaching JavaScript.
  if (!chain) co_return fail(TamselClient::map_error(std::move(chain).error()));
  // Copying into one owned block is what lets the chain's views, and the pages they pin, end with
  // this frame.
  auto block = flatten(*chain);
  if (!block) {
    // The message reports the chain's length, for example "Cannot allocate 1048576 bytes for
    // readInode".
    co_return fail(NapiError::generic_failure(fmt::format("Cannot allocate {} bytes for readInode", chain->len())));
  }
  co_return std::move(*block);
}

namespace {

void dispose_block(napi_env /*env*/, void* data, void* hint) {
  ReadBlock::dispose(static_cast<std::byte*>(data), hint);
}

// Copies the bytes, so the caller's `ReadBlock` keeps ownership and frees or re-pools its memory
// when it goes out of scope.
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
  // 32768 bytes or fewer are copied; 32769 and above become an external Buffer.
  if (block.size() <= LARGEST_COPIED_READ) return copied_buffer(env, block);
  napi_value buffer = nullptr;
  // `release_hint` reads the deleter, so it is taken here in the call's arguments while `data_`
  // still holds the block, before `release` empties it.
  napi_status status =
      napi_create_external_buffer(env, block.size(), block.data(), dispose_block, block.release_hint(), &buffer);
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

// Error texts shared by the argument readers of `WriteData` and `Prefetch`.
constexpr const char* NOT_A_BUFFER = "Given napi value is not a buffer";
constexpr const char* NOT_AN_ARRAY = "Given napi value is not an array";

BindingResult<WriteData::Arguments> WriteData::read_arguments(napi_env env, const std::array<napi_value, 4>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(offset, read_safe_integer(env, values[1], "offset"));
  bool is_buffer = false;
  napi_status status = napi_is_buffer(env, values[2], &is_buffer);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, NOT_A_BUFFER));
  // A value napi does not see as a Buffer is rejected as InvalidArg before its bytes are looked
  // at.
  if (!is_buffer) return fail(NapiError::invalid_arg(NOT_A_BUFFER));
  void* data = nullptr;
  std::size_t length = 0;
  // An empty Buffer gives length 0 and an empty copy.
  status = napi_get_buffer_info(env, values[2], &data, &length);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, NOT_A_BUFFER));
  TAMSEL_READ(user, read_user(env, values[3]));
  // The bytes as they are now: the caller may transfer or detach the
  // Buffer's memory before the write runs, and a reference does not stop
  // that.
  const auto* bytes = static_cast<const std::byte*>(data);
  std::vector<std::byte> copy(bytes, bytes + length);
  return Arguments(*inode, *offset, std::move(copy), std::move(*user));
}

asio::awaitable<FileResult<void>> WriteData::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, offset, bytes, user] = std::move(arguments);
  // `bytes` lives in the coroutine frame across the await, so the write reads from this copy until
  // it completes.
  co_return co_await file_system_of(*client).write(inode, kelvane_common::types::FileOffset(offset), bytes,
                                                   std::move(user));
}

BindingResult<Prefetch::Arguments> Prefetch::read_arguments(napi_env env, const std::array<napi_value, 1>& values) {
  bool is_array = false;
  napi_status status = napi_is_array(env, values[0], &is_array);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, NOT_AN_ARRAY));
  // A non-array is rejected with napi_array_expected rather than a generic failure.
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
    // Every element must be a string; the first element that is not one rejects the whole call,
    // and the paths read so far are dropped.
    TAMSEL_READ(path, binding::read_string(env, element));
    paths.push_back(std::move(*path));
  }
  return Arguments(std::move(paths));
}

asio::awaitable<FileResult<void>> Prefetch::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  // The prefetch is awaited but its outcome is not inspected, so once the arguments were read the
  // call always resolves.
  co_await file_system_of(*client).prefetch_paths(std::move(std::get<0>(arguments)));
  co_return FileResult<void>();
}

BindingResult<OpenFile::Arguments> OpenFile::read_arguments(napi_env env, const std::array<napi_value, 3>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(flags, binding::read_unsigned(env, values[1], "flags", binding::MAXIMUM_UINT32));
  TAMSEL_READ(user, read_user(env, values[2]));
  return Arguments(*inode, static_cast<std::uint32_t>(*flags), std::move(*user));
}

asio::awaitable<FileResult<types::OpenFileResult>> OpenFile::run(std::shared_ptr<TamselClient> client,
                                                                 Arguments arguments) {
  auto [inode, flags, user] = std::move(arguments);
  auto opened = co_await file_system_of(*client).open_file(inode, flags, std::move(user));
  if (!opened) co_return fail(std::move(opened).error());
  // The file handle is widened to int64 for JavaScript; `needs_checkin` is passed through
  // unchanged.
  co_return types::OpenFileResult{static_cast<std::int64_t>(opened->file_handle.value()), opened->needs_checkin};
}

BindingResult<ReleaseFile::Arguments> ReleaseFile::read_arguments(napi_env env,
                                                                  const std::array<napi_value, 3>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(handle, read_handle(env, values[1]));
  TAMSEL_READ(user, read_user(env, values[2]));
  return Arguments(*inode, *handle, std::move(*user));
}

asio::awaitable<FileResult<void>> ReleaseFile::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, handle, user] = std::move(arguments);
  co_return co_await file_system_of(*client).release_file(inode, handle, std::move(user));
}

BindingResult<GetExtendedAttribute::Arguments> GetExtendedAttribute::read_arguments(
    napi_env env, const std::array<napi_value, 3>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(name, binding::read_string(env, values[1]));
  TAMSEL_READ(user, read_user(env, values[2]));
  return Arguments(*inode, std::move(*name), std::move(*user));
}

asio::awaitable<FileResult<std::optional<std::string>>> GetExtendedAttribute::run(
    std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, name, user] = std::move(arguments);
  auto entry = co_await file_system_of(*client).get_extended_attribute(inode, std::move(name), std::move(user));
  if (!entry) co_return fail(std::move(entry).error());
  // Copied under the entry's read lock; the reference ends with this frame.
  co_return entry->read()->value;
}

BindingResult<napi_value> GetExtendedAttribute::to_js(napi_env env, std::optional<std::string> value) {
  napi_value result = nullptr;
  if (!value) {
    napi_status status = napi_get_null(env, &result);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create null"));
    return result;
  }
  void* ignored = nullptr;
  // An empty value gives a zero-length Buffer, so JavaScript can tell an empty attribute from a
  // missing one (null).
  napi_status status = napi_create_buffer_copy(env, value->size(), value->data(), &ignored, &result);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create a Buffer"));
  return result;
}

BindingResult<ListExtendedAttributes::Arguments> ListExtendedAttributes::read_arguments(
    napi_env env, const std::array<napi_value, 2>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(user, read_user(env, values[1]));
  return Arguments(*inode, std::move(*user));
}

asio::awaitable<FileResult<std::vector<std::string>>> ListExtendedAttributes::run(
    std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, user] = std::move(arguments);
  auto names = co_await file_system_of(*client).list_extended_attributes(inode, std::move(user));
  if (!names) co_return fail(std::move(names).error());
  // Move iterators hand each name's storage over instead of copying the strings.
  co_return std::vector<std::string>(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
}

BindingResult<napi_value> ListExtendedAttributes::to_js(napi_env env, std::vector<std::string> names) {
  napi_value array = nullptr;
  // The array is created at its final length; each slot is then filled by index, which napi takes
  // as uint32.
  napi_status status = napi_create_array_with_length(env, names.size(), &array);
  if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to create an array"));
  for (std::size_t index = 0; index < names.size(); ++index) {
    auto name = binding::make_lossy_string(env, names[index]);
    // A name whose conversion fails rejects the whole list with that error, and the partly filled
    // array is dropped.
    if (!name) return name;
    status = napi_set_element(env, array, static_cast<std::uint32_t>(index), *name);
    if (status != napi_ok) return fail(NapiError::from_call(env, status, "Failed to fill an array"));
  }
  return array;
}

BindingResult<SetImmutable::Arguments> SetImmutable::read_arguments(napi_env env,
                                                                    const std::array<napi_value, 1>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  return Arguments(*inode);
}

asio::awaitable<FileResult<void>> SetImmutable::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  co_return co_await file_system_of(*client).set_immutable(std::get<0>(arguments));
}

// `SetMutable` inherits argument reading and `to_js` from `SetImmutable`; only the file-system
// call differs.
asio::awaitable<FileResult<void>> SetMutable::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  co_return co_await file_system_of(*client).set_mutable(std::get<0>(arguments));
}

BindingResult<Checkout::Arguments> Checkout::read_arguments(napi_env env, const std::array<napi_value, 2>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(options, types::CheckoutOptions::from_napi_value(env, values[1]));
  // `force` and the user both come from the one options object given as the second argument.
  return Arguments(*inode, options->force, std::move(options->user));
}

asio::awaitable<FileResult<void>> Checkout::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, force, user] = std::move(arguments);
  co_return co_await file_system_of(*client).checkout(inode, force, std::move(user));
}

BindingResult<Checkin::Arguments> Checkin::read_arguments(napi_env env, const std::array<napi_value, 2>& values) {
  TAMSEL_READ(inode, read_inode_id(env, values[0]));
  TAMSEL_READ(user, read_user(env, values[1]));
  return Arguments(*inode, std::move(*user));
}

asio::awaitable<FileResult<void>> Checkin::run(std::shared_ptr<TamselClient> client, Arguments arguments) {
  auto [inode, user] = std::move(arguments);
  co_return co_await file_system_of(*client).checkin(inode, std::move(user));
}

}  // namespace tamsel_node::client
