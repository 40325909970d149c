/*
 * Renders the user as a record naming its uid and gid fields.
 */
#include "common/types/unix_user.h"

#include "common/debug/debug_text.h"

namespace kelvane_common::types {

std::string UnixUserV1::debug_text() const {
  return debug::Record("UnixUserV1").field("uid", uid).field("gid", gid).finish();
}

}  // namespace kelvane_common::types
