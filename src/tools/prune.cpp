#include "tools/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vorn {
namespace {

struct DirectoryClose {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryClose>;

bool earlier_than(const struct timespec& time, std::chrono::system_clock::time_point cutoff) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(cutoff.time_since_epoch());
  // Rounding down, not toward zero, keeps the nanoseconds within 0 to 999999999 as in a timespec,
  // also before 1970: a cutoff of -0.5 s becomes -1 s and 500000000 ns.
  const auto cutoff_seconds = floor<seconds>(since_epoch);
  const auto cutoff_nanoseconds = (since_epoch - cutoff_seconds).count();
  if (time.tv_sec != cutoff_seconds.count()) return time.tv_sec < cutoff_seconds.count();
  return time.tv_nsec < cutoff_nanoseconds;
}

}  // namespace

void prune_older_than(int dir_fd, std::chrono::system_clock::time_point cutoff) {
  // The listing gets a descriptor of its own, so closing it leaves the
  // caller's open; it reads the same directory, whatever its name leads to now.
  const int listed = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  Directory directory(::fdopendir(listed));
  if (!directory) {
    ::close(listed);
    return;
  }
  ::rewinddir(directory.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (!entry) return;  // the end, or a listing error: either way the walk is over
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat status;
    if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (earlier_than(status.st_mtim, cutoff)) {
      (void)::unlinkat(dir_fd, entry->d_name, 0);  // a directory refuses this and stays
    }
  }
}

}  // namespace vorn
