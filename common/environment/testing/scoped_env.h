// ScopedEnv: sets (or, with nullopt, unsets) a process environment variable
// for its scope and restores the old value, or its absence, when dropped.
//
// Thread safety: none; the environment is the process's. Meant for a test's
// body while no other thread reads the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kelvane_common::environment::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kelvane_common::environment::testing
