// Where the AWS pieces read their settings from: the process environment in
// production, a plain map in tests.
//
// Every AWS source (credential chain, region chain, STS endpoint override)
// takes an `EnvSource`, so tests never depend on, nor change, the process
// environment. An empty value counts as unset, as the AWS tools treat it.
//
// Thread safety: `get` is const and safe from any thread for both kinds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel_client::auth::iam {

class EnvSource {
 public:
  virtual ~EnvSource() = default;
  // The variable's value, or nothing when it is unset or empty.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// Reads the process environment at each call.
class ProcessEnv final : public EnvSource {
 public:
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
};

// A fixed set of variables, for tests.
class MapEnv final : public EnvSource {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}

  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// True for the texts the AWS tools read as "on" ("true", case-insensitive).
[[nodiscard]] bool env_flag_set(const EnvSource& env, std::string_view name);

}  // namespace tamsel_client::auth::iam
