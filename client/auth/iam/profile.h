// The shared AWS config and credentials files, read as AWS documents them.
//
// The config file (AWS_CONFIG_FILE, default ~/.aws/config) names profiles
// "[profile NAME]" (and "[default]"); the credentials file
// (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials) names them
// "[NAME]". Both are merged per profile, the credentials file winning for a
// key set in both. The selected profile is AWS_PROFILE, else "default".
// A missing file counts as empty.
//
// Thread safety: pure functions over the files as they are at the call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/auth/iam/aws_error.h"
#include "client/auth/iam/env.h"
#include "common/result.h"

namespace tamsel_client::auth::iam {

// Key names are lower case.
using Profile = std::map<std::string, std::string, std::less<>>;
using ProfileSet = std::map<std::string, Profile, std::less<>>;

enum class ProfileFileKind { Config, Credentials };

// Parses one file's text into profiles.
[[nodiscard]] ProfileSet parse_profile_file(std::string_view text, ProfileFileKind kind);

// Reads and merges both files. Errors only for a file that exists but cannot
// be read or is too large.
[[nodiscard]] kelvane_common::Result<ProfileSet, AwsError> load_profiles(const EnvSource& env);

[[nodiscard]] std::string selected_profile_name(const EnvSource& env);

// The selected profile, or nothing when neither file defines it.
[[nodiscard]] kelvane_common::Result<std::optional<Profile>, AwsError> load_selected_profile(const EnvSource& env);

// A profile's value for the key, or nothing when it is absent or empty.
[[nodiscard]] std::optional<std::string> profile_value(const Profile& profile, std::string_view key);

}  // namespace tamsel_client::auth::iam
