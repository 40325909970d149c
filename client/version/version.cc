/*
 * Returns CLIENT_VERSION_TEXT passed through the shared client-version encoder.
 */
#include "client/version/version.h"

#include "common/version/client_version.h"

namespace tamsel_client::version {

std::uint32_t get_client_version() { return kelvane_common::version::encode_client_version(CLIENT_VERSION_TEXT); }

}  // namespace tamsel_client::version
