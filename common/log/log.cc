/*
 * Implements the log facade on one process-wide State. install reads the filter and builds a
 * stderr spdlog logger once. emit appends to the capture buffer while capturing, and prints when
 * installed and the filter allows it. The atomic gate_level is an upper bound that refresh_gate
 * recomputes under capture_mutex whenever installed or capturing changes; enabled_for_target then
 * applies the per-target filter.
 */
#include "common/log/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace kelvane_common::log {
namespace {

struct State {
  std::once_flag once;
  std::atomic<bool> installed{false};
  // Read without a lock: readers load installed with acquire before touching it, which orders them
  // after install's write.
  Filter filter;  // written once, before `installed` is set
  std::shared_ptr<spdlog::logger> logger;

  std::atomic<bool> capturing{false};
  // Also serialises the updates of `detail::gate_level`, which depends on
  // both `installed` and `capturing`.
  std::mutex capture_mutex;
  std::vector<Record> captured;  // guarded by capture_mutex
};

State& state() {
  static State* instance = new State();  // never destroyed: used from exit paths
  return *instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  // Off, and any value outside the enum, map to spdlog's off.
  return spdlog::level::off;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Matches only at path boundaries: "a::b" matches "a::b" and "a::b::c", but not "a::bc", whose
// next two characters are "c" rather than "::".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Called with capture_mutex held.
void refresh_gate(State& s) {
  // Capturing overrides the filter, so while a Capture lives every macro call passes the gate even
  // with nothing installed.
  Level gate = Level::Off;
  if (s.installed.load(std::memory_order_acquire)) gate = s.filter.max_level();
  if (s.capturing.load(std::memory_order_acquire)) gate = Level::Trace;
  detail::gate_level.store(static_cast<std::uint8_t>(gate), std::memory_order_release);
}

}  // namespace

namespace detail {

constinit std::atomic<std::uint8_t> gate_level{static_cast<std::uint8_t>(Level::Off)};

bool enabled_for_target(Level level, std::string_view target) noexcept {
  auto& s = state();
  // Capture records every level, so all messages pass here; emit still filters before printing.
  if (s.capturing.load(std::memory_order_acquire)) return true;
  if (!s.installed.load(std::memory_order_acquire)) return false;
  return level <= s.filter.level_for(target);
}

}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "off";
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "off";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  // Matching ignores case, so "DEBUG" parses as Debug; "warning" is also accepted as warn.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (Level level : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (lower == level_name(level)) return level;
  }
  if (lower == "warning") return Level::Warn;
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  // Parsed filters default to Error, not the member's Off: "a=trace" still passes errors from
  // other targets, and an empty spec yields Error alone.
  filter.default_level_ = Level::Error;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    // Empty parts such as in "warn,,debug" are skipped, and a later bare level overrides an
    // earlier one, so that spec defaults to Debug.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        filter.default_level_ = *level;
      } else {
        filter.directives_.emplace_back(std::string(part), Level::Trace);
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    // One bad directive rejects the whole spec rather than being skipped.
    if (!level || target.empty()) return std::nullopt;
    filter.directives_.emplace_back(std::string(target), *level);
  }
  // Sorting longest first makes level_for's first match the most specific: with
  // "a=warn,a::b=trace", target "a::b::c" gets Trace. The stable sort keeps duplicates in spec
  // order, so the first one written wins.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : directives_) {
    if (target_matches(prefix, target)) return level;
  }
  return default_level_;
}

Level Filter::max_level() const {
  Level max = default_level_;
  // Relies on the enum's numeric order, Off lowest and Trace highest.
  for (const auto& directive : directives_) max = std::max(max, directive.second);
  return max;
}

bool install(std::string_view level_text) {
  auto& s = state();
  bool did_install = false;
  std::call_once(s.once, [&] {
    const char* env = std::getenv(FILTER_ENV);
    std::string spec = env != nullptr ? std::string(env) : std::string(level_text);
    // An unparsable spec falls back to "warn", which always parses, so the value call cannot fail.
    s.filter = Filter::parse(spec).value_or(*Filter::parse("warn"));

    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    if (const char* style = std::getenv(STYLE_ENV)) {
      std::string_view v(style);
      if (v == "never") sink->set_color_mode(spdlog::color_mode::never);
      if (v == "always") sink->set_color_mode(spdlog::color_mode::always);
    }
    s.logger = std::make_shared<spdlog::logger>("tamsel", sink);
    s.logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v]", spdlog::pattern_time_type::utc);
    // The logger passes every level, since emit filters before calling it.
    s.logger->set_level(spdlog::level::trace);
    {
      // installed and the gate change together under capture_mutex, so a Capture starting or
      // ending at the same time cannot leave a stale gate.
      std::lock_guard lock(s.capture_mutex);
      s.installed.store(true, std::memory_order_release);
      refresh_gate(s);
    }
    did_install = true;
    // Logged after the gate opens; it shows level_text even when the filter came from the
    // environment.
    KELVANE_LOG_INFO("tamsel_node::client", "Logging initialized with level {}", level_text);
  });
  return did_install;
}

bool installed() { return state().installed.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  if (s.capturing.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.capture_mutex);
    // Recorded before the filter check, so tests also see messages the installed filter would
    // drop.
    s.captured.push_back(Record{level, std::string(target), std::string(message)});
  }
  if (s.installed.load(std::memory_order_acquire) && level != Level::Off &&
      level <= s.filter.level_for(target)) {
    s.logger->log(to_spdlog(level), "{} {}", target, message);
  }
}

Capture::Capture() {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  s.captured.clear();
  s.capturing.store(true, std::memory_order_release);
  refresh_gate(s);
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  s.capturing.store(false, std::memory_order_release);
  refresh_gate(s);
  s.captured.clear();
}

std::vector<Record> Capture::records() const {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  return s.captured;
}

std::size_t Capture::count_containing(std::string_view needle) const {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  // Only the message text is searched, not the target.
  return static_cast<std::size_t>(std::count_if(s.captured.begin(), s.captured.end(), [&](const Record& r) {
    return r.message.find(needle) != std::string::npos;
  }));
}

void Capture::clear() {
  auto& s = state();
  std::lock_guard lock(s.capture_mutex);
  s.captured.clear();
}

}  // namespace kelvane_common::log
