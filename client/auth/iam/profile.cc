/*
 * Reads the shared config and credentials files and turns their INI-like text into a map from
 * profile name to lower-case keys and values. load_profiles expands each path and reads it through
 * read_file_if_present, which caps it at 4 MiB. It parses the text with parse_profile_file and
 * merges the result. The credentials file is merged second, so its values overwrite the config
 * file's one key at a time. load_selected_profile sits on top of that merge and rereads both files
 * on each call.
 */
#include "client/auth/iam/profile.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tamsel_client::auth::iam {

namespace {

constexpr std::size_t MAX_PROFILE_FILE_BYTES = 4 << 20;

// Strips spaces, tabs and carriage returns from both ends; all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Lower-cases ASCII A-Z only, which makes key matching case-insensitive for those letters alone.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expands a leading "~/" with HOME.
std::optional<std::string> expand_home(const EnvSource& env, std::string path) {
  // Only "~" and "~/..." are expanded; "~user/..." is returned unchanged. Without HOME the result
  // is nothing, and load_profiles then skips that file.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    auto home = env.get("HOME");
    if (!home) return std::nullopt;
    return *home + path.substr(1);
  }
  return path;
}

kelvane_common::Result<std::optional<std::string>, AwsError> read_file_if_present(const std::string& path) {
  using kelvane_common::fail;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file, or a missing directory on the path, counts as absent. Any other open
    // failure, such as a permission error, is reported with its strerror text.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(aws_error(AwsErrorKind::InvalidConfiguration,
                          "could not read " + path + ": " + std::string(std::strerror(errno))));
  }
  std::string text;
  char buffer[8192];
  // The condition also holds once for the final short read, where read fails but gcount still
  // counts the leftover bytes. The size check after each append fails as soon as the text passes
  // 4194304 bytes.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_PROFILE_FILE_BYTES) {
      return fail(aws_error(AwsErrorKind::InvalidConfiguration, path + " is larger than 4 MiB"));
    }
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

ProfileSet parse_profile_file(std::string_view text, ProfileFileKind kind) {
  ProfileSet profiles;
  Profile* current = nullptr;
  std::istringstream lines{std::string(text)};
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view stripped = trim(line);
    if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';') continue;
    if (stripped.front() == '[') {
      // current is cleared first, so keys under a malformed or skipped header are dropped instead
      // of landing in the previous profile.
      current = nullptr;
      const auto close = stripped.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view name = trim(stripped.substr(1, close - 1));
      if (kind == ProfileFileKind::Config) {
        // In the config file "[profile  dev]" gives "dev", while "[profiledev]" and a bare
        // "[profile]" are skipped. The credentials file uses the bracketed text as the name.
        if (name.rfind("profile", 0) == 0 && name.size() > 7 && (name[7] == ' ' || name[7] == '\t')) {
          name = trim(name.substr(7));
        } else if (name != "default") {
          continue;  // sso-session, services and other non-profile sections
        }
      }
      if (name.empty()) continue;
      // operator[] reuses an existing entry, so a section repeated within one file merges into it,
      // with later keys overwriting earlier ones.
      current = &profiles[std::string(name)];
      continue;
    }
    // Indented lines continue the previous key (sub-properties); not used here.
    if (line.front() == ' ' || line.front() == '\t') continue;
    if (current == nullptr) continue;
    const auto equals = stripped.find('=');
    if (equals == std::string_view::npos) continue;
    // Only the first '=' splits the line, so "a = b=c" stores "b=c" under "a".
    std::string key = lower(trim(stripped.substr(0, equals)));
    std::string_view value = trim(stripped.substr(equals + 1));
    // A comment after a value needs a blank before it.
    for (std::size_t i = 1; i < value.size(); ++i) {
      if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = trim(value.substr(0, i));
        break;
      }
    }
    // An empty value is still stored; profile_value later reports it as absent.
    if (!key.empty()) (*current)[key] = std::string(value);
  }
  return profiles;
}

kelvane_common::Result<ProfileSet, AwsError> load_profiles(const EnvSource& env) {
  ProfileSet merged;
  // Config is listed first so that the credentials file, merged after it, wins for keys set in
  // both.
  const std::pair<std::optional<std::string>, ProfileFileKind> files[] = {
      {expand_home(env, env.get("AWS_CONFIG_FILE").value_or("~/.aws/config")), ProfileFileKind::Config},
      {expand_home(env, env.get("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials")),
       ProfileFileKind::Credentials},
  };
  for (const auto& [path, kind] : files) {
    if (!path) continue;
    auto text = read_file_if_present(*path);
    // A file that exists but cannot be read stops the whole load, while an absent file is skipped.
    if (!text) return kelvane_common::fail(text.error());
    if (!*text) continue;
    for (auto& [name, values] : parse_profile_file(**text, kind)) {
      Profile& target = merged[name];
      for (auto& [key, value] : values) target[key] = value;
    }
  }
  return merged;
}

std::string selected_profile_name(const EnvSource& env) { return env.get("AWS_PROFILE").value_or("default"); }

kelvane_common::Result<std::optional<Profile>, AwsError> load_selected_profile(const EnvSource& env) {
  auto profiles = load_profiles(env);
  if (!profiles) return kelvane_common::fail(profiles.error());
  auto it = profiles->find(selected_profile_name(env));
  // A selected profile that neither file defines is nothing, not an error.
  if (it == profiles->end()) return std::optional<Profile>();
  return std::optional<Profile>(it->second);
}

std::optional<std::string> profile_value(const Profile& profile, std::string_view key) {
  auto it = profile.find(key);
  // A line such as "key =" with nothing after it is reported the same as a missing key.
  if (it == profile.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace tamsel_client::auth::iam
