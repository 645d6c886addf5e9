#include "runtime/own_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vorn {

std::expected<UniqueFd, int> open_own_dir(int parent, const char* name) {
  int error = ENOTDIR;
  // A few rounds: another process may make, remove or replace the name
  // between the steps.
  for (int round = 0; round < 3; ++round) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    UniqueFd opened(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened) return opened;
    error = errno;
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: make it again
      return std::unexpected(errno);
    }
    if (!S_ISLNK(status.st_mode)) return std::unexpected(error);
    // Without AT_REMOVEDIR: a directory put there meanwhile stays, and the
    // next round opens it.
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT && errno != EISDIR) return std::unexpected(errno);
  }
  return std::unexpected(error);
}

}  // namespace vorn
