#include "tools/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename
#include <random>
#include <string>
#include <utility>

#include "runtime/os_error.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

Result<void> os_failure(int error_number) { return std::unexpected(os_error_text(error_number)); }

// Whether open(O_TMPFILE) failed because the file system (or kernel) has no
// unnamed files, rather than because of the directory.
bool lacks_unnamed_files(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

std::string unique_suffix() {
  static thread_local std::mt19937_64 random(std::random_device{}());
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string suffix;
  for (std::uint64_t bits = random(), i = 0; i < 16; ++i, bits >>= 4) suffix += hex_digits[bits & 0xf];
  return suffix;
}

// Links the unnamed file behind `fd` in at `path`.
int link_unnamed(int fd, const fs::path& path) {
  const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return error;
  // No /proc: linking by descriptor needs CAP_DAC_READ_SEARCH, but try.
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace

Result<StagedFile> StagedFile::create(const fs::path& dir) {
  const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return StagedFile(unnamed, {});
  if (!lacks_unnamed_files(errno)) return std::unexpected(os_error_text(errno));
  for (;;) {
    fs::path name = dir / (".vorn-staged-" + unique_suffix());
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return StagedFile(fd, std::move(name));
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), private_name_(std::exchange(other.private_name_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    StagedFile dropped(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    private_name_ = std::exchange(other.private_name_, {});
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!private_name_.empty()) ::unlink(private_name_.c_str());  // the result doesn't matter
  if (fd_ >= 0) ::close(fd_);
}

Result<void> StagedFile::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return ok();
}

Result<void> StagedFile::place_as(const fs::path& target) {
  while (::fchmod(fd_, 0755) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  fs::path part = target;
  part.replace_extension("part");
  if (private_name_.empty()) {
    // Only one installation pass at a time writes here, so nothing comes
    // between the removal of an old ".part" and the link.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
    if (const int error = link_unnamed(fd_, part)) return os_failure(error);
  } else {
    if (std::rename(private_name_.c_str(), part.c_str()) != 0) return os_failure(errno);
    private_name_.clear();
  }
  // The content is complete: the descriptor closes before the file takes the
  // target's name. A placed program must run at once, and exec refuses a file
  // that is still open for writing (ETXTBSY); whoever keeps this object alive
  // a little longer (a transfer thread, a blocking job) must not hold that.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return os_failure(errno);
  if (std::rename(part.c_str(), target.c_str()) != 0) return os_failure(errno);
  return ok();
}

}  // namespace vorn
