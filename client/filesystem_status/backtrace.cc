#include "client/filesystem_status/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace tamsel_client::filesystem_status {
namespace {

constexpr int MAX_FRAMES = 128;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status));
  return status == 0 && demangled ? std::string(demangled.get()) : name;
}

}  // namespace

namespace detail {

// backtrace_symbols gives "object(symbol+0xoff) [0xaddr]" on glibc and
// "index object 0xaddr symbol + off" on macOS; the symbol is demangled where
// it can be found and the line is kept as it is otherwise.
std::string render_frame(std::string_view line) {
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
  auto close = line.find(')', plus == std::string_view::npos ? 0 : plus);
  if (open != std::string_view::npos && plus != std::string_view::npos && close != std::string_view::npos &&
      plus > open + 1) {
    std::string symbol(line.substr(open + 1, plus - open - 1));
    return fmt::format("{}{}{}", demangle(symbol), line.substr(plus, close - plus), line.substr(close + 1));
  }
  // macOS form: the symbol is the fourth field, followed by " + offset".
  auto plus_sep = line.rfind(" + ");
  if (plus_sep != std::string_view::npos) {
    auto start = line.rfind(' ', plus_sep - 1);
    if (start != std::string_view::npos && start + 1 < plus_sep) {
      std::string symbol(line.substr(start + 1, plus_sep - start - 1));
      return fmt::format("{}{}{}", line.substr(0, start + 1), demangle(symbol), line.substr(plus_sep));
    }
  }
  return std::string(line);
}

}  // namespace detail

std::string capture_backtrace() {
  void* frames[MAX_FRAMES];
  int count = ::backtrace(frames, MAX_FRAMES);
  if (count <= 0) return "<no backtrace available>";
  std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, count));
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    std::string frame = symbols ? detail::render_frame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("  #{} {}", i, frame);
  }
  return out;
}

}  // namespace tamsel_client::filesystem_status
