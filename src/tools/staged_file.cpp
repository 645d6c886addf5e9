#include "tools/staged_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

Result<void> os_failure(int error_number) { return std::unexpected(os_error_text(error_number)); }

// Whether open(O_TMPFILE) failed because the file system (or kernel) has no
// unnamed files, rather than because of the directory.
bool lacks_unnamed_files(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

constexpr std::string_view private_prefix = ".vorn-staged-";

// How much content waits in the page cache before its write-back is started.
constexpr std::uint64_t write_back_step = 8 * 1024 * 1024;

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

enum class Claim { taken, held_elsewhere, unsupported };

Claim try_claim(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Claim::taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Claim::held_elsewhere : Claim::unsupported;
  }
}

// Removes the private file `name` of `dir` if nobody holds its lock: its
// owner died before placing or removing it.
void remove_if_stale(int dir, const char* name) {
  // Read-only: a descriptor open for writing on a file that its owner is
  // about to place as a tool would make starting that tool fail (ETXTBSY).
  // Only where flock needs a writable descriptor (NFS) is it opened so.
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd file(::openat(dir, name, O_RDONLY | flags));
  if (!file) return;
  struct stat opened, named;
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  Claim claim = try_claim(file.get());
  if (claim == Claim::unsupported && errno == EBADF) {
    file = UniqueFd(::openat(dir, name, O_RDWR | flags));
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    claim = try_claim(file.get());
  }
  if (claim != Claim::taken) return;
  // Still the file that was claimed: nobody has placed it meanwhile.
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return;
  }
  ::unlinkat(dir, name, 0);  // the result doesn't matter
}

}  // namespace

Result<StagedFile> StagedFile::create(const fs::path& dir, WriteBack write_back) {
  const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return StagedFile(unnamed, {}, write_back);
  if (!lacks_unnamed_files(errno)) return std::unexpected(os_error_text(errno));
  for (;;) {
    fs::path name = dir / (std::string(private_prefix) + unique_suffix());
    UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno != EEXIST) return std::unexpected(os_error_text(errno));
      continue;
    }
    // The lock marks the file as owned for as long as this process keeps it
    // open; a file system without flock leaves it unmarked (and never swept).
    // Between the open and the lock a sweep may have claimed the file:
    // then it is, or will soon be, removed, and another name is tried.
    const Claim claim = try_claim(fd.get());
    if (claim == Claim::held_elsewhere) continue;
    struct stat status;
    if (claim == Claim::taken && (::fstat(fd.get(), &status) != 0 || status.st_nlink == 0)) continue;
    return StagedFile(fd.release(), std::move(name), write_back);
  }
}

void remove_stale_staged_files(const fs::path& dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  std::vector<std::string> names;  // taken first: removing while listing may skip entries
  while (const dirent* entry = ::readdir(listing.get())) {
    if (std::string_view(entry->d_name).starts_with(private_prefix)) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) remove_if_stale(::dirfd(listing.get()), name.c_str());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      private_name_(std::exchange(other.private_name_, {})),
      write_back_(other.write_back_),
      written_(other.written_),
      written_back_(other.written_back_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    StagedFile dropped(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    private_name_ = std::exchange(other.private_name_, {});
    write_back_ = other.write_back_;
    written_ = other.written_;
    written_back_ = other.written_back_;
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
    written_ += static_cast<std::uint64_t>(written);
  }
  if (write_back_ == WriteBack::as_written && written_ - written_back_ >= write_back_step) {
    // Only starts the writing; the fsync when placing is what counts, so a
    // file system that can't do this loses nothing.
    ::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                      SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
  }
  return ok();
}

Result<void> StagedFile::place_as(const fs::path& target) {
  while (::fchmod(fd_, 0755) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  // On disk before any name refers to it, so that no crash can leave the
  // target's name on a file whose content never arrived.
  while (::fsync(fd_) != 0) {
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
