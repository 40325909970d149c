/*
 * Implements spans: random non-zero W3C ids drawn from a per-thread generator, and the traceparent
 * rendered in hex. A thread-local pointer holds the current span; ScopedCurrentSpan saves and
 * restores it. While a SpanCapture is installed, each ActiveSpan appends a record to a
 * mutex-guarded global list when it is constructed, and marks that record ended when it is
 * destroyed.
 */
#include "common/tracing/span.h"

#include <fmt/format.h>

#include <mutex>
#include <random>

namespace kelvane_common::tracing {
namespace {

// Points at the span given to ScopedCurrentSpan, which must outlive the scope; readers copy the
// span out.
thread_local const Span* current_on_thread = nullptr;

std::mutex capture_mutex;
bool capture_installed = false;                 // guarded by capture_mutex
std::vector<SpanCapture::Record> captured;      // guarded by capture_mutex

std::mt19937_64& generator() {
  // Seeded once per thread, so drawing ids needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// W3C forbids all-zero ids.
template <std::size_t N>
void fill_random_nonzero(std::array<std::uint8_t, N>& bytes) {
  for (;;) {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = generator()();
      // Each 64-bit word fills up to 8 bytes, low byte first: a span id takes one word and a trace
      // id two; the i + k < N check stops at the array's end.
      for (std::size_t k = 0; k < 8 && i + k < N; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // The whole array is drawn again only if every byte came out zero.
    for (auto b : bytes) {
      if (b != 0) return;
    }
  }
}

template <std::size_t N>
void append_hex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes) out += fmt::format("{:02x}", b);
}

}  // namespace

Span Span::new_root(std::string_view name) {
  Span span;
  span.name_ = std::string(name);
  fill_random_nonzero(span.trace_id_);
  fill_random_nonzero(span.span_id_);
  return span;
}

Span Span::child_of(const std::optional<Span>& parent, std::string_view name) {
  if (!parent) return new_root(name);
  // Copying the parent keeps its trace id and flags; only the name and span id are replaced.
  Span span = *parent;
  span.name_ = std::string(name);
  fill_random_nonzero(span.span_id_);
  return span;
}

std::string Span::trace_id() const {
  std::string out;
  append_hex(out, trace_id_);
  return out;
}

std::string Span::traceparent() const {
  std::string out = "00-";
  append_hex(out, trace_id_);
  out += '-';
  append_hex(out, span_id_);
  // With the default flags 0x01 the traceparent ends in "-01".
  out += fmt::format("-{:02x}", flags_);
  return out;
}

std::optional<Span> current_span() {
  if (current_on_thread == nullptr) return std::nullopt;
  return *current_on_thread;
}

std::optional<std::string> current_traceparent() {
  if (current_on_thread == nullptr) return std::nullopt;
  return current_on_thread->traceparent();
}

ScopedCurrentSpan::ScopedCurrentSpan(const Span& span) : previous_(current_on_thread) { current_on_thread = &span; }

ScopedCurrentSpan::~ScopedCurrentSpan() { current_on_thread = previous_; }

ActiveSpan::ActiveSpan(Span span) : span_(std::move(span)) {
  std::lock_guard lock(capture_mutex);
  // Only spans started while a capture is installed are recorded; spans started earlier are never
  // marked.
  if (capture_installed) captured.push_back(SpanCapture::Record{span_.name(), span_.traceparent(), false});
}

ActiveSpan::~ActiveSpan() {
  std::lock_guard lock(capture_mutex);
  if (!capture_installed) return;
  const std::string traceparent = span_.traceparent();
  for (auto& record : captured) {
    // Records are matched by traceparent, and every matching record is marked ended.
    if (record.traceparent == traceparent) record.ended = true;
  }
}

SpanCapture::SpanCapture() {
  std::lock_guard lock(capture_mutex);
  capture_installed = true;
  // Clearing drops records left from an earlier capture.
  captured.clear();
}

SpanCapture::~SpanCapture() {
  std::lock_guard lock(capture_mutex);
  capture_installed = false;
  captured.clear();
}

std::vector<SpanCapture::Record> SpanCapture::records() const {
  std::lock_guard lock(capture_mutex);
  // Returns a copy taken under the lock, so callers can read it while other threads add records.
  return captured;
}

}  // namespace kelvane_common::tracing
