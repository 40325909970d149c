/*
 * Gives the kit's Errc values their message texts through a single static error category, and
 * builds std::error_code values in that category. The category is reachable only through
 * async_category, and codes compare equal by category identity, so async_category always returns
 * the same object.
 */
#include "common/async/error.h"

#include <string>

namespace kelvane_common::async {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kelvane_common::async"; }
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::semaphore_closed:
        return "semaphore closed";
      case Errc::channel_closed:
        return "channel closed";
      case Errc::sender_dropped:
        return "oneshot sender dropped";
      case Errc::receiver_dropped:
        return "oneshot receiver dropped";
      case Errc::watch_closed:
        return "watch has no senders left";
      case Errc::broadcast_closed:
        return "broadcast channel closed";
      case Errc::no_permits:
        return "no permits available";
      case Errc::empty:
        return "nothing to receive";
      case Errc::no_receivers:
        return "no receivers";
      case Errc::lagged:
        return "receiver lagged behind";
    }
    // Values outside the enum match no case and fall through: code 99 gives "unknown asynchronous
    // error 99".
    return "unknown asynchronous error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& async_category() noexcept {
  // A function-local static is initialized once even when several threads call this first.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc code) noexcept { return {static_cast<int>(code), async_category()}; }

}  // namespace kelvane_common::async
