/*
 * Renders a NetworkError as text: kind_name maps each kind to its enumerator name, and debug_text
 * puts the stored payload in parentheses after that name, verbatim and unescaped.
 */
#include "common/network/error.h"

namespace kelvane_common::network {

std::string_view kind_name(NetworkError::Kind kind) {
  switch (kind) {
    case NetworkError::Kind::ConnectionFailed: return "ConnectionFailed";
    case NetworkError::Kind::TransferFailed: return "TransferFailed";
    case NetworkError::Kind::ConnectionClosed: return "ConnectionClosed";
    case NetworkError::Kind::InitializationError: return "InitializationError";
    case NetworkError::Kind::InputError: return "InputError";
    case NetworkError::Kind::InternalError: return "InternalError";
    case NetworkError::Kind::NoSuchLocation: return "NoSuchLocation";
    case NetworkError::Kind::UnsupportedVersion: return "UnsupportedVersion";
  }
  // Reached only for a value outside the eight enumerators, which is reported as InternalError.
  return "InternalError";
}

std::string NetworkError::debug_text() const {
  // ConnectionClosed carries no payload, so it prints bare, without "()".
  if (kind_ == Kind::ConnectionClosed) return "ConnectionClosed";
  std::string out(kind_name(kind_));
  out += '(';
  out += text_;
  out += ')';
  return out;
}

}  // namespace kelvane_common::network
