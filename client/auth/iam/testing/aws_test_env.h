// Test support for the AWS pieces: a map environment with instance metadata
// switched off (so no test ever probes a link-local address), and a
// temporary folder for config, credentials and token files.
#pragma once

#include <memory>
#include <string>

#include "client/auth/iam/env.h"

namespace tamsel_client::auth::iam::testing {

// A MapEnv with AWS_EC2_METADATA_DISABLED=true and HOME pointing nowhere useful.
[[nodiscard]] std::shared_ptr<MapEnv> hermetic_env();

// A fresh folder, removed with its files when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Writes the file and returns its full path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace tamsel_client::auth::iam::testing
