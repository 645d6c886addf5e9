#include "clips/clip_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "runtime/os_error.hpp"
#include "runtime/own_dir.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr const char* clip_dir_name = "windows";
constexpr mode_t private_dir_mode = 0700;

std::string not_a_directory(const fs::path& dir) {
  return "vorn's clip directory " + dir.string() + " isn't a directory.";
}

std::string of_another_user(const fs::path& dir) {
  return "vorn's clip directory " + dir.string() + " belongs to another user.";
}

// The checks on an opened clip directory.
Result<void> check_owned(int fd, const fs::path& dir) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(not_a_directory(dir));
  if (status.st_uid != ::geteuid()) return std::unexpected(of_another_user(dir));
  return ok();
}

// Makes the clip directory private (it may come from a vorn that made it
// with the umask's bits).
Result<void> make_private(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(os_error_text(errno));
  if ((status.st_mode & 07777) != private_dir_mode && ::fchmod(fd, private_dir_mode) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return ok();
}

// Opens the clip directory in `parent`, making it first when it is missing
// and replacing a symbolic link in its place.
Result<UniqueFd> make_and_open(int parent, const fs::path& dir) {
  auto opened = open_own_dir(parent, clip_dir_name);
  if (!opened) {
    const int error = opened.error();
    return std::unexpected(error == ENOTDIR || error == ELOOP ? not_a_directory(dir) : os_error_text(error));
  }
  if (auto checked = check_owned(opened->get(), dir); !checked) return std::unexpected(checked.error());
  if (auto made = make_private(opened->get()); !made) return std::unexpected(made.error());
  return std::move(*opened);
}

}  // namespace

Result<fs::path> clip_dir(const AppHandle& app) {
  auto cache = app_cache_dir(*app.paths);
  if (!cache) return std::unexpected(cache.error());
  const fs::path dir = *cache / clip_dir_name;
  std::error_code error;
  // The parents as the person's cache home has them (a linked ~/.cache is
  // theirs to choose); only the clip directory itself is vorn's to check.
  fs::create_directories(*cache, error);
  if (error) return std::unexpected(os_error_text(error));
  const UniqueFd parent(::open(cache->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(os_error_text(errno));
  auto opened = make_and_open(parent.get(), dir);
  if (!opened) return std::unexpected(opened.error());
  return dir;
}

Result<UniqueFd> open_clip_dir(const fs::path& dir) {
  UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return std::unexpected(errno == ENOTDIR ? not_a_directory(dir) : os_error_text(errno));
  if (auto checked = check_owned(opened.get(), dir); !checked) return std::unexpected(checked.error());
  return opened;
}

Task<Result<fs::path>> clip_dir_off_workers(AppHandle app) {
  // Named: GCC 12 destroys a lambda temporary passed to a coroutine twice.
  auto resolve = [&app] { return clip_dir(app); };
  auto made = co_await run_on_own_thread(std::move(resolve));
  if (!made) co_return std::unexpected(made.error());
  co_return std::move(*made);
}

}  // namespace vorn
