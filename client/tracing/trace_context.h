// W3C trace context of the client's spans.
//
// The client opens a few root spans of its own (each endpoint refresh after
// the first) and sends the traceparent of the current span with its requests
// to the servers. No span reporter is installed: spans exist only to carry
// their context.
//
// The current span is kept per thread by `ScopedCurrentSpan`, for code that
// runs synchronously between suspension points; asynchronous code passes the
// traceparent it took at its start along explicitly.
//
// Thread safety: values; the current span is thread-local.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel_client::tracing {

// One span: its name and W3C context (trace id, span id, flags).
class Span {
 public:
  // A new root span with a random trace id and span id, sampled.
  [[nodiscard]] static Span new_root(std::string_view name);

  [[nodiscard]] const std::string& name() const { return name_; }
  // "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"
  [[nodiscard]] std::string traceparent() const;

 private:
  std::string name_;
  std::array<std::uint8_t, 16> trace_id_{};
  std::array<std::uint8_t, 8> span_id_{};
  std::uint8_t flags_ = 0x01;
};

// The traceparent of the calling thread's current span, or none.
[[nodiscard]] std::optional<std::string> current_traceparent();

// Makes a span current on this thread for its lifetime (restores the
// previous one after).
class ScopedCurrentSpan {
 public:
  explicit ScopedCurrentSpan(const Span& span);
  ~ScopedCurrentSpan();
  ScopedCurrentSpan(const ScopedCurrentSpan&) = delete;
  ScopedCurrentSpan& operator=(const ScopedCurrentSpan&) = delete;

 private:
  const Span* previous_;
};

}  // namespace tamsel_client::tracing
