// The methods of `TamselClient` over file data, open files, delegations,
// extended attributes and immutability: `readInode`, `writeData`,
// `openFile`, `releaseFile`, `checkout`, `checkin`, `getExtendedAttribute`,
// `listExtendedAttributes`, `setImmutable`, `setMutable` and `prefetch`.
// An extended attribute's value is copied under the cache entry's read
// lock inside the task: null when the attribute does not exist, a Buffer
// (empty for an empty value) otherwise; names going back to JavaScript are
// decoded as UTF-8 with U+FFFD for every invalid sequence.
//
// `writeData` copies the Buffer's bytes on the JavaScript thread, before the
// task exists: a Buffer whose memory is transferred or detached right after
// the call (postMessage, structuredClone) would otherwise be read after it
// was freed, and a reference keeps a Buffer from being collected, not from
// being detached. A value that is not a Buffer (or another view on bytes)
// is thrown as InvalidArg "Given napi value is not a buffer". `prefetch`
// reads an array of strings ("Given napi value is not an array") and never
// rejects once it has.
//
// `readInode` flattens the read's chain into one block of the chain's
// length inside the task: each byte is written once, by the copy of the
// piece that supplies it or by the zeroing of a hole (a zero run or a gap).
// A block that is mostly holes, such as the zero runs of a file written
// here and not committed, is calloc'ed instead, so a long run costs no
// memory traffic. Blocks of up to 1 MiB are reused once their Buffers are
// collected (at most 64 MiB is kept): a fresh block costs a page fault per
// 4 KiB, which measured as much as the copy itself on a cold sequential
// read; a reused block holds old bytes, so its holes are always zeroed. The cache pages and received bytes the chain viewed are
// let go there. On the JavaScript thread the block becomes the Buffer: up
// to 32 KiB it is copied into a new Buffer (measured cheaper for small
// reads, where an external Buffer's finalizer bookkeeping dominates); larger
// blocks are handed over as an external Buffer that frees the block when it
// is collected, so the JavaScript thread copies nothing (measured: a cold
// sequential 1 MiB read costs about a fifth less client CPU than with the
// copy); a host that refuses external buffers gets the copy. A block that
// cannot be allocated rejects that call with GenericFailure "Cannot
// allocate N bytes for readInode"; the process lives on.
//
// Threading: the frames of method_frame.h.
#pragma once

#include <node_api.h>

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes/chain.h"
#include "tamsel-node/binding/error.h"
#include "tamsel-node/client/method_arguments.h"
#include "tamsel-node/client/method_frame.h"
#include "tamsel-node/client/namespace_methods.h"
#include "tamsel-node/client/tamsel_client.h"
#include "tamsel-node/types/results.h"

namespace tamsel_node::client {

// Blocks longer than this become external Buffers.
inline constexpr std::size_t LARGEST_COPIED_READ = 32768;
// Blocks longer than LARGEST_COPIED_READ and at most this long (the largest
// read the service answers) are all of this size and are reused: the
// Buffer's finalizer gives the block back, and the next read writes into
// memory that is already mapped instead of faulting in fresh pages.
inline constexpr std::size_t POOLED_BLOCK_SIZE = std::size_t{1} << 20;
// The most blocks kept for reuse; more are freed.
inline constexpr std::size_t POOLED_BLOCKS = 64;

// A block of bytes owned by one call until it becomes a Buffer.
class ReadBlock {
 public:
  ReadBlock() = default;
  // A block of `length` bytes; nothing (not an exception) when the memory
  // is not there. `zeroed` asks for zero-filled memory where it comes
  // fresh; a reused block holds old bytes, which `zeroed()` tells.
  [[nodiscard]] static std::optional<ReadBlock> allocate(std::size_t length, bool zeroed);

  [[nodiscard]] std::byte* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Whether every byte of the block is zero.
  [[nodiscard]] bool zeroed() const { return zeroed_; }
  // Gives the memory up to a Buffer, whose finalizer passes it and
  // `release_hint()` (taken first) to `dispose`.
  [[nodiscard]] std::byte* release() { return data_.release(); }
  [[nodiscard]] void* release_hint() const;
  // Frees or keeps for reuse a block given up by `release`.
  static void dispose(std::byte* bytes, void* hint);

 private:
  struct Free {
    Free() noexcept : pooled(false) {}
    explicit Free(bool from_pool) noexcept : pooled(from_pool) {}
    void operator()(std::byte* bytes) const;
    bool pooled;
  };
  std::unique_ptr<std::byte, Free> data_;
  std::size_t size_ = 0;
  bool zeroed_ = false;
};

// The chain's bytes in one block of its length: every piece copied to its
// position, zero runs and gaps as zeros. Nothing when the block cannot be
// allocated. A piece not wholly backed by data is a broken invariant.
[[nodiscard]] std::optional<ReadBlock> flatten(const kelvane_common::bytes::chain::ChainBuffer& chain);

struct ReadInode {
  static constexpr std::size_t ARGUMENTS = 4;
  // Inode, offset, length, user.
  using Arguments = std::tuple<InodeIdV1, std::uint64_t, std::uint32_t, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 4>& values);
  static asio::awaitable<MethodResult<ReadBlock>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, ReadBlock block);
};

struct WriteData {
  static constexpr std::size_t ARGUMENTS = 4;
  // Inode, offset, a copy of the Buffer's bytes taken at the call, user.
  using Arguments = std::tuple<InodeIdV1, std::uint64_t, std::vector<std::byte>, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 4>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct Prefetch {
  static constexpr std::size_t ARGUMENTS = 1;
  using Arguments = std::tuple<std::vector<std::string>>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 1>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct OpenFile {
  static constexpr std::size_t ARGUMENTS = 3;
  using Arguments = std::tuple<InodeIdV1, std::uint32_t, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 3>& values);
  static asio::awaitable<FileResult<types::OpenFileResult>> run(std::shared_ptr<TamselClient> client,
                                                               Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, types::OpenFileResult opened) {
    return opened.to_napi_value(env);
  }
};

struct ReleaseFile {
  static constexpr std::size_t ARGUMENTS = 3;
  using Arguments = std::tuple<InodeIdV1, FileHandle, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 3>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct GetExtendedAttribute {
  static constexpr std::size_t ARGUMENTS = 3;
  using Arguments = std::tuple<InodeIdV1, std::string, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 3>& values);
  // The value's bytes; nothing when the attribute does not exist.
  static asio::awaitable<FileResult<std::optional<std::string>>> run(std::shared_ptr<TamselClient> client,
                                                                    Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::optional<std::string> value);
};

struct ListExtendedAttributes {
  static constexpr std::size_t ARGUMENTS = 2;
  using Arguments = std::tuple<InodeIdV1, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 2>& values);
  static asio::awaitable<FileResult<std::vector<std::string>>> run(std::shared_ptr<TamselClient> client,
                                                                  Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::vector<std::string> names);
};

// `setImmutable` and `setMutable` hand no caller identity on: a second
// argument is ignored.
struct SetImmutable {
  static constexpr std::size_t ARGUMENTS = 1;
  using Arguments = std::tuple<InodeIdV1>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 1>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct SetMutable : SetImmutable {
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
};

struct Checkout {
  static constexpr std::size_t ARGUMENTS = 2;
  // Inode, force, user.
  using Arguments = std::tuple<InodeIdV1, bool, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 2>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

struct Checkin {
  static constexpr std::size_t ARGUMENTS = 2;
  using Arguments = std::tuple<InodeIdV1, OptionalUser>;
  static binding::BindingResult<Arguments> read_arguments(napi_env env, const std::array<napi_value, 2>& values);
  static asio::awaitable<FileResult<void>> run(std::shared_ptr<TamselClient> client, Arguments arguments);
  static binding::BindingResult<napi_value> to_js(napi_env env, std::monostate value) {
    return undefined_value(env, value);
  }
};

}  // namespace tamsel_node::client
