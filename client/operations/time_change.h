// TimeChange: a requested change of an access or modification time.
//
// Either "now" (the current time of the attempt that applies it, read once
// per attempt) or a given point in time. The given time is a vfs::Timestamp
// (seconds and nanoseconds), so that any time a caller can name, before 1970
// or after 2262, is carried without overflow.
//
// Thread safety: a plain value.
#pragma once

#include <optional>
#include <string>

#include "client/vfs/timestamp.h"
#include "common/types/value_text.h"

namespace tamsel_client::operations {

class TimeChange {
 public:
  [[nodiscard]] static constexpr TimeChange now() { return TimeChange(std::nullopt); }
  [[nodiscard]] static constexpr TimeChange at(vfs::Timestamp time) { return TimeChange(time); }

  [[nodiscard]] constexpr bool is_now() const { return !given_.has_value(); }
  // The given time; nullopt for "now".
  [[nodiscard]] constexpr const std::optional<vfs::Timestamp>& given() const { return given_; }

  // `Now` or `SetTime(SystemTime { tv_sec: 1, tv_nsec: 500000000 })`.
  [[nodiscard]] std::string debug_text() const {
    return is_now() ? std::string("Now") : "SetTime(" + given_->debug_text() + ")";
  }

  friend constexpr bool operator==(const TimeChange&, const TimeChange&) = default;

 private:
  constexpr explicit TimeChange(std::optional<vfs::Timestamp> given) : given_(given) {}

  std::optional<vfs::Timestamp> given_;
};

}  // namespace tamsel_client::operations
