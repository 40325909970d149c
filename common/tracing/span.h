// Trace spans: W3C trace context (trace id, span id, flags) with a name.
//
// No span reporter is installed: spans exist to carry their context to the
// servers (the traceparent of requests and handshakes) and to show, in
// tests, where an operation starts and ends.
//
// The current span. `ScopedCurrentSpan` makes a span current on the calling
// thread, for code that runs synchronously; it must never be held across a
// suspension point, because a coroutine may resume on another thread and
// other tasks run on this one meanwhile. A coroutine takes the current span
// before its first suspension (`current_span`) and carries it as a value:
// it passes it on to the tasks it starts, opens child spans of it, and
// makes it current again only around synchronous stretches.
//
// An `ActiveSpan` is open while the object lives, and may be held across
// suspensions (it does not touch the current span); a `SpanCapture` that a
// test installs sees active spans start and end.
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

namespace kelvane_common::tracing {

// One span: its name and W3C context.
class Span {
 public:
  // A new root span with a random trace id and span id, sampled.
  [[nodiscard]] static Span new_root(std::string_view name);
  // A child of `parent` when there is one (same trace, new span id, the
  // parent's flags), a new root otherwise.
  [[nodiscard]] static Span child_of(const std::optional<Span>& parent, std::string_view name);

  [[nodiscard]] const std::string& name() const { return name_; }
  // "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"
  [[nodiscard]] std::string traceparent() const;
  // The 32 hex digits of the trace id.
  [[nodiscard]] std::string trace_id() const;

 private:
  std::string name_;
  std::array<std::uint8_t, 16> trace_id_{};
  std::array<std::uint8_t, 8> span_id_{};
  std::uint8_t flags_ = 0x01;
};

// The calling thread's current span, or none.
[[nodiscard]] std::optional<Span> current_span();
// The traceparent of the calling thread's current span, or none.
[[nodiscard]] std::optional<std::string> current_traceparent();

// Makes a span current on this thread for its lifetime (restores the
// previous one after). Never across a suspension point.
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

}  // namespace kelvane_common::tracing
