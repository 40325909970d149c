/*
 * Parses a disk name into either a disk id or a qualified account/disk text, and renders both
 * forms. parse tries the disk id first, then the length limit, then the single-slash shape. The
 * accessors read whichever variant is held, and the text forms build on them.
 */
#include "common/types/mount_name.h"

#include <algorithm>

#include "common/debug/debug_text.h"
#include "common/log/log.h"

namespace kelvane_common::types {
namespace {

constexpr std::string_view LOG_TARGET = "kelvane_common::types";

}  // namespace

std::optional<MountName> MountName::parse(std::string_view text) {
  // Tried before the length check, so a long disk id such as dsk- followed by 1200 zeros is still
  // accepted.
  if (auto id = FileSystemId::parse(text)) return MountName(*id);
  if (text.size() > MAX_LENGTH) {
    KELVANE_LOG_TRACE(LOG_TARGET, "Disk name is too long, length {} exceeds {} characters", text.size(), MAX_LENGTH);
    return std::nullopt;
  }
  const std::size_t slash = text.find('/');
  // Exactly one slash: a second find from just past the first must fail.
  const bool two_parts = slash != std::string_view::npos && text.find('/', slash + 1) == std::string_view::npos;
  if (!two_parts || slash == 0 || slash + 1 == text.size()) {
    KELVANE_LOG_TRACE(LOG_TARGET, "Invalid qualified mount name format: {}. Expected format: <account_id>/<disk_name>",
                      text);
    return std::nullopt;
  }
  return MountName(Qualified{std::string(text)});
}

std::optional<FileSystemId> MountName::file_system_id() const {
  if (const auto* id = std::get_if<FileSystemId>(&form_)) return *id;
  return std::nullopt;
}

std::optional<std::string_view> MountName::qualified() const {
  if (const auto* q = std::get_if<Qualified>(&form_)) return std::string_view(q->name);
  return std::nullopt;
}

std::string MountName::to_string() const {
  if (auto id = file_system_id()) return id->to_string();
  return std::string(*qualified());
}

std::string MountName::debug_text() const {
  if (auto id = file_system_id()) return debug::Tuple("FileSystemId").item(id->debug_text()).finish();
  return debug::Tuple("Qualified").item(debug::quoted(*qualified())).finish();
}

}  // namespace kelvane_common::types
