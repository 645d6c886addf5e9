// The per-user directories of the application, after the XDG Base Directory
// and xdg-user-dirs rules. Every room that keeps files asks here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace vorn {

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

EnvLookup process_environment();

struct PathResolver {
  std::string app_id;  // name of the application's own data, cache and state directories
  EnvLookup env = process_environment();
};

// $XDG_DATA_HOME/<app_id> when XDG_DATA_HOME is absolute, else $HOME/.local/share/<app_id>.
Result<std::filesystem::path> app_data_dir(const PathResolver& paths);
// $XDG_CACHE_HOME/<app_id> when XDG_CACHE_HOME is absolute, else $HOME/.cache/<app_id>.
Result<std::filesystem::path> app_cache_dir(const PathResolver& paths);
// $XDG_STATE_HOME/<app_id> when XDG_STATE_HOME is absolute, else $HOME/.local/state/<app_id>.
Result<std::filesystem::path> app_state_dir(const PathResolver& paths);
// The DOWNLOAD entry of user-dirs.dirs in $XDG_CONFIG_HOME (or $HOME/.config).
Result<std::filesystem::path> download_dir(const PathResolver& paths);

// Parses the text of a user-dirs.dirs file as xdg-user-dirs writes it and
// gives the value of XDG_<key>_DIR, with "$HOME/" expanded. Exposed for tests.
std::optional<std::filesystem::path> parse_user_dirs_entry(std::string_view text, std::string_view key,
                                                           const std::filesystem::path& home);

}  // namespace vorn
