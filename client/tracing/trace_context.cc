/*
 * Creates W3C trace-context spans. A root span gets random nonzero ids from a per-thread generator
 * and formats as "00-trace-span-flags" in lowercase hex. ScopedCurrentSpan sets a per-thread
 * current span and restores the previous one, so nested scopes unwind in order.
 */
#include "client/tracing/trace_context.h"

#include <fmt/format.h>

#include <random>

namespace tamsel_client::tracing {
namespace {

// Points at a span owned by whoever created the ScopedCurrentSpan; it is valid only while that
// scope lives.
thread_local const Span* current_span = nullptr;

std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// W3C forbids all-zero ids.
template <std::size_t N>
void fill_random_nonzero(std::array<std::uint8_t, N>& bytes) {
  for (;;) {
    // Each 64-bit draw fills eight bytes, low byte first, so a 16-byte array takes two draws.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = generator()();
      for (std::size_t k = 0; k < 8 && i + k < N; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // If every byte came out zero, the whole array is drawn again.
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

std::string Span::traceparent() const {
  std::string out = "00-";
  append_hex(out, trace_id_);
  out += '-';
  append_hex(out, span_id_);
  out += fmt::format("-{:02x}", flags_);
  return out;
}

std::optional<std::string> current_traceparent() {
  if (current_span == nullptr) return std::nullopt;
  return current_span->traceparent();
}

ScopedCurrentSpan::ScopedCurrentSpan(const Span& span) : previous_(current_span) { current_span = &span; }

ScopedCurrentSpan::~ScopedCurrentSpan() { current_span = previous_; }

}  // namespace tamsel_client::tracing
