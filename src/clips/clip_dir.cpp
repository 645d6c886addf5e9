#include "clips/clip_dir.hpp"

#include <system_error>

#include "runtime/os_error.hpp"
#include "runtime/runtime.hpp"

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

Task<Result<std::filesystem::path>> clip_dir_off_workers(AppHandle app) {
  // Named: GCC 12 destroys a lambda temporary passed to a coroutine twice.
  auto resolve = [&app] { return clip_dir(app); };
  auto made = co_await run_on_own_thread(std::move(resolve));
  if (!made) co_return std::unexpected(made.error());
  co_return std::move(*made);
}

}  // namespace vorn
