#include "clips/clip_dir.hpp"

#include <system_error>

#include "runtime/os_error.hpp"

namespace vorn {

Result<std::filesystem::path> clip_dir(const AppHandle& app) {
  auto cache = app_cache_dir(*app.paths);
  if (!cache) return std::unexpected(cache.error());
  std::filesystem::path dir = *cache / "windows";
  std::error_code error;
  // create_directories uses mode 0777 before the umask and treats an
  // existing directory as success.
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(os_error_text(error));
  return dir;
}

}  // namespace vorn
