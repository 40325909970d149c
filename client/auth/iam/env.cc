/*
 * Implements both EnvSource kinds and the boolean flag helper; each kind returns nothing for a
 * missing variable and for an empty one alike.
 */
#include "client/auth/iam/env.h"

#include <cstdlib>

namespace tamsel_client::auth::iam {

std::optional<std::string> ProcessEnv::get(std::string_view name) const {
  // getenv needs a NUL-terminated name, hence the copy out of the string_view.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void MapEnv::unset(std::string_view name) {
  auto it = values_.find(name);
  // Unsetting an absent name does nothing.
  if (it != values_.end()) values_.erase(it);
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool env_flag_set(const EnvSource& env, std::string_view name) {
  auto value = env.get(name);
  if (!value) return false;
  std::string lower;
  // ASCII-only lowering: "TRUE" and "True" count as on, while "1" or "yes" do not.
  for (char c : *value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "true";
}

}  // namespace tamsel_client::auth::iam
