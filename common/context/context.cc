/*
 * Makes random version-4 request identifiers and implements Context, which owns a request's
 * metrics and optional deadline. The identifier is made lazily on the first id() call and then
 * reused. flush records the final timers and completes the metrics at most once, guarded by a
 * locked flag. The destructor calls flush so a context that was never flushed still reports, and
 * it logs any failure instead of propagating it.
 */
#include "common/context/context.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <random>

#include "common/log/log.h"

namespace kelvane_common::context {

std::string random_uuid_v4() {
  // Request identifiers need to be unique, not secret: a per-thread generator
  // seeded from the system's entropy source is enough.
  thread_local std::mt19937_64 generator([] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }());
  std::uint64_t high = generator();
  std::uint64_t low = generator();
  // Clears the 4 version bits at the top of the third group and sets them to 4.
  high = (high & ~std::uint64_t{0xF000}) | 0x4000;                    // version 4
  // The top two bits of low become binary 10, the variant marker that starts the fourth group.
  low = (low & ~(std::uint64_t{0xC} << 60)) | (std::uint64_t{0x8} << 60);  // RFC 4122 variant
  // high gives the first three groups (32, 16 and 16 bits) and low the last two (16 and 48 bits),
  // 36 characters in all.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF,
                     low >> 48, low & 0xFFFF'FFFF'FFFF);
}

Context::Context(std::vector<std::string> dimensions, std::optional<Deadline> deadline)
    : metrics_(std::move(dimensions)), deadline_(deadline) {}

const std::string& Context::id() const {
  // call_once makes the id once even with concurrent callers, and later calls return the same
  // string.
  std::call_once(id_made_, [this] { id_ = random_uuid_v4(); });
  return id_;
}

Context::~Context() {
  try {
    flush();
  } catch (const std::exception& e) {
    // Destructors never throw: a failed flush loses this context's metrics only.
    KELVANE_LOG_ERROR("kelvane_common::context", "Failed to flush metrics of context {}: {}", id(), e.what());
  } catch (...) {
    KELVANE_LOG_ERROR("kelvane_common::context", "Failed to flush metrics of context {}", id());
  }
}

void Context::flush() {
  auto flushed = flushed_.lock();
  // A second flush, whether explicit or from the destructor, returns here, so the metrics are
  // completed only once.
  if (*flushed) return;
  *flushed = true;
  metrics_.mark_timer("REMAINING");
  const metrics::Label status{"status", "success"};
  const metrics::Label success{"success", "true"};
  // REQUEST covers the time from the metrics' creation until this flush.
  metrics_.add_timer("REQUEST", time::now() - metrics_.created());
  metrics_.complete(status, success);
}

}  // namespace kelvane_common::context
