// InstanceTags: what names the running software instance: its service name,
// its host name and its deployment environment.
//
// Thread safety: immutable once made; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/environment/environment.h"
#include "common/result.h"

namespace kelvane_common::context {

class InstanceTags {
 public:
  // Parses `environment` ("[stage].[provider.]region.cell"); the error is
  // the parser's message unchanged.
  [[nodiscard]] static Result<InstanceTags, std::string> create(std::string service, std::string host,
                                                                std::string_view environment);

  [[nodiscard]] const std::string& service() const { return service_; }
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] const environment::Environment& environment() const { return *environment_; }

 private:
  InstanceTags(std::string service, std::string host, environment::SharedEnvironment environment)
      : service_(std::move(service)), host_(std::move(host)), environment_(std::move(environment)) {}

  std::string service_;
  std::string host_;
  environment::SharedEnvironment environment_;  // never null
};

}  // namespace kelvane_common::context
