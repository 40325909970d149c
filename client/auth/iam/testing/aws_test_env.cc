/*
 * Builds the hermetic environment and the self-removing temporary folder used by the IAM tests.
 */
#include "client/auth/iam/testing/aws_test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tamsel_client::auth::iam::testing {

std::shared_ptr<MapEnv> hermetic_env() {
  auto env = std::make_shared<MapEnv>();
  env->set("AWS_EC2_METADATA_DISABLED", "true");
  env->set("HOME", "/nonexistent-home-for-tests");
  return env;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-iam-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created folder's path;
  // failure throws.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Removal errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  std::string full = path_ + "/" + name;
  // Opens in binary mode and truncates any existing file of that name.
  std::ofstream out(full, std::ios::binary);
  out << contents;
  return full;
}

}  // namespace tamsel_client::auth::iam::testing
