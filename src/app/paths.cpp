#include "app/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorn {
namespace fs = std::filesystem;

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

namespace {

Result<fs::path> home_dir(const PathResolver& paths) {
  auto home = paths.env("HOME");
  if (!home || home->empty()) return std::unexpected(std::string("Couldn't find your home directory (HOME is not set)."));
  return fs::path(*home);
}

// XDG base directory: the variable's value when it is an absolute path, else
// the fallback under the home directory.
Result<fs::path> xdg_base(const PathResolver& paths, const char* variable, const char* fallback) {
  if (auto value = paths.env(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  auto home = home_dir(paths);
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

}  // namespace

Result<fs::path> app_data_dir(const PathResolver& paths) {
  auto base = xdg_base(paths, "XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / paths.app_id;
}

Result<fs::path> app_cache_dir(const PathResolver& paths) {
  auto base = xdg_base(paths, "XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / paths.app_id;
}

Result<fs::path> app_state_dir(const PathResolver& paths) {
  auto base = xdg_base(paths, "XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / paths.app_id;
}

std::optional<fs::path> parse_user_dirs_entry(std::string_view text, std::string_view key, const fs::path& home) {
  const std::string wanted = "XDG_" + std::string(key) + "_DIR";
  std::optional<fs::path> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string_view rest(line);
    rest.remove_prefix(first);
    if (!rest.starts_with(wanted)) continue;
    rest.remove_prefix(wanted.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // xdg-user-dirs writes "$HOME/…" or an absolute path, in double quotes,
    // with backslash escapes for '"', '\\', '$' and '`'.
    if (rest.empty() || rest.front() != '"') continue;
    rest.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    fs::path path;
    if (value == "$HOME") {
      path = home;
    } else if (value.starts_with("$HOME/")) {
      path = home / value.substr(6);
    } else if (!value.empty() && value.front() == '/') {
      path = value;
    } else {
      continue;  // xdg-user-dirs accepts only these two forms
    }
    found = path;  // a later line overrides an earlier one, as the shell would
  }
  return found;
}

Result<fs::path> download_dir(const PathResolver& paths) {
  auto home = home_dir(paths);
  if (!home) return std::unexpected(home.error());
  fs::path config_home = *home / ".config";
  if (auto value = paths.env("XDG_CONFIG_HOME"); value && fs::path(*value).is_absolute()) config_home = *value;
  std::ifstream file(config_home / "user-dirs.dirs", std::ios::binary);
  if (!file) return std::unexpected(std::string("Couldn't find your download directory."));
  std::ostringstream text;
  text << file.rdbuf();
  auto dir = parse_user_dirs_entry(text.str(), "DOWNLOAD", *home);
  if (!dir) return std::unexpected(std::string("Couldn't find your download directory."));
  return *dir;
}

}  // namespace vorn
