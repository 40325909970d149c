// W3C trace context of the client's spans.
//
// The client opens a few root spans of its own (each endpoint refresh after
// the first) and sends the traceparent of the current span with its requests
// to the servers. No span reporter is installed: spans exist only to carry
// their context.
//
// The current span is kept per thread by `ScopedCurrentSpan`, for code that
// runs synchronously between suspension points; asynchronous code passes the
// traceparent it took at its start along explicitly. An `ActiveSpan` is a
// span that is open while the object lives (an operation holds it for its
// whole run); a `SpanCapture` that a test installs sees spans start and end.
//
// Thread safety: values; the current span is thread-local; an ActiveSpan may
// end on any thread, and the capture is guarded by a mutex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A span that starts at construction and ends when destroyed.
class ActiveSpan {
 public:
  explicit ActiveSpan(Span span);
  ~ActiveSpan();
  ActiveSpan(const ActiveSpan&) = delete;
  ActiveSpan& operator=(const ActiveSpan&) = delete;

  [[nodiscard]] const Span& span() const { return span_; }

 private:
  Span span_;
};

// Tests only: records the active spans that start while it is installed, and
// whether they have ended. One capture at a time; the destructor uninstalls.
class SpanCapture {
 public:
  struct Record {
    std::string name;
    std::string traceparent;
    bool ended = false;
  };

  SpanCapture();
  ~SpanCapture();
  SpanCapture(const SpanCapture&) = delete;
  SpanCapture& operator=(const SpanCapture&) = delete;

  // In the order the spans started.
  [[nodiscard]] std::vector<Record> records() const;
};

}  // namespace tamsel_client::tracing
