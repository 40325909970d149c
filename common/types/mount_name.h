// MountName: how a caller names the disk to mount.
//
// Either a disk id (`FileSystemId` form) or a qualified name of the shape
// "<account_id>/<disk_name>" (`Qualified` form, holding the whole text). Only
// `parse` makes one, so a qualified name always has exactly one "/" with text
// on both sides and is at most 1000 bytes long, and a text that reads as a
// disk id is never a qualified name.
//
// Debug forms `FileSystemId(dsk-00000000000000ff)` and `Qualified("acct/disk")`;
// display form the disk id's display or the qualified text as given.
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/types/file_system_id.h"
#include "common/types/value_text.h"

namespace kelvane_common::types {

class MountName {
 public:
  static constexpr std::size_t MAX_LENGTH = 1000;

  struct Qualified {
    std::string name;
    friend auto operator<=>(const Qualified&, const Qualified&) = default;
  };

  // Absent for a malformed or too long name; the reason is logged at trace
  // level (target "kelvane_common::types"). Callers report the failure as
  // "Invalid disk name: {}" with the text they were given.
  [[nodiscard]] static std::optional<MountName> parse(std::string_view text);

  // The disk id, when the name is one.
  [[nodiscard]] std::optional<FileSystemId> file_system_id() const;
  // The qualified text, when the name is one.
  [[nodiscard]] std::optional<std::string_view> qualified() const;

  [[nodiscard]] const std::variant<FileSystemId, Qualified>& form() const { return form_; }

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_text() const;

  friend auto operator<=>(const MountName&, const MountName&) = default;

 private:
  explicit MountName(std::variant<FileSystemId, Qualified> form) : form_(std::move(form)) {}

  std::variant<FileSystemId, Qualified> form_;
};

}  // namespace kelvane_common::types

template <>
struct std::hash<kelvane_common::types::MountName> {
  std::size_t operator()(const kelvane_common::types::MountName& name) const noexcept {
    if (auto id = name.file_system_id()) return std::hash<kelvane_common::types::FileSystemId>{}(*id);
    return std::hash<std::string_view>{}(*name.qualified());
  }
};
