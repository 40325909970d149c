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

// True when a message of this level and target would go anywhere.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// Writes one formatted message; callers check `enabled` first.
void emit(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) {
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
  }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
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
