// A file being written in a directory where nobody can see it until it is
// placed: an unnamed O_TMPFILE file, or, where the file system has none, a
// private file (mode 0600) named ".vorn-staged-<unique>", removed on every
// way out unless it was placed, and flock'ed while its owner lives, so that
// one a killed process left can be told from one in use. Placing follows the
// tools directory's rule for replacing a file whole: the content, flushed to
// disk, becomes the target's ".part" sibling, which is then renamed over the
// target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "runtime/result.hpp"

namespace vorn {

class StagedFile {
 public:
  // When the content goes to disk: as late as the kernel likes (a file that
  // is only read and dropped may never get there), or from the start, in the
  // background as it is written, so that flushing a file that will be placed
  // waits for little more than its last pieces.
  enum class WriteBack { lazily, as_written };

  // Creates it in `dir`. The error is the OS error text.
  static Result<StagedFile> create(const std::filesystem::path& dir, WriteBack write_back = WriteBack::lazily);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  int fd() const { return fd_; }

  // Appends `bytes`. The error is the OS error text.
  Result<void> write(std::span<const char> bytes);

  // Makes the content `target`'s, whole: mode 0755, flushed to disk
  // (fsync), linked in as the target's extension replaced by "part"
  // (replacing a file of that name), then renamed over the target. The
  // descriptor is closed before that rename (fd() is -1 from then on), so
  // that the target is never open for writing here. The error is the OS
  // error text of the failed step; a ".part" already linked in stays, as a
  // failed rename leaves it.
  Result<void> place_as(const std::filesystem::path& target);

 private:
  StagedFile(int fd, std::filesystem::path private_name, WriteBack write_back)
      : fd_(fd), private_name_(std::move(private_name)), write_back_(write_back) {}
  int fd_ = -1;
  std::filesystem::path private_name_;  // empty for an unnamed file, and once placed
  WriteBack write_back_ = WriteBack::lazily;
  std::uint64_t written_ = 0;         // bytes appended so far
  std::uint64_t written_back_ = 0;    // where the last background write-back ended
};

// Removes the private files in `dir` whose owners are gone (killed before
// they could remove them): those whose lock can be taken. Files in use, and
// any on a file system without flock, stay. Failures are ignored.
void remove_stale_staged_files(const std::filesystem::path& dir);

}  // namespace vorn
