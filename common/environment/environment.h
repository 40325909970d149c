// Environment: the deployment coordinates of a running instance.
//
// Parsed from "stage.region.cell" (provider "aws") or
// "stage.provider.region.cell"; empty parts are kept as empty fields. Held
// behind a shared handle to an immutable value: copies of the handle are
// cheap and every reader sees the same fields.
//
// Thread safety: immutable once parsed; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/types/value_text.h"

namespace kelvane_common::environment {

class Environment;
using SharedEnvironment = std::shared_ptr<const Environment>;

class Environment {
 public:
  // The instance tags used when nothing else is configured.
  static constexpr std::string_view LOCAL = "local.local.local.local";

  // A new shared environment, or the error text
  // "Invalid environment format '<text>'. Expected format: [stage].[provider.]region.cell".
  [[nodiscard]] static Result<SharedEnvironment, std::string> parse(std::string_view text);

  [[nodiscard]] const std::string& stage() const { return stage_; }
  [[nodiscard]] const std::string& provider() const { return provider_; }
  [[nodiscard]] const std::string& region() const { return region_; }
  [[nodiscard]] const std::string& cell() const { return cell_; }
  // The whole text as it was parsed.
  [[nodiscard]] const std::string& text() const { return text_; }

  // `Environment { stage: "prod", provider: "aws", region: "us-east-1", cell: "c1", text: "prod.us-east-1.c1" }`
  [[nodiscard]] std::string debug_text() const;
  // The text as parsed.
  [[nodiscard]] std::string to_string() const { return text_; }

  Environment(std::string stage, std::string provider, std::string region, std::string cell, std::string text)
      : stage_(std::move(stage)),
        provider_(std::move(provider)),
        region_(std::move(region)),
        cell_(std::move(cell)),
        text_(std::move(text)) {}

 private:
  std::string stage_;
  std::string provider_;
  std::string region_;
  std::string cell_;
  std::string text_;
};

}  // namespace kelvane_common::environment
