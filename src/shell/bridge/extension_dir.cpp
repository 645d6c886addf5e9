// On its own in this file, so that a test build of the program can link its
// own definition in its place (tests/shell/), as the loopback tool set does.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "shell/bridge/bridge.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

// The directory of the running program's executable.
std::optional<fs::path> executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

bool is_inside(const fs::path& path, const fs::path& dir) {
  auto [dir_end, path_at] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end();
}

}  // namespace

std::string web_extension_dir() {
  // A program of the build tree uses the build tree's extension; any other,
  // the installed one. A copy of vorn never looks beside itself.
  const auto exe_dir = executable_dir();
  if (exe_dir && is_inside(*exe_dir, VORN_BUILD_TREE)) return VORN_BUILD_TREE_EXTENSION_DIR;
  return VORN_INSTALLED_EXTENSION_DIR;
}

}  // namespace vorn::shell
