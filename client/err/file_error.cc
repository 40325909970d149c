#include "client/err/file_error.h"

#include <array>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"

namespace tamsel_client::err {
namespace {

constexpr std::string_view TARGET = "tamsel_client::err";

constexpr std::array<std::string_view, FileError::KIND_COUNT> KIND_NAMES = {
    "Timeout",
    "ConnectionError",
    "ServerError",
    "UserError",
    "GenericFailure",
    "SystemError",
    "ControlServerNotRunning",
    "ControlServerGenerationMismatch",
    "InvalidArguments",
    "BadFileHandle",
    "StaleFileHandle",
    "NoSuchFile",
    "FileExists",
    "DelegationConflict",
    "InsufficientPermissions",
    "AttributeUpdateNotPermitted",
    "ReadOnly",
    "DirectoryModified",
    "DirectoryNotEmpty",
    "CannotReadNonFile",
    "NotDirectory",
    "IsADirectory",
    "TooManySymlinks",
    "ReadInconsistencyTryAgain",
    "FileSystemUnowned",
    "ImmutableSubtreeConflict",
    "NoSuchAttribute",
    "AttributeTooLong",
    "AttributeExists",
    "UnsupportedVersion",
};

std::size_t index_of(FileError::Kind kind) {
  auto index = static_cast<std::size_t>(kind);
  kelvane_common::error::ensure(index < KIND_NAMES.size(), "FileError kind {} out of range", index);
  return index;
}

}  // namespace

const std::string& unsupported_version_message() {
  static const std::string message = fmt::format(
      "Client version is not supported by the server. Please install a newer version of the Tamsel client by "
      "running: curl -fsSL {} | sh",
      INSTALL_SCRIPT_URL);
  return message;
}

std::string_view FileError::kind_name(Kind kind) { return KIND_NAMES[index_of(kind)]; }

bool FileError::kind_has_message(Kind kind) {
  index_of(kind);
  return kind >= Kind::ConnectionError && kind <= Kind::SystemError;
}

FileError::FileError(Kind kind) : kind_(kind) {
  kelvane_common::error::ensure(!kind_has_message(kind), "FileError::{} needs a message", kind_name(kind));
}

FileError::FileError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  kelvane_common::error::ensure(kind_has_message(kind), "FileError::{} carries no message", kind_name(kind));
}

FileError FileError::from_status_code(std::int64_t status) {
  switch (status) {
    case 1: return FileError(Kind::InvalidArguments);
    case 2: return server_error("Server error: SERVER_ERROR");
    case 3: return server_error("IO Error: \"IO_ERROR\"");
    case 4: return FileError(Kind::Timeout);
    case 5: return FileError(Kind::InsufficientPermissions);
    case 6: return FileError(Kind::NoSuchFile);
    case 7: return FileError(Kind::FileExists);
    case 8: return FileError(Kind::NoSuchFile);
    case 9: return FileError(Kind::NotDirectory);
    case 10: return FileError(Kind::IsADirectory);
    case 11: return FileError(Kind::DirectoryNotEmpty);
    case 12: return user_error("Inode locked");
    case 13: return FileError(Kind::DirectoryModified);
    case 14: return FileError(Kind::NoSuchAttribute);
    case 15: return FileError(Kind::AttributeTooLong);
    case 16:
      kelvane_common::log::error(TARGET, "{}", unsupported_version_message());
      return FileError(Kind::UnsupportedVersion);
    case 17: return server_error("Simultaneous mounts");
    case 18: return server_error("Reauthentication required");
    case 19: return FileError(Kind::DelegationConflict);
    case 20: return FileError(Kind::FileSystemUnowned);
    case 21: return connection_error("CRC mismatch");
    case 22: return FileError(Kind::ImmutableSubtreeConflict);
    case 23: return FileError(Kind::AttributeUpdateNotPermitted);
    case 24: return server_error("Server overloaded");
    case 0: return server_error("Unexpected success status (0) reported as a failure");
    default: return server_error(fmt::format("Unknown response status: {}", status));
  }
}

std::string FileError::debug_text() const {
  std::string out(kind_name(kind_));
  if (has_message()) {
    out += '(';
    kelvane_common::debug::append_quoted(out, message_);
    out += ')';
  }
  return out;
}

}  // namespace tamsel_client::err
