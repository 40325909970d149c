#include "common/types/client_id.h"

#include <random>

#include "common/debug/debug_text.h"

namespace kelvane_common::types {

ClientIdV1 ClientIdV1::generate_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // 0 and 1 mean "no client" to the server; draw again below 2.
  std::uint64_t value = 0;
  do {
    value = generator();
  } while (value < 2);
  return ClientIdV1(value);
}

std::string ClientIdV1::debug_text() const { return debug::Tuple("ClientIdV1").item(fmt::format("{}", value_)).finish(); }

}  // namespace kelvane_common::types
