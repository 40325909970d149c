// DirectoryEntryName: the name of one entry of a directory.
//
// An owned byte string: any bytes, not necessarily UTF-8. Compared and
// ordered bytewise (as unsigned bytes) and hashed by its bytes; copying it
// copies the bytes. Debug form `DirectoryEntryName("name")`: the bytes read
// as UTF-8 (invalid sequences replaced by U+FFFD), quoted and escaped. It has
// no display form: a name is not text, callers that show one use the bytes.
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/types/value_text.h"

namespace kelvane_common::types {

// The longest name one directory entry can have, in bytes.
inline constexpr std::size_t MAX_DIRECTORY_ENTRY_NAME_LENGTH = 255;
// The longest target a symbolic link can hold, in bytes.
inline constexpr std::size_t MAX_SYMLINK_TARGET_LENGTH = 4096;

class DirectoryEntryName {
 public:
  DirectoryEntryName() = default;

  // The UTF-8 bytes of a text, or any bytes held in a std::string.
  [[nodiscard]] static DirectoryEntryName from_text(std::string_view text) { return DirectoryEntryName(text); }
  [[nodiscard]] static DirectoryEntryName from_bytes(std::span<const std::uint8_t> bytes) {
    return DirectoryEntryName(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The raw bytes of an operating-system path (one component, as given).
  [[nodiscard]] static DirectoryEntryName from_os_string(const std::filesystem::path& os_name) {
    return DirectoryEntryName(std::string_view(os_name.native()));
  }

  explicit DirectoryEntryName(std::string_view bytes) : bytes_(bytes) {}
  explicit DirectoryEntryName(std::string&& bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::string_view bytes() const { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t> byte_span() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

  // Whether a directory can hold an entry of this name: 1 to 255 bytes,
  // neither "." nor "..", and no '/' or NUL byte. Names from callers and
  // from servers are checked with this before they are cached or sent.
  [[nodiscard]] bool is_valid_entry_name() const;

  // `DirectoryEntryName("name")`
  [[nodiscard]] std::string debug_text() const;

  friend auto operator<=>(const DirectoryEntryName&, const DirectoryEntryName&) = default;

 private:
  std::string bytes_;
};

}  // namespace kelvane_common::types

template <>
struct std::hash<kelvane_common::types::DirectoryEntryName> {
  std::size_t operator()(const kelvane_common::types::DirectoryEntryName& name) const noexcept {
    return std::hash<std::string_view>{}(name.bytes());
  }
};
