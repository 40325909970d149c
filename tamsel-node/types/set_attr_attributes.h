// `SetAttrAttributes`: the attribute changes JavaScript's `setattr` asks for,
// and the request of the file system's setattr made from them.
//
// Every property is optional; an absent one leaves its attribute unchanged,
// except `ctimeMs`, whose absence means now. `mode` is an integer from 0 to
// 65535 (the 16-bit mode; the file system keeps its permission bits), `size`
// one from 0 to the largest file (MAX_FILE_SIZE, 2^48). Times are
// milliseconds after the Unix epoch, integers from -1 to 2^53 - 1, carried
// as seconds and nanoseconds (never through a nanosecond count, which ends
// in 2262): v / 1000 seconds and (v mod 1000) x 10^6 nanoseconds. For
// `atimeMs` and `mtimeMs`, -1 means now; for `ctimeMs`, -1 is the far-future
// instant 2^64 - 1 ms. `uid` and `gid` must be integers from 0 to 65535
// (ids.h).
//
// Read on the JavaScript thread: a mistyped or out-of-range number is
// thrown (binding/values.h). The ids are checked by `to_request` inside the
// asynchronous part, whose refusals reject the promise with InvalidArg and
// the property's suffix.
//
// Thread safety: `from_napi_value` on the JavaScript thread; `to_request`
// anywhere.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>

#include "client/operations/time_change.h"
#include "client/vfs/limits.h"
#include "client/vfs/timestamp.h"
#include "tamsel-node/binding/error.h"

namespace tamsel_node::types {

// The changes handed to the file system's setattr, one per attribute.
struct SetAttrRequest {
  std::optional<std::uint32_t> mode;  // the file system keeps the low 16 bits
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> size;
  std::optional<tamsel_client::operations::TimeChange> atime;
  std::optional<tamsel_client::operations::TimeChange> mtime;
  std::optional<tamsel_client::vfs::Timestamp> ctime;  // absent: now

  friend bool operator==(const SetAttrRequest&, const SetAttrRequest&) = default;
};

// The largest `mode`: every bit of the 16-bit mode.
inline constexpr std::uint64_t MAXIMUM_SETATTR_MODE = 0xFFFF;
// The largest `size`.
inline constexpr std::uint64_t MAXIMUM_SETATTR_SIZE = tamsel_client::vfs::MAX_FILE_SIZE;

// The time `milliseconds` after the epoch, the count taken as unsigned.
[[nodiscard]] tamsel_client::vfs::Timestamp timestamp_from_milliseconds(std::uint64_t milliseconds);

struct SetAttrAttributes {
  std::optional<std::uint32_t> mode;
  std::optional<double> uid;  // checked by to_request
  std::optional<double> gid;  // checked by to_request
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> atime_ms;  // -1 or later
  std::optional<std::int64_t> mtime_ms;  // -1 or later
  std::optional<std::int64_t> ctime_ms;  // -1 or later

  [[nodiscard]] static binding::BindingResult<SetAttrAttributes> from_napi_value(napi_env env, napi_value value);

  // The request, or InvalidArg: "uid 65536 exceeds maximum value 65535 on
  // SetAttrAttributes.uid" (and the other id refusals).
  [[nodiscard]] binding::BindingResult<SetAttrRequest> to_request() const;
};

}  // namespace tamsel_node::types
