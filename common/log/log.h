// The one log facade of the project.
//
// Messages carry a level (error, warn, info, debug, trace) and a target, the
// module path of the code that logs (for example
// "tamsel_client::operations::read"). Nothing is printed until `install` has
// run once in the process; later calls change nothing. A filter selects the
// level per target prefix: "debug", or "warn,tamsel_client::cache=trace".
//
// Thread safety: every function is safe from any thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane_common::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// A parsed log filter: a default level and per-target directives.
// A directive applies to its target and every module path below it.
class Filter {
 public:
  // Bare level names set the default; "target=level" sets a directive; a bare
  // target enables everything below it. Unknown level names are refused.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view spec);

  [[nodiscard]] Level level_for(std::string_view target) const;
  [[nodiscard]] Level max_level() const;

 private:
  Level default_level_ = Level::Off;
  std::vector<std::pair<std::string, Level>> directives_;  // longest target first
};

// Environment variables read by `install`: the filter and the output style
// ("auto", "always", "never" for colour).
inline constexpr const char* FILTER_ENV = "TAMSEL_LOG";
inline constexpr const char* STYLE_ENV = "TAMSEL_LOG_STYLE";

// Installs the process's logger once. The filter comes from FILTER_ENV when
// it is set, else from `level_text`. Returns true for the call that installed.
bool install(std::string_view level_text);
bool installed();

// Writes one formatted message; callers check `enabled` first (the macros
// below do).
void emit(Level level, std::string_view target, std::string_view message);

namespace detail {

// The highest level that may go anywhere: the installed filter's most
// verbose level, Trace while a Capture lives, Off before either. Lets a
// disabled level cost one load and a compare, with no call and no lookup of
// the target.
extern std::atomic<std::uint8_t> gate_level;

[[nodiscard]] bool enabled_for_target(Level level, std::string_view target) noexcept;

// Out of line and cold: the formatting stays off the path of the caller.
template <typename... Args>
[[gnu::cold, gnu::noinline]] void format_and_emit(Level level, std::string_view target,
                                                  fmt::format_string<Args...> format, Args&&... args) {
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace detail

// True when a message of this level and target would go anywhere.
[[nodiscard]] inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > detail::gate_level.load(std::memory_order_relaxed)) [[likely]] {
    return false;
  }
  return detail::enabled_for_target(level, target);
}

// One captured message.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Test support: while a Capture lives, every message of every level is
// recorded (whether or not a logger is installed). Captures do not nest.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::vector<Record> records() const;
  // Messages (of any level and target) that contain `needle`.
  [[nodiscard]] std::size_t count_containing(std::string_view needle) const;
  [[nodiscard]] bool contains(std::string_view needle) const { return count_containing(needle) > 0; }
  void clear();
};

}  // namespace kelvane_common::log

// Logs one message of `level` on `target` (a module path):
//   KELVANE_LOG_DEBUG(TARGET, "{} cached", key.debug_text());
// Macros, so that the message arguments are evaluated only when the level
// and target are enabled: a message that goes nowhere formats nothing.
// `level` and `target` are evaluated once each.
#define KELVANE_LOG(level, target, ...)                                                                     \
  do {                                                                                                      \
    const ::kelvane_common::log::Level kelvane_log_level_ = (level);                                        \
    const ::std::string_view kelvane_log_target_ = (target);                                                \
    if (::kelvane_common::log::enabled(kelvane_log_level_, kelvane_log_target_)) [[unlikely]] {             \
      ::kelvane_common::log::detail::format_and_emit(kelvane_log_level_, kelvane_log_target_, __VA_ARGS__); \
    }                                                                                                       \
  } while (false)
#define KELVANE_LOG_ERROR(target, ...) KELVANE_LOG(::kelvane_common::log::Level::Error, target, __VA_ARGS__)
#define KELVANE_LOG_WARN(target, ...) KELVANE_LOG(::kelvane_common::log::Level::Warn, target, __VA_ARGS__)
#define KELVANE_LOG_INFO(target, ...) KELVANE_LOG(::kelvane_common::log::Level::Info, target, __VA_ARGS__)
#define KELVANE_LOG_DEBUG(target, ...) KELVANE_LOG(::kelvane_common::log::Level::Debug, target, __VA_ARGS__)
#define KELVANE_LOG_TRACE(target, ...) KELVANE_LOG(::kelvane_common::log::Level::Trace, target, __VA_ARGS__)
