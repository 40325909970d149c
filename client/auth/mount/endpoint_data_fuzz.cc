// Fuzzes the decoder of the mount server's reply: any bytes give a value or
// a positioned error, never a crash, and a decoded value prints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/auth/mount/endpoint_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = tamsel_client::auth::mount::decode_endpoint_data(bytes);
  if (decoded) {
    (void)decoded->debug_text();
  } else if (decoded.error().find(" at line ") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
